// Theme resolution and application, shared by both web views.
import type { ThemePreference, ThemeValue } from './types';

export const THEME_STORAGE_KEY = 'qel.theme';
const THEME_ANIM_CLASS = 'theme-anim';
const THEME_ANIM_MS = 400;

export function resolveTheme(
  preference: ThemePreference | string,
  accountTheme: ThemeValue | string | undefined | null,
  systemDark: boolean,
): ThemeValue {
  if (preference === 'light' || preference === 'dark') return preference;
  if (preference === 'alvik' && (accountTheme === 'light' || accountTheme === 'dark')) return accountTheme;
  return systemDark ? 'dark' : 'light';
}

export const DARK_QUERY = '(prefers-color-scheme: dark)';

export function systemPrefersDark(): boolean {
  try {
    return typeof window.matchMedia === 'function' && window.matchMedia(DARK_QUERY).matches;
  } catch {
    return false;
  }
}

let animTimer: ReturnType<typeof setTimeout> | undefined;

export function applyTheme(theme: ThemeValue): void {
  const root = document.documentElement;
  const previous = root.getAttribute('data-theme');
  if (previous === theme) return;
  if (previous) {
    // Only a change animates: the first paint must not fade in from the light palette.
    root.classList.add(THEME_ANIM_CLASS);
    clearTimeout(animTimer);
    animTimer = setTimeout(() => root.classList.remove(THEME_ANIM_CLASS), THEME_ANIM_MS);
  }
  root.setAttribute('data-theme', theme);
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, theme);
  } catch {
    // Storage may be disabled; the theme still applies for this run.
  }
}

declare global {
  interface Window {
    // The stored theme settings, handed over by the native side before the page's first script.
    __qelStoredTheme?: { theme?: unknown; alvikTheme?: unknown };
  }
}

export interface StoredTheme {
  preference: ThemePreference | string;
  accountTheme: ThemeValue | undefined;
}

/** The theme settings as stored when the page was made, if the native side handed them over. */
export function storedTheme(): StoredTheme | null {
  const given = typeof window === 'undefined' ? undefined : window.__qelStoredTheme;
  if (!given || typeof given !== 'object') return null;
  const account = given.alvikTheme;
  return {
    preference: typeof given.theme === 'string' ? given.theme : 'alvik',
    accountTheme: account === 'light' || account === 'dark' ? account : undefined,
  };
}

/**
 * The theme of the page's first paint: the one the stored settings give when they were handed
 * over (the UI starts from them, so its first render shows no other), else the last one applied.
 */
export function applyStartTheme(): void {
  const stored = storedTheme();
  if (stored) applyTheme(resolveTheme(stored.preference, stored.accountTheme, systemPrefersDark()));
  else restoreTheme();
}

export function restoreTheme(): void {
  try {
    const saved = window.localStorage.getItem(THEME_STORAGE_KEY);
    if (saved === 'light' || saved === 'dark') document.documentElement.setAttribute('data-theme', saved);
  } catch {
    // Nothing saved that can be read: the style sheet's light palette stays.
  }
}
