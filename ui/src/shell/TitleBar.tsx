// The window's own title bar: the main window has no system frame, so this band moves it,
// holds the app tabs and tools, and draws the window buttons.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { ButtonHTMLAttributes, CSSProperties, MouseEvent } from 'react';
import {
  ArrowLeft,
  ArrowRight,
  Bell,
  CircleArrowDown,
  Ellipsis,
  Keyboard,
  Minimize2,
  Minus,
  Moon,
  RotateCw,
  Search,
  Settings,
  Square,
  Sun,
  Video,
  WifiOff,
  X,
} from 'lucide-react';
import { fireAndForget, nativeApi, windowControls } from '../api';
import { DRAG_REGION_ATTR } from '../bridge';
import { IS_MAC, MOD_LABEL, SHIFT_LABEL } from '../platform';
import type { AppInfo, AppView, NoticeSummary } from '../types';
import type { FocusTitleBarProps, TitleBarProps } from './props';
import '../styles/titlebar.css';

// Pressing directly on an element with this moves the window; a double click maximises it.
const DRAG = { [DRAG_REGION_ATTR]: 'true' } as const;

const PLATFORM_CLASS = IS_MAC ? 'mac' : 'win';

/**
 * The number on an app's tab: the larger of the page's badge and the unread notices, or −1
 * when the page only reported a badge without a number.
 */
export function badgeCount(key: string, summary: NoticeSummary | null): number {
  if (!summary) return 0;
  const badge = summary.badges?.[key] ?? 0;
  const unread = summary.unread?.[key] ?? 0;
  if (badge > 0 || unread > 0) return Math.max(badge, unread);
  return badge === -1 ? -1 : 0;
}

function badgeText(count: number): string {
  if (count === -1) return '';
  return count > 99 ? '99+' : String(count);
}

/**
 * The name of a button that carries a count, for assistive technology: "Belvi, 3 unread". It
 * holds the words the button shows, in the order shown, so speech users can say them too.
 */
export function countedName(name: string, count: number): string {
  if (count === 0) return name;
  return count === -1 ? `${name}, new activity` : `${name}, ${badgeText(count)} unread`;
}

/** A count bubble; keyed on the count so each change replays its pop. Its button's name says it. */
function Badge({ count }: { count: number }) {
  return (
    <span className={count === -1 ? 'tb-badge dot' : 'tb-badge'} aria-hidden="true">
      {badgeText(count)}
    </span>
  );
}

function tabTooltip(app: AppInfo, view: AppView | undefined, position: number): string {
  const title = view?.title;
  const head = title && title !== app.name ? `${app.name} — ${title}` : `${app.name}: ${app.description}`;
  return `${head}  (${MOD_LABEL}${position})`;
}

type ToolButtonProps = Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'type' | 'title' | 'aria-label'> & {
  /** The button's name, read out and shown as its tooltip. */
  label: string;
  /** A tooltip with more than the name, such as the shortcut. */
  hint?: string;
};

/** An icon button of the bar. */
function ToolButton({ label, hint, className, children, ...rest }: ToolButtonProps) {
  return (
    <button
      type="button"
      className={className ? `icon-btn ${className}` : 'icon-btn'}
      title={hint ?? label}
      aria-label={label}
      {...rest}
    >
      {children}
    </button>
  );
}

/** Where a pop-up menu opens under a button: its left edge, 4 px below it. */
function below(e: MouseEvent<HTMLElement>): [number, number] {
  const rect = e.currentTarget.getBoundingClientRect();
  return [rect.left, rect.bottom + 4];
}

interface Marker {
  left: number;
  width: number;
  color: string;
}

