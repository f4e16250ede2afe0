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
 * toast replaces the old one and starts its own full time. While held (the pointer rests on
 * the toast or the keyboard focus is in it) the time stands still, and runs on from there.
 */
export function useToast(): [ToastState | null, (toast: ToastState) => void, () => void, (held: boolean) => void] {
  const [toast, setToast] = useState<ToastState | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const showing = useRef(false);
  const held = useRef(false);
  // Time left and when it last started running.
  const left = useRef(0);
  const since = useRef(0);

  const stop = () => {
    clearTimeout(timer.current);
    timer.current = undefined;
  };
  const run = () => {
    stop();
    since.current = Date.now();
    timer.current = setTimeout(() => {
      timer.current = undefined;
      showing.current = false;
      setToast(null);
    }, left.current);
  };

  const clear = useCallback(() => {
    stop();
    showing.current = false;
    setToast(null);
  }, []);

  const show = useCallback((next: ToastState) => {
    showing.current = true;
    left.current = TOAST_DURATIONS[next.kind];
    setToast(next);
    if (held.current) stop();
    else run();
  }, []);

  const hold = useCallback((on: boolean) => {
    if (on === held.current) return;
    held.current = on;
    if (!showing.current) return;
    if (on) {
      if (timer.current !== undefined) left.current = Math.max(0, left.current - (Date.now() - since.current));
      stop();
    } else {
      run();
    }
  }, []);

  useEffect(() => () => clearTimeout(timer.current), []);

  return [toast, show, clear, hold];
}
