import { useEffect, useRef, type RefObject } from 'react';
import { focusWebview } from '../bridge';

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [href], [tabindex]:not([tabindex="-1"])';

/**
 * Focuses `target` once it mounts and keeps the keyboard inside `dialog` (the target itself
 * unless given) while it shows: Tab and
 * Shift+Tab go round its controls only, and Escape closes it wherever the focus is (also when
 * the page itself holds it). The overlay window is shown without taking the keyboard, so the
 * web view is asked for the focus first; whether or not it gets it, the element is focused after.
 */
export function useOverlayFocus(
  target: RefObject<HTMLElement>,
  onClose: () => void,
  container: RefObject<HTMLElement> = target,
): void {
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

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

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const dialog = container.current;
      // A control that handled the key itself (the palette's field and Escape) has the last word.
      if (!dialog || e.isComposing || e.defaultPrevented) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        closeRef.current();
        return;
      }
      if (e.key !== 'Tab' || e.altKey || e.ctrlKey || e.metaKey) return;
      e.preventDefault();
      const stops = [...dialog.querySelectorAll<HTMLElement>(FOCUSABLE)];
      if (stops.length === 0) {
        (target.current ?? dialog).focus();
        return;
      }
      const at = stops.indexOf(document.activeElement as HTMLElement);
      const step = e.shiftKey ? -1 : 1;
      const next = at === -1 ? (e.shiftKey ? stops.length - 1 : 0) : (at + step + stops.length) % stops.length;
      stops[next].focus();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [container]);
}
