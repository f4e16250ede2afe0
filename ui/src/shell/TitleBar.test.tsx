import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { DRAG_REGION_ATTR } from '../bridge';
import { MOD_LABEL } from '../platform';
import { flush, installFakeBridge } from '../testing/fakeBridge';
import type { AppInfo, AppView, NoticeSummary } from '../types';
import type { TitleBarProps } from './props';
import { FocusTitleBar, TitleBar, badgeCount } from './TitleBar';

function app(key: string, name: string, description: string, color: string): AppInfo {
  return { key, name, description, color, origin: `https://${key}.example`, base: '/', startPath: '/', sso: null, destinations: [] };
}

const APPS: AppInfo[] = [
  app('alvik', 'Alvik', 'Account and files', '#2f56d9'),
  app('belvi', 'Belvi', 'Messages', '#0a8f6a'),
  app('corra', 'Corra', 'Courses', '#b4521b'),
  app('dessa', 'Dessa', 'Meetings', '#7a3ad9'),
];

const READY: AppView = { status: 'ready', busy: false };

function summary(badges: Record<string, number>, unread: Record<string, number>, total = 0): NoticeSummary {
  return { badges, unread, total };
}

// Every command fails the way an unbuilt native command does, which the bar must swallow
// (an unhandled rejection fails the run).
function renderBar(overrides: Partial<TitleBarProps> = {}, bridge: Parameters<typeof installFakeBridge>[0] = {}) {
  const { calls } = installFakeBridge(bridge);
  const props: TitleBarProps = {
    apps: APPS,
    active: 'alvik',
    page: 'app',
    views: { alvik: READY },
    summary: null,
    compact: false,
    theme: 'light',
    preference: 'system',
    focusSession: null,
    updateVersion: null,
    online: true,
    panelOpen: false,
    onOpenApp: vi.fn(),
    onOpenPalette: vi.fn(),
    onOpenShortcuts: vi.fn(),
    onTogglePanel: vi.fn(),
    onUpdatePill: vi.fn(),
    onSettingsButton: vi.fn(),
    ...overrides,
  };
  const result = render(<TitleBar {...props} />);
  const bar = result.container.querySelector('header') as HTMLElement;
  const rerender = (more: Partial<TitleBarProps>) => {
    Object.assign(props, more);
    result.rerender(<TitleBar {...props} />);
  };
  return { calls, props, bar, rerender };
}

// A tab's name is the app's name, then its count when it has one ("Belvi, 3 unread").
const tab = (name: string) =>
  within(screen.getByRole('navigation', { name: 'QEL apps' })).getByRole('button', { name: new RegExp(`^${name}(,|$)`) });
const shown = (element: Element) => element.textContent ?? '';

describe('badgeCount', () => {
  it.each([
    ['no summary', null, 0],
    ['no entries for the app', summary({}, {}), 0],
    ['badge 0, unread 3', summary({ belvi: 0 }, { belvi: 3 }), 3],
    ['badge 5, unread 2', summary({ belvi: 5 }, { belvi: 2 }), 5],
    ['badge without a number, nothing unread', summary({ belvi: -1 }, { belvi: 0 }), -1],
    ['badge without a number, 4 unread', summary({ belvi: -1 }, { belvi: 4 }), 4],
    ['other apps only', summary({ corra: 9 }, { dessa: 2 }), 0],
  ])('%s', (_case, value, expected) => {
    expect(badgeCount('belvi', value)).toBe(expected);
  });
});