export function TitleBar(props: TitleBarProps) {
  const { apps, active, page, views, summary, compact, theme, preference, focusSession } = props;
  const { updateVersion, online, panelOpen } = props;

  const tabRefs = useRef(new Map<string, HTMLButtonElement>());
  const [marker, setMarker] = useState<Marker | null>(null);
  // The native menu a tool button has open: its answer comes once the menu has closed.
  const [menuOpen, setMenuOpen] = useState<'theme' | 'more' | null>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  // The engine (Chromium 102) turns a button with aria-haspopup into a combobox, so these tell
  // that they open a menu by their expanded state while it shows.
  const openMenu = (kind: 'theme' | 'more', e: MouseEvent<HTMLElement>, key?: string) => {
    const [x, y] = below(e);
    setMenuOpen(kind);
    const closed = () => {
      if (live.current) setMenuOpen(null);
    };
    nativeApi.popupMenu(kind, x, y, key).then(closed, closed);
  };

  const activeView = active ? views[active] : undefined;
  const busy = activeView?.busy === true;
  const canNavigate = page === 'app' && active !== null;

  // The marker follows the current tab; it is measured after the layout settles so it can slide.
  const measure = useRef(() => {});
  measure.current = () => {
    const key = page === 'app' ? active : null;
    const tab = key ? tabRefs.current.get(key) : undefined;
    const app = apps.find((a) => a.key === key);
    const next = tab && app ? { left: tab.offsetLeft, width: tab.offsetWidth, color: app.color } : null;
    setMarker((prev) =>
      prev && next && prev.left === next.left && prev.width === next.width && prev.color === next.color
        ? prev
        : next,
    );
  };
  useLayoutEffect(() => measure.current(), [active, page, compact, apps]);

  // Tabs can also change width without any of those (fonts arriving, narrow-window styles).
  const navRef = useRef<HTMLElement>(null);
  useEffect(() => {
    const nav = navRef.current;
    if (!nav || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => measure.current());
    observer.observe(nav);
    return () => observer.disconnect();
  }, []);

  const focusApp = focusSession ? apps.find((a) => a.key === focusSession) : undefined;
  const total = summary?.total ?? 0;
  const pills = Number(!online) + Number(focusApp !== undefined) + Number(updateVersion !== null);
  let barClass = `titlebar ${PLATFORM_CLASS}`;
  if (compact) barClass += ' compact';
  if (pills > 1) barClass += ' crowded';

  return (
    <header className={barClass} {...DRAG}>
      {IS_MAC ? (
        <div className="tb-mac-space" {...DRAG} />
      ) : (
        <img className="tb-logo" src="/apps/alvik.png" alt="QEL" width={22} height={22} draggable={false} />
      )}
      <WindowHeading />

      <nav ref={navRef} className="tb-tabs" aria-label="QEL apps">
        {marker && (
          <span
            className="tb-marker"
            aria-hidden="true"
            style={
              {
                width: `${marker.width}px`,
                transform: `translateX(${marker.left}px)`,
                '--app-color': marker.color,
              } as CSSProperties
            }
          />
        )}
        {apps.map((app, index) => {
          const view = views[app.key];
          const current = page === 'app' && app.key === active;
          const ready = view?.status === 'ready';
          const count = badgeCount(app.key, summary);
          let cls = 'tab';
          if (current) cls += ' current';
          if (ready) cls += ' ready';
          return (
            <button
              key={app.key}
              ref={(el) => {
                if (el) tabRefs.current.set(app.key, el);
                else tabRefs.current.delete(app.key);
              }}
              type="button"
              className={cls}
              style={{ '--app-color': app.color } as CSSProperties}
              title={tabTooltip(app, view, index + 1)}
              aria-label={countedName(app.name, count)}
              aria-current={current ? 'page' : undefined}
              onClick={() => props.onOpenApp(app.key)}
              onContextMenu={(e) => {
                e.preventDefault();
                fireAndForget(nativeApi.popupMenu('tab', e.clientX, e.clientY, app.key));
              }}
            >
              {/* The name comes first, as in the tab's spoken name; the style sheet draws the
                  icon before it. */}
              {!compact && <span className="tab-name">{app.name}</span>}{' '}
              <span className="tab-icon">
                <img src={`/apps/${app.key}.png`} alt="" width={18} height={18} draggable={false} />
                {count !== 0 && <Badge key={count} count={count} />}
              </span>
            </button>
          );
        })}
      </nav>

      <div className="tb-flex" {...DRAG} />

      <button
        type="button"
        className="tb-search"
        title={`Search QEL (${MOD_LABEL}K)`}
        aria-keyshortcuts={IS_MAC ? 'Meta+K' : 'Control+K'}
        onClick={props.onOpenPalette}
      >
        <Search aria-hidden="true" />
        <span className={compact ? 'visually-hidden' : 'tb-search-text'}>Search or jump to…</span>
        <kbd className="kbd" aria-hidden="true">
          {MOD_LABEL}K
        </kbd>
      </button>

      <div className="tb-gap" {...DRAG} />

      {!online && (
        <span className="pill warning tb-pill" role="status" title="No internet connection. Apps reconnect on their own.">
          <WifiOff aria-hidden="true" />
          <span className="tb-pill-text">Offline</span>
        </span>
      )}

      {focusApp && (
        <span className="pill accent tb-pill" title="Banners from the other apps wait until you finish">
          <Video aria-hidden="true" />
          <span className="tb-pill-text">{focusApp.key === 'dessa' ? 'In a meeting' : 'Quiz in progress'}</span>
        </span>
      )}

      <ToolButton label="Back" hint={`Back (${MOD_LABEL}[)`} disabled={!canNavigate} onClick={() => fireAndForget(nativeApi.back())}>
        <ArrowLeft aria-hidden="true" />
      </ToolButton>
      <ToolButton
        label="Forward"
        hint={`Forward (${MOD_LABEL}])`}
        disabled={!canNavigate}
        onClick={() => fireAndForget(nativeApi.forward())}
      >
        <ArrowRight aria-hidden="true" />
      </ToolButton>
      <ToolButton
        label="Reload"
        hint={`Reload (${MOD_LABEL}R)`}
        aria-busy={busy || undefined}
        disabled={!canNavigate}
        onClick={() => fireAndForget(nativeApi.reload())}
      >
        <RotateCw aria-hidden="true" className={busy ? 'spin' : undefined} />
      </ToolButton>

      <span className="tb-sep" aria-hidden="true" />

      {updateVersion !== null && (
        <button
          type="button"
          className="pill accent tb-update"
          title={`QEL ${updateVersion} is ready to install`}
          onClick={props.onUpdatePill}
        >
          <CircleArrowDown aria-hidden="true" />
          <span className="tb-pill-text">Update</span>
        </button>
      )}

      <button
        type="button"
        className={total > 0 ? 'icon-btn tb-bell has-badge' : 'icon-btn tb-bell'}
        title="Notifications"
        aria-label={countedName('Notifications', total > 0 ? total : 0)}
        aria-pressed={panelOpen}
        onClick={props.onTogglePanel}
      >
        <Bell aria-hidden="true" />
        {total > 0 && <Badge key={total} count={total} />}
      </button>
      <ToolButton label="Appearance" aria-expanded={menuOpen === 'theme'} onClick={(e) => openMenu('theme', e, preference)}>
        {theme === 'dark' ? <Moon aria-hidden="true" /> : <Sun aria-hidden="true" />}
      </ToolButton>
      <ToolButton label="Keyboard shortcuts" hint={`Keyboard shortcuts (${MOD_LABEL}/)`} onClick={props.onOpenShortcuts}>
        <Keyboard aria-hidden="true" />
      </ToolButton>
      <ToolButton label="More" aria-expanded={menuOpen === 'more'} onClick={(e) => openMenu('more', e)}>
        <Ellipsis aria-hidden="true" />
      </ToolButton>
      <ToolButton
        label="Settings"
        hint={`Settings (${MOD_LABEL},)`}
        aria-pressed={page === 'settings'}
        onClick={props.onSettingsButton}
      >
        <Settings aria-hidden="true" />
      </ToolButton>

      {!IS_MAC && <WindowButtons />}

      {page === 'app' && busy && (
        <div
          className="tb-progress"
          aria-hidden="true"
          style={{ '--app-color': apps.find((a) => a.key === active)?.color } as CSSProperties}
        />
      )}
    </header>
  );
}

