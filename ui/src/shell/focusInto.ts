// Moving the keyboard into what the main window opens, and back out when it goes.
import { useLayoutEffect, useRef, type RefObject } from 'react';
import { fireAndForget } from '../api';
import { focusWebview } from '../bridge';

/**
 * Focuses `target` as it mounts and gives the keyboard back where it was as it goes. The
 * main window's keyboard may be in a hosted app's own web view rather than in this page: then
 * the page's view asks for it first, and hands it back on leaving to the view `appView` names
 * at that moment (null: none).
 *
 * It is given back only while it is still in `target` (or was dropped to the page's body): a
 * click elsewhere in the page, or a shortcut that opened an app, has put it where it belongs.
 */
export function useFocusInto(target: RefObject<HTMLElement>, appView: () => string | null): void {
  const appViewRef = useRef(appView);
  appViewRef.current = appView;

  useLayoutEffect(() => {
    const el = target.current;
    const fromApp = !document.hasFocus();
    const before = document.activeElement;
    const back = !fromApp && before instanceof HTMLElement && before !== document.body ? before : null;
    if (fromApp) fireAndForget(focusWebview());
    el?.focus({ preventScroll: true });
    return () => {
      if (!document.hasFocus()) return;
      const now = document.activeElement;
      const held = !now || now === document.body || (el !== null && el.contains(now));
      if (!held) return;
      if (fromApp) {
        const label = appViewRef.current();
        if (label) fireAndForget(focusWebview(label));
      } else if (back?.isConnected) {
        back.focus({ preventScroll: true });
      }
    };
  }, [target]);
}

/** The keyboard back into the page's own web view, for a control that keeps it (a notice row). */
export function keepFocusHere(el: HTMLElement): void {
  fireAndForget(focusWebview());
  if (el.isConnected) el.focus({ preventScroll: true });
}