describe('TitleBar tabs', () => {
  it.each([
    [{ belvi: 150 }, '99+', false, 'Belvi, 99+ unread'],
    [{ belvi: 99 }, '99', false, 'Belvi, 99 unread'],
    [{ belvi: -1 }, '', true, 'Belvi, new activity'],
  ])('badges %o read %j and join the tab\'s name', (badges, text, dot, name) => {
    renderBar({ summary: summary(badges, {}) });
    const badge = tab('Belvi').querySelector('.tb-badge') as HTMLElement;
    expect(badge).not.toBeNull();
    expect(shown(badge)).toBe(text);
    expect(badge.classList.contains('dot')).toBe(dot);
    expect(badge).toHaveAttribute('aria-hidden', 'true');
    expect(tab('Belvi')).toHaveAccessibleName(name);
    expect(tab('Alvik')).toHaveAccessibleName('Alvik');
  });

  it('draws no badge at 0 and re-creates it when the count changes', () => {
    const { rerender } = renderBar({ summary: summary({}, {}) });
    expect(tab('Belvi').querySelector('.tb-badge')).toBeNull();

    rerender({ summary: summary({}, { belvi: 2 }) });
    const first = tab('Belvi').querySelector('.tb-badge');
    rerender({ summary: summary({}, { belvi: 2 }, 5) });
    expect(tab('Belvi').querySelector('.tb-badge')).toBe(first);
    rerender({ summary: summary({}, { belvi: 3 }) });
    const second = tab('Belvi').querySelector('.tb-badge');
    expect(shown(second!)).toBe('3');
    expect(second).not.toBe(first);
  });

  it('words the tooltip from the page title or the description, with the shortcut', () => {
    renderBar({
      views: {
        alvik: { ...READY, title: 'Alvik' },
        belvi: { ...READY, title: 'Inbox (3)' },
        corra: { ...READY, title: '' },
      },
    });
    expect(tab('Alvik')).toHaveAttribute('title', `Alvik: Account and files  (${MOD_LABEL}1)`);
    expect(tab('Belvi')).toHaveAttribute('title', `Belvi — Inbox (3)  (${MOD_LABEL}2)`);
    expect(tab('Corra')).toHaveAttribute('title', `Corra: Courses  (${MOD_LABEL}3)`);
    expect(tab('Dessa')).toHaveAttribute('title', `Dessa: Meetings  (${MOD_LABEL}4)`);
  });

  it('marks the current and loaded tabs and opens an app on click', () => {
    const { props } = renderBar({ active: 'belvi', views: { alvik: READY, belvi: READY, corra: { status: 'starting', busy: false } } });
    expect(tab('Belvi').className).toBe('tab current ready');
    expect(tab('Belvi')).toHaveAttribute('aria-current', 'page');
    expect(tab('Alvik').className).toBe('tab ready');
    expect(tab('Corra').className).toBe('tab');
    fireEvent.click(tab('Corra'));
    expect(props.onOpenApp).toHaveBeenCalledWith('corra');
  });

  it('shows names and the search text only when not compact', () => {
    const { rerender } = renderBar();
    expect(screen.getByText('Belvi')).toBeInTheDocument();
    expect(screen.getByText('Search or jump to…')).toBeInTheDocument();

    rerender({ compact: true });
    for (const a of APPS) expect(screen.queryByText(a.name)).toBeNull();
    expect(screen.getByText('Search or jump to…')).toHaveClass('visually-hidden');
    // Still reachable by name for keyboard and screen-reader users.
    expect(tab('Belvi')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Search or jump to…' })).toHaveAttribute('title', `Search QEL (${MOD_LABEL}K)`);
  });

  it('opens the native tab menu at the pointer on a secondary click', async () => {
    const { calls } = renderBar();
    const notCancelled = fireEvent.contextMenu(tab('Dessa'), { clientX: 212, clientY: 17 });
    expect(notCancelled).toBe(false);
    await flush();
    expect(calls).toEqual([['popup_menu', { kind: 'tab', key: 'dessa', x: 212, y: 17 }]]);
  });
});

describe('TitleBar marker and navigation', () => {
  it('has a marker and working Back/Forward/Reload while an app is in front', async () => {
    const { bar, calls } = renderBar();
    expect(bar.querySelector('.tb-marker')).not.toBeNull();
    for (const name of ['Back', 'Forward', 'Reload']) fireEvent.click(screen.getByRole('button', { name }));
    await flush();
    expect(calls.map(([cmd]) => cmd)).toEqual(['go_back', 'go_forward', 'reload_active']);
  });

  it.each([
    ['on the settings page', { page: 'settings' as const }],
    ['with no active app', { active: null }],
  ])('has no marker and disables Back/Forward/Reload %s', (_case, overrides) => {
    const { bar } = renderBar(overrides);
    expect(bar.querySelector('.tb-marker')).toBeNull();
    expect(bar.querySelector('.tab.current')).toBeNull();
    for (const name of ['Back', 'Forward', 'Reload']) expect(screen.getByRole('button', { name })).toBeDisabled();
  });

  it('presses the Settings button only on the settings page', () => {
    const { rerender, props } = renderBar();
    const settings = screen.getByRole('button', { name: 'Settings' });
    expect(settings).toHaveAttribute('aria-pressed', 'false');
    expect(settings).toHaveAttribute('title', `Settings (${MOD_LABEL},)`);
    rerender({ page: 'settings' });
    expect(settings).toHaveAttribute('aria-pressed', 'true');
    fireEvent.click(settings);
    expect(props.onSettingsButton).toHaveBeenCalledTimes(1);
  });

  it('spins Reload and runs the progress line while the app in front is busy, on the app page only', () => {
    const { bar, rerender } = renderBar({ views: { alvik: { status: 'ready', busy: true } } });
    expect(screen.getByRole('button', { name: 'Reload' }).querySelector('svg')).toHaveClass('spin');
    expect(bar.querySelector('.tb-progress')).not.toBeNull();
    rerender({ page: 'settings' });
    expect(bar.querySelector('.tb-progress')).toBeNull();
    rerender({ page: 'app', views: { alvik: READY } });
    expect(screen.getByRole('button', { name: 'Reload' }).querySelector('svg')).not.toHaveClass('spin');
    expect(bar.querySelector('.tb-progress')).toBeNull();
  });
});

describe('TitleBar tools', () => {
  function placeAt(el: HTMLElement, left: number, bottom: number) {
    el.getBoundingClientRect = () => ({ left, bottom, top: bottom - 30, right: left + 30, width: 30, height: 30, x: left, y: bottom - 30, toJSON: () => ({}) });
  }

  it('opens the Appearance menu with the preference and the More menu without a key, under the button', async () => {
    const { calls } = renderBar({ preference: 'alvik' });
    const appearance = screen.getByRole('button', { name: 'Appearance' });
    const more = screen.getByRole('button', { name: 'More' });
    placeAt(appearance, 640, 35);
    placeAt(more, 710.5, 35);
    fireEvent.click(appearance);
    fireEvent.click(more);
    await flush();
    expect(calls).toEqual([
      ['popup_menu', { kind: 'theme', key: 'alvik', x: 640, y: 39 }],
      ['popup_menu', { kind: 'more', key: null, x: 710.5, y: 39 }],
    ]);
  });

  it('marks Appearance and More expanded while their menu shows, as buttons the engine does not take for comboboxes', async () => {
    let close: (value: null) => void = () => {};
    renderBar({}, { replies: { popup_menu: () => new Promise<null>((resolve) => (close = resolve)) } });
    for (const name of ['Appearance', 'More']) {
      const button = screen.getByRole('button', { name });
      // Chromium 102 exposes any button with aria-haspopup as a combobox.
      expect(button).not.toHaveAttribute('aria-haspopup');
      expect(button).toHaveAttribute('aria-expanded', 'false');
      fireEvent.click(button);
      expect(button).toHaveAttribute('aria-expanded', 'true');
      close(null);
      await flush();
      expect(button).toHaveAttribute('aria-expanded', 'false');
    }
  });

  it('shows the bell total apart from the tab badges, none at 0, and presses it while the panel is open', () => {
    const { rerender, props } = renderBar({ summary: summary({ belvi: 4 }, {}, 0) });
    const bell = screen.getByRole('button', { name: 'Notifications' });
    expect(bell.querySelector('.tb-badge')).toBeNull();
    expect(bell).toHaveAttribute('aria-pressed', 'false');

    rerender({ summary: summary({}, {}, 12), panelOpen: true });
    expect(shown(bell.querySelector('.tb-badge')!)).toBe('12');
    expect(bell).toHaveAccessibleName('Notifications, 12 unread');
    expect(bell).toHaveAttribute('aria-pressed', 'true');
    rerender({ summary: summary({}, {}, 150) });
    expect(shown(bell.querySelector('.tb-badge')!)).toBe('99+');
    expect(bell).toHaveAccessibleName('Notifications, 99+ unread');
    fireEvent.click(bell);
    expect(props.onTogglePanel).toHaveBeenCalledTimes(1);
  });

  it('shows the offline, focus-session and update pills only when they apply', () => {
    const { rerender, props } = renderBar();
    expect(screen.queryByText('Offline')).toBeNull();
    expect(screen.queryByText('Update')).toBeNull();

    rerender({ online: false, focusSession: 'dessa', updateVersion: '2.4.0' });
    expect(screen.getByText('Offline').closest('.pill')).toHaveAttribute('title', 'No internet connection. Apps reconnect on their own.');
    expect(screen.getByText('In a meeting').closest('.pill')).toHaveAttribute('title', 'Banners from the other apps wait until you finish');
    const update = screen.getByRole('button', { name: 'Update' });
    expect(update).toHaveAttribute('title', 'QEL 2.4.0 is ready to install');
    fireEvent.click(update);
    expect(props.onUpdatePill).toHaveBeenCalledTimes(1);

    rerender({ focusSession: 'corra' });
    expect(screen.getByText('Quiz in progress')).toBeInTheDocument();
    rerender({ focusSession: 'elsewhere' });
    expect(screen.queryByText('Quiz in progress')).toBeNull();
    expect(screen.queryByText('In a meeting')).toBeNull();
  });

  it('opens the palette and the shortcuts sheet through its callbacks', () => {
    const { props } = renderBar();
    fireEvent.click(screen.getByRole('button', { name: 'Search or jump to…' }));
    fireEvent.click(screen.getByRole('button', { name: 'Keyboard shortcuts' }));
    expect(props.onOpenPalette).toHaveBeenCalledTimes(1);
    expect(props.onOpenShortcuts).toHaveBeenCalledTimes(1);
    expect(screen.getByRole('button', { name: 'Keyboard shortcuts' })).toHaveAttribute('title', `Keyboard shortcuts (${MOD_LABEL}/)`);
  });

  it('sends the window commands from the window buttons', async () => {
    const { calls } = renderBar();
    for (const name of ['Minimise', 'Maximise', 'Close']) fireEvent.click(screen.getByRole('button', { name }));
    await flush();
    expect(calls.map(([cmd]) => cmd)).toEqual(['plugin:window|minimize', 'plugin:window|toggle_maximize', 'plugin:window|close']);
  });
});

describe('drag region', () => {
  it('marks the bar and its spacers, never a button', () => {
    const { bar } = renderBar({ online: false, focusSession: 'dessa', updateVersion: '2.4.0', summary: summary({ belvi: 3 }, {}, 3) });
    expect(bar).toHaveAttribute(DRAG_REGION_ATTR, 'true');
    expect(bar).toHaveClass('titlebar', 'win');
    expect(screen.getByRole('img', { name: 'QEL' })).toHaveAttribute('src', '/apps/alvik.png');
    expect(bar.querySelector('.tb-flex')).toHaveAttribute(DRAG_REGION_ATTR, 'true');
    expect(bar.querySelector('.tb-gap')).toHaveAttribute(DRAG_REGION_ATTR, 'true');
    const buttons = bar.querySelectorAll('button');
    expect(buttons.length).toBeGreaterThan(10);
    for (const button of buttons) {
      expect(button).not.toHaveAttribute(DRAG_REGION_ATTR);
      expect(button.querySelector(`[${DRAG_REGION_ATTR}]`)).toBeNull();
    }
  });

  it('marks the focus bar and the app name; Exit focus leaves focus mode', () => {
    installFakeBridge();
    const onExit = vi.fn();
    const { container } = render(<FocusTitleBar app={APPS[1]} onExit={onExit} />);
    const bar = container.querySelector('header') as HTMLElement;
    expect(bar).toHaveClass('titlebar', 'focus');
    expect(bar).toHaveAttribute(DRAG_REGION_ATTR, 'true');
    expect(screen.getByText('Belvi')).toHaveAttribute(DRAG_REGION_ATTR, 'true');
    const exit = screen.getByRole('button', { name: 'Exit focus' });
    expect(exit).not.toHaveAttribute(DRAG_REGION_ATTR);
    expect(exit.getAttribute('title')).toMatch(/^Exit focus mode \(.+F\)$/);
    fireEvent.click(exit);
    expect(onExit).toHaveBeenCalledTimes(1);
  });
});

describe('on a Mac', () => {
  it('leaves a marked 78 px area for the system buttons and draws no window buttons', async () => {
    vi.resetModules();
    vi.stubGlobal('navigator', { ...navigator, userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36' });
    try {
      const mac = await import('./TitleBar');
      installFakeBridge();
      const { container } = render(
        <mac.TitleBar
          {...{
            apps: APPS, active: 'alvik', page: 'app', views: {}, summary: null, compact: false, theme: 'dark', preference: 'dark',
            focusSession: null, updateVersion: null, online: true, panelOpen: false, onOpenApp: vi.fn(), onOpenPalette: vi.fn(),
            onOpenShortcuts: vi.fn(), onTogglePanel: vi.fn(), onUpdatePill: vi.fn(), onSettingsButton: vi.fn(),
          }}
        />,
      );
      const bar = container.querySelector('header') as HTMLElement;
      expect(bar).toHaveClass('titlebar', 'mac');
      expect(bar.firstElementChild).toHaveClass('tb-mac-space');
      expect(bar.firstElementChild).toHaveAttribute(DRAG_REGION_ATTR, 'true');
      expect(screen.queryByRole('img', { name: 'QEL' })).toBeNull();
      expect(screen.queryByRole('button', { name: 'Close' })).toBeNull();
      expect(screen.getByRole('button', { name: 'Search or jump to…' })).toHaveAttribute('title', 'Search QEL (⌘K)');
    } finally {
      vi.unstubAllGlobals();
      vi.resetModules();
    }
  });
});