/** The window's own heading, for those who move through a page by its headings. */
function WindowHeading() {
  return <h1 className="visually-hidden">QEL</h1>;
}

/** The reduced bar of focus mode: the app's name, a way out and the window buttons. */
export function FocusTitleBar({ app, onExit }: FocusTitleBarProps) {
  return (
    <header className={`titlebar focus ${PLATFORM_CLASS}`} {...DRAG}>
      {IS_MAC && <div className="tb-mac-space" {...DRAG} />}
      <WindowHeading />
      <div className="tb-focus-name" {...DRAG}>
        {app?.name ?? ''}
      </div>
      <div className="tb-flex" {...DRAG} />
      <button
        type="button"
        className="tb-exit-focus"
        title={`Exit focus mode (${MOD_LABEL}${SHIFT_LABEL}F)`}
        onClick={onExit}
      >
        <Minimize2 aria-hidden="true" />
        Exit focus
      </button>
      {!IS_MAC && <WindowButtons />}
    </header>
  );
}

// The current window's buttons; the native side decides what closing means.
const WINDOW_BUTTONS = [
  { label: 'Minimise', className: 'wb', icon: <Minus aria-hidden="true" />, run: windowControls.minimize },
  {
    label: 'Maximise',
    className: 'wb',
    icon: <Square aria-hidden="true" className="wb-square" />,
    run: windowControls.toggleMaximize,
  },
  { label: 'Close', className: 'wb wb-close', icon: <X aria-hidden="true" />, run: windowControls.close },
];

export function WindowButtons() {
  return (
    <div className="window-buttons">
      {WINDOW_BUTTONS.map(({ label, className, icon, run }) => (
        <button
          key={label}
          type="button"
          className={className}
          title={label}
          aria-label={label}
          onClick={() => fireAndForget(run())}
        >
          {icon}
        </button>
      ))}
    </div>
  );
}
