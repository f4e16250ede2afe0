import { useEffect, type RefObject } from 'react';
import { focusWebview } from '../bridge';

/**
 * Focuses `target` once it mounts. The overlay window is shown without taking the keyboard,
 * so the web view is asked for the focus first; whether or not it gets it, the element is
 * focused after.
 */
export function useOverlayFocus(target: RefObject<HTMLElement>): void {
  useEffect(() => {
    let live = true;
    const focus = () => {
      if (live) target.current?.focus();
    };
    focusWebview().then(focus, focus);
    return () => {
      live = false;
    };
  }, [target]);
}
