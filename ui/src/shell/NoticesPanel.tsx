import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type MouseEvent } from 'react';
import { BellOff, BellRing, CheckCheck, ShieldAlert, Trash2, X } from 'lucide-react';
import { AppIcon } from '../AppIcon';
import { fireAndForget, latestOnly, nativeApi, subscribeAll } from '../api';
import { relativeTime } from '../relativeTime';
import type { AppInfo, Notice, PermissionState } from '../types';
import { keepFocusHere, useFocusInto } from './focusInto';
import type { NoticesPanelProps } from './props';
import '../styles/panel.css';

/** Entry delay of the row at `index`: 25 ms apart, the ninth row onwards all at 200 ms. */
function staggerDelay(index: number): number {
  return Math.min(index, 8) * 25;
}

function isoTime(at: number): string | undefined {
  const date = new Date(at);
  return Number.isNaN(date.getTime()) ? undefined : date.toISOString();
}

function appName(apps: AppInfo[], key: string): string {
  return apps.find((app) => app.key === key)?.name ?? key;
}

export function NoticesPanel({ apps, onClose, appView }: NoticesPanelProps) {
  const [list, setList] = useState<Notice[]>([]);
  const [permission, setPermission] = useState<PermissionState>('unknown');
  // null stands for "All", so that no app key can be mistaken for it.
  const [filter, setFilter] = useState<string | null>(null);
  const live = useRef(true);
  const panel = useRef<HTMLElement>(null);
  // A head button the user pressed, which turns disabled once its work is done.
  const pressed = useRef<HTMLButtonElement | null>(null);

  // The panel takes the focus when it opens and gives it back when it closes, so a keyboard
  // user lands in it and, after closing it, where they were: the bell, or the app's page.
  useFocusInto(panel, appView);

  // "Mark all read" and "Clear all" turn disabled under the focus once they have done their
  // work; the focus then stays in the panel instead of dropping to the page.
  useLayoutEffect(() => {
    const button = pressed.current;
    if (!button?.disabled) return;
    pressed.current = null;
    const now = document.activeElement;
    if (now === button || now === document.body || !now) panel.current?.focus({ preventScroll: true });
  });
  const press = (e: MouseEvent<HTMLButtonElement>) => {
    pressed.current = e.currentTarget;
  };

  useEffect(() => {
    let active = true;
    live.current = true;
    // Reloads can overlap when events come in bursts; only the latest answer counts.
    const take = latestOnly<Notice[]>((notices) => {
      if (active && Array.isArray(notices)) setList(notices);
    });
    const load = () => take(nativeApi.notices());
    load();
    nativeApi.osPermission().then(
      (state) => {
        if (active) setPermission(state);
      },
      () => {},
    );
    const unsubscribe = subscribeAll({ 'qel://notices': load });
    return () => {
      active = false;
      live.current = false;
      unsubscribe();
    };
  }, []);

  const allow = () => {
    nativeApi.osPermissionRequest().then(
      (state) => {
        if (live.current) setPermission(state);
      },
      () => {},
    );
  };

  const shown = filter === null ? list : list.filter((notice) => notice.app === filter);
  const anyUnread = list.some((notice) => !notice.read);
  const now = Date.now();

  return (
    <aside
      ref={panel}
      className="notices-panel"
      aria-label="Notifications"
      tabIndex={-1}
    >
      <header className="notices-head">
        <h2>Notifications</h2>
        <div className="notices-actions">
          <button
            type="button"
            className="icon-btn"
            title="Mark all read"
            aria-label="Mark all read"
            disabled={!anyUnread}
            onClick={(e) => {
              press(e);
              fireAndForget(nativeApi.readAllNotices());
            }}
          >
            <CheckCheck aria-hidden="true" />
          </button>
          <button
            type="button"
            className="icon-btn"
            title="Clear all"
            aria-label="Clear all"
            disabled={list.length === 0}
            onClick={(e) => {
              press(e);
              fireAndForget(nativeApi.clearNotices());
            }}
          >
            <Trash2 aria-hidden="true" />
          </button>
          <button type="button" className="icon-btn" title="Close" aria-label="Close" onClick={onClose}>
            <X aria-hidden="true" />
          </button>
        </div>
      </header>

      {permission === 'denied' && (
        <div className="notices-permission blocked" role="status">
          <ShieldAlert className="notices-permission-icon" aria-hidden="true" />
          <p>This computer is blocking QEL's notifications.</p>
          <button type="button" className="btn" onClick={() => fireAndForget(nativeApi.osOpenSettings())}>
            Open settings
          </button>
        </div>
      )}
      {permission === 'prompt' && (
        <div className="notices-permission ask" role="status">
          <BellRing className="notices-permission-icon" aria-hidden="true" />
          <p>Let QEL show notifications on this computer.</p>
          <button type="button" className="btn primary" onClick={allow}>
            Allow
          </button>
        </div>
      )}

      <div className="notices-filters" role="group" aria-label="Filter by app">
        <button
          type="button"
          className="notices-chip"
          aria-pressed={filter === null}
          onClick={() => setFilter(null)}
        >
          All
        </button>
        {apps.map((app) => (
          <button
            key={app.key}
            type="button"
            className="notices-chip"
            aria-pressed={filter === app.key}
            onClick={() => setFilter(app.key)}
          >
            {app.name}
          </button>
        ))}
      </div>

      <div className="notices-scroll">
        {shown.length === 0 ? (
          <div className="notices-empty">
            <span className="notices-empty-icon">
              <BellOff aria-hidden="true" />
            </span>
            <p>You're all caught up.</p>
          </div>
        ) : (
          <ul className="notices-list">
            {shown.map((notice, index) => (
              <li key={notice.id}>
                <NoticeRow
                  live={live}
                  notice={notice}
                  name={appName(apps, notice.app)}
                  when={relativeTime(notice.at, now)}
                  style={{ animationDelay: `${staggerDelay(index)}ms` }}
                />
              </li>
            ))}
          </ul>
        )}
      </div>
    </aside>
  );
}

interface NoticeRowProps {
  live: { current: boolean };
  notice: Notice;
  name: string;
  when: string;
  style: CSSProperties;
}

function NoticeRow({ live, notice, name, when, style }: NoticeRowProps) {
  // The panel stays open; the list refreshes through the summary event that follows. Opening
  // the app hands it the keyboard: a row that had it takes it back, so the keyboard stays here.
  const open = (e: MouseEvent<HTMLButtonElement>) => {
    const row = e.currentTarget;
    const had = document.hasFocus() && document.activeElement === row;
    nativeApi.openNotice(notice.id).then(
      () => {
        if (had && live.current) keepFocusHere(row);
      },
      () => {},
    );
  };
  return (
    <button
      type="button"
      className={notice.read ? 'notice-row' : 'notice-row unread'}
      style={style}
      onClick={open}
    >
      <AppIcon appKey={notice.app} name={name} size={30} className="notice-icon" fallbackClassName="notice-icon fallback" />
      {!notice.read && <span className="visually-hidden">Unread: </span>}
      <span className="notice-main">
        <span className="notice-top">
          <span className="notice-title">{notice.title}</span>
          <time className="notice-time" dateTime={isoTime(notice.at)}>
            {when}
          </time>
        </span>
        {notice.body ? <span className="notice-body">{notice.body}</span> : null}
        <span className="notice-app">{name}</span>
      </span>
    </button>
  );
}
