import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  THEME_STORAGE_KEY,
  applyStartTheme,
  applyTheme,
  resolveTheme,
  restoreTheme,
  storedTheme,
  systemPrefersDark,
} from './theme';

const html = document.documentElement;

beforeEach(() => {
  html.removeAttribute('data-theme');
  html.classList.remove('theme-anim');
  localStorage.clear();
});

afterEach(() => {
  delete window.__qelStoredTheme;
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('resolveTheme', () => {
  it.each([
    ['light', undefined, true, 'light'],
    ['dark', undefined, false, 'dark'],
    ['light', 'dark', true, 'light'],
    ['dark', 'light', false, 'dark'],
    ['alvik', 'dark', false, 'dark'],
    ['alvik', 'light', true, 'light'],
    ['alvik', undefined, true, 'dark'],
    ['alvik', undefined, false, 'light'],
    ['alvik', null, true, 'dark'],
    ['system', 'dark', false, 'light'],
    ['system', 'light', true, 'dark'],
    ['sepia', undefined, true, 'dark'],
    ['sepia', 'dark', false, 'light'],
  ] as const)('preference %s, account theme %s, system dark %s → %s', (preference, account, systemDark, expected) => {
    expect(resolveTheme(preference, account, systemDark)).toBe(expected);
  });
});

describe('systemPrefersDark', () => {
  it('is false without media-query support', () => {
    vi.stubGlobal('matchMedia', undefined);
    expect(systemPrefersDark()).toBe(false);
  });

  it.each([true, false])('follows the dark colour-scheme query (matches: %s)', (matches) => {
    const matchMedia = vi.fn(() => ({ matches }) as MediaQueryList);
    vi.stubGlobal('matchMedia', matchMedia);
    expect(systemPrefersDark()).toBe(matches);
    expect(matchMedia).toHaveBeenCalledWith('(prefers-color-scheme: dark)');
  });
});

describe('applyTheme', () => {
  it('applies the first theme at once, without animating, and remembers it', () => {
    applyTheme('dark');
    expect(html.getAttribute('data-theme')).toBe('dark');
    expect(html.classList.contains('theme-anim')).toBe(false);
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe('dark');
    expect(THEME_STORAGE_KEY).toBe('qel.theme');
  });

  it('animates a change for 400 ms', () => {
    vi.useFakeTimers();
    applyTheme('light');
    applyTheme('dark');
    expect(html.getAttribute('data-theme')).toBe('dark');
    expect(localStorage.getItem('qel.theme')).toBe('dark');
    expect(html.classList.contains('theme-anim')).toBe(true);
    vi.advanceTimersByTime(399);
    expect(html.classList.contains('theme-anim')).toBe(true);
    vi.advanceTimersByTime(1);
    expect(html.classList.contains('theme-anim')).toBe(false);
  });

  it('keeps animating for 400 ms after the latest of quick changes', () => {
    vi.useFakeTimers();
    applyTheme('light');
    applyTheme('dark');
    vi.advanceTimersByTime(300);
    applyTheme('light');
    vi.advanceTimersByTime(300);
    expect(html.classList.contains('theme-anim')).toBe(true);
    vi.advanceTimersByTime(100);
    expect(html.classList.contains('theme-anim')).toBe(false);
  });

  it('does nothing when the theme is already applied', () => {
    vi.useFakeTimers();
    html.setAttribute('data-theme', 'dark');
    const setItem = vi.spyOn(Storage.prototype, 'setItem');
    applyTheme('dark');
    expect(html.classList.contains('theme-anim')).toBe(false);
    expect(setItem).not.toHaveBeenCalled();
    expect(localStorage.getItem('qel.theme')).toBeNull();
  });

  it('still applies the theme when storage refuses the write', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
    });
    expect(() => applyTheme('dark')).not.toThrow();
    expect(html.getAttribute('data-theme')).toBe('dark');
  });
});

describe('restoreTheme', () => {
  it.each(['light', 'dark'])('applies a saved "%s" directly, without animating or writing', (saved) => {
    localStorage.setItem('qel.theme', saved);
    html.setAttribute('data-theme', saved === 'dark' ? 'light' : 'dark');
    const setItem = vi.spyOn(Storage.prototype, 'setItem');
    restoreTheme();
    expect(html.getAttribute('data-theme')).toBe(saved);
    expect(html.classList.contains('theme-anim')).toBe(false);
    expect(setItem).not.toHaveBeenCalled();
  });

  it.each([null, 'system', 'alvik', 'Dark', ' dark', ''])('ignores the saved value %j', (saved) => {
    if (saved !== null) localStorage.setItem('qel.theme', saved);
    restoreTheme();
    expect(html.hasAttribute('data-theme')).toBe(false);
  });

  it('ignores storage that cannot be read', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('Access is denied for this document.', 'SecurityError');
    });
    expect(() => restoreTheme()).not.toThrow();
    expect(html.hasAttribute('data-theme')).toBe(false);
  });
});

describe('applyStartTheme', () => {
  // What the native side handed over, the system's scheme, the last theme applied → the first paint's theme.
  it.each([
    [{ theme: 'dark' }, false, 'light', 'dark'],
    [{ theme: 'light' }, true, 'dark', 'light'],
    [{ theme: 'alvik', alvikTheme: 'dark' }, false, 'light', 'dark'],
    [{ alvikTheme: 'dark' }, false, 'light', 'dark'],
    [{ theme: 'alvik', alvikTheme: 'blue' }, true, 'light', 'dark'],
    [{ theme: 'system', alvikTheme: 'light' }, true, 'light', 'dark'],
    [{ theme: 42 }, false, 'dark', 'light'],
    [{}, false, 'dark', 'light'],
  ] as const)('handed %j, system dark %s, last applied %s → %s', (given, dark, last, expected) => {
    window.__qelStoredTheme = given;
    vi.stubGlobal('matchMedia', vi.fn(() => ({ matches: dark }) as MediaQueryList));
    localStorage.setItem(THEME_STORAGE_KEY, last);
    applyStartTheme();
    expect(html.getAttribute('data-theme')).toBe(expected);
    expect(html.classList.contains('theme-anim')).toBe(false);
    // The overlay follows what the main window applied last.
    expect(localStorage.getItem(THEME_STORAGE_KEY)).toBe(expected);
  });

  it('falls back to the last theme applied when nothing was handed over', () => {
    localStorage.setItem(THEME_STORAGE_KEY, 'dark');
    expect(storedTheme()).toBeNull();
    applyStartTheme();
    expect(html.getAttribute('data-theme')).toBe('dark');
  });

  it.each([null, 'dark', 7])('takes %j handed over as nothing', (given) => {
    (window as { __qelStoredTheme?: unknown }).__qelStoredTheme = given;
    expect(storedTheme()).toBeNull();
  });
});
