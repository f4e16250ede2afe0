// A short message drawn over the title bar's band, above where the native app view sits.
// ShellApp decides which toast shows and when it goes; this only draws it.
import { useEffect, useLayoutEffect, useRef, type ReactNode } from 'react';
import { BellRing, CircleArrowDown, Download, TriangleAlert, X } from 'lucide-react';
import { fireAndForget, nativeApi } from '../api';
import type { ToastViewProps } from './props';
import { DOWNLOAD_FAILED } from './toasts';
import '../styles/toast.css';

export function ToastView({ toast, apps, onClear, onOpenSettings, onHold }: ToastViewProps) {
  const root = useRef<HTMLDivElement>(null);
  const hovered = useRef(false);
  const focused = useRef(false);
  // Where the keyboard focus was before it came into the toast.
  const returnTo = useRef<HTMLElement | null>(null);
  const holdRef = useRef(onHold);
  holdRef.current = onHold;
  const update = () => holdRef.current(hovered.current || focused.current);

  // When this toast goes (timed out, dismissed, acted on or replaced) with the focus in it, the
  // focus goes back to where it was rather than falling to the page.
  useLayoutEffect(
    () => () => {
      // By now the focused button may be gone already, leaving the focus on the page.
      const now = document.activeElement;
      const lost = !now || now === document.body || root.current?.contains(now);
      if (!focused.current || !lost) return;
      focused.current = false;
      update();
      const back = returnTo.current;
      returnTo.current = null;
      if (back?.isConnected) back.focus();
    },
    [toast],
  );
  useEffect(() => () => holdRef.current(false), []);

  let content: ReactNode = null;
  switch (toast.kind) {
    case 'info':
      content = <span className="toast-text">{toast.text}</span>;
      break;
    case 'update':
      content = (
        <>
          <CircleArrowDown className="toast-icon accent" aria-hidden="true" />
          <span className="toast-text">QEL {toast.version} is available</span>
          <button
            type="button"
            className="link-btn toast-action"
            onClick={() => {
              onOpenSettings();
              onClear();
            }}
          >
            Update…
          </button>
        </>
      );
      break;
    case 'download': {
      const { path } = toast;
      // A failed download warns, and still offers the downloads folder: its file is gone.
      const failed = toast.text === DOWNLOAD_FAILED;
      content = (
        <>
          {failed ? (
            <TriangleAlert className="toast-icon danger" aria-hidden="true" />
          ) : (
            <Download className="toast-icon" aria-hidden="true" />
          )}
          <span className="toast-text">{toast.text}</span>
          <button
            type="button"
            className="link-btn toast-action"
            onClick={() => fireAndForget(nativeApi.showDownloads(failed ? null : path))}
          >
            Show
          </button>
        </>
      );
      break;
    }
    case 'notice': {
      const { notice } = toast;
      const app = apps.find((a) => a.key === notice.app);
      content = (
        <button
          type="button"
          className="toast-open"
          onClick={() => {
            fireAndForget(nativeApi.openNotice(notice.id));
            onClear();
          }}
        >
          <img src={`/apps/${notice.app}.png`} alt={app?.name ?? ''} width={18} height={18} draggable={false} />
          <span className="toast-text">
            <b>{notice.title}</b>
            {notice.body ? ` · ${notice.body}` : ''}
          </span>
          <BellRing className="toast-icon" aria-hidden="true" />
        </button>
      );
      break;
    }
  }

  return (
    <div
      ref={root}
      className={`toast toast-${toast.kind}`}
      role="status"
      onMouseEnter={() => {
        hovered.current = true;
        update();
      }}
      onMouseLeave={() => {
        hovered.current = false;
        update();
      }}
      onFocus={(e) => {
        const from = e.relatedTarget as HTMLElement | null;
        if (from && root.current?.contains(from)) return;
        returnTo.current = from;
        focused.current = true;
        update();
      }}
      onBlur={(e) => {
        if (root.current?.contains(e.relatedTarget as Node | null)) return;
        focused.current = false;
        update();
      }}
    >
      {content}
      <button type="button" className="toast-close" aria-label="Dismiss" title="Dismiss" onClick={onClear}>
        <X aria-hidden="true" />
      </button>
    </div>
  );
}
