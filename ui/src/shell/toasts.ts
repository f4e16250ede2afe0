// The one toast of the main window: what each source shows and how long it stays.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { ToastState } from '../types';

export const TOAST_DURATIONS: Readonly<Record<ToastState['kind'], number>> = Object.freeze({
  notice: 6000,
  update: 15000,
  info: 7000,
  download: 7000,
});

/** The file name at the end of a download path, whichever separator the OS uses. */
export function downloadFileName(path: string | null | undefined): string {
  if (!path) return 'a file';
  const last = path.split(/[\\/]/).pop();
  return last ? last : 'a file';
}

/** The text of a download toast whose download did not finish. */
export const DOWNLOAD_FAILED = 'Download failed';

export function downloadToast(success: boolean, path: string | null | undefined): ToastState {
  const file = typeof path === 'string' && path !== '' ? path : null;
  return {
    kind: 'download',
    text: success ? `Downloaded ${downloadFileName(file)}` : DOWNLOAD_FAILED,
    path: file,
  };
}

/** Whether the toast is drawn: never in focus mode, and only downloads beside the panel. */
export function toastDrawn(toast: ToastState | null, focusMode: boolean, panelOpen: boolean): boolean {
  if (!toast || focusMode) return false;
  return !panelOpen || toast.kind === 'download';
}

/**
 * Holds the toast and its timer. The timer runs whether or not the toast is drawn; a new
 * toast replaces the old one and starts its own full time.
 */
export function useToast(): [ToastState | null, (toast: ToastState) => void, () => void] {
  const [toast, setToast] = useState<ToastState | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const clear = useCallback(() => {
    clearTimeout(timer.current);
    timer.current = undefined;
    setToast(null);
  }, []);

  const show = useCallback((next: ToastState) => {
    clearTimeout(timer.current);
    setToast(next);
    timer.current = setTimeout(() => {
      timer.current = undefined;
      setToast(null);
    }, TOAST_DURATIONS[next.kind]);
  }, []);

  useEffect(() => () => clearTimeout(timer.current), []);

  return [toast, show, clear];
}
