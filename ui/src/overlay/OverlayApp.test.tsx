import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { resetSettingsStore } from '../settings';
import { deferred, installFakeBridge, type Reply } from '../testing/fakeBridge';
import type { AppInfo, RecentEntry, ShellInfo } from '../types';
import { OverlayApp } from './OverlayApp';

function app(key: string, name: string, description: string, destinations: AppInfo['destinations'] = []): AppInfo {
  return { key, name, description, origin: `https://${key}.example`, base: '/', startPath: '/', color: '#3366aa', sso: null, destinations };
}

const APPS: AppInfo[] = [
  app('alvik', 'QEL Alvik', 'Account and home'),
  app('belvi', 'QEL Belvi', 'Mail and calendar', [{ label: 'Inbox', path: '/mail', keywords: 'email' }]),
  app('corra', 'QEL Corra', 'Courses'),
  app('dessa', 'QEL Dessa', 'Documents'),
];

const INFO: ShellInfo = { version: '1.0.0', env: 'test', os: 'windows', webview: '102', apps: APPS, updater: false };

// The framework's page bridge with shell_info, the settings store and the commands the
// overlay sends answered; a test may answer them otherwise.
function installBridge(replies: Record<string, Reply> = {}, settings: Record<string, unknown> = {}) {
  const ok = () => null;
  const bridge = installFakeBridge({
    settings,
    replies: {
      shell_info: async () => INFO,
      'plugin:webview|set_webview_focus': ok,
      open_app: ok,
      navigate_app: ok,
      overlay_action: ok,
      overlay_hide: ok,
      ...replies,
    },
  });
  return {
    ...bridge,
    commands: () => bridge.commands().filter((c) => !c.startsWith('plugin:store|')),
    subscribed: () => bridge.listening('qel://overlay') > 0,
    emit: bridge.emitInAct,
  };
}

type Bridge = ReturnType<typeof installBridge>;

async function start(bridge: Bridge) {
  const view = render(<OverlayApp />);
  await waitFor(() => expect(bridge.subscribed()).toBe(true));
  await waitFor(() => expect(bridge.sent('shell_info')).toHaveLength(1));
  return view;
}

async function showPalette(bridge: Bridge) {
  await bridge.emit('qel://overlay', 'palette');
  const input = await screen.findByPlaceholderText('Search apps, pages and actions…');
  await waitFor(() => expect(input).toHaveFocus());
  return input as HTMLInputElement;
}

const options = () => screen.getAllByRole('option');
const selectedIndex = () => options().findIndex((o) => o.getAttribute('aria-selected') === 'true');
const labels = () => options().map((o) => o.querySelector('.palette-label')?.textContent);

beforeEach(() => {
  resetSettingsStore();
});

afterEach(() => {
  document.documentElement.removeAttribute('data-theme');
  window.localStorage.clear();
});

describe('OverlayApp showing and closing', () => {
  it('renders only an empty root while closed', async () => {
    const bridge = installBridge();
    const { container } = await start(bridge);
    const root = container.firstElementChild!;
    expect(root).toHaveClass('overlay-root');
    expect(root).not.toHaveClass('open');
    expect(root.childElementCount).toBe(0);

    await showPalette(bridge);
    expect(container.firstElementChild).toHaveClass('overlay-root', 'open');

    await bridge.emit('qel://overlay', 'closed');
    expect(container.firstElementChild).not.toHaveClass('open');
    expect(container.firstElementChild!.childElementCount).toBe(0);
  });

  it("draws the window's picture it is handed under the dimming, alone once closed, and none when told so", async () => {
    const bridge = installBridge();
    const { container } = await start(bridge);
    const root = () => container.firstElementChild as HTMLElement;
    const url = 'qel://localhost/overlay-backdrop.bmp?n=1';
    await bridge.emit('qel://overlay-backdrop', url);
    await showPalette(bridge);
    expect(root()).toHaveClass('overlay-root', 'open', 'pictured');
    expect(root().style.getPropertyValue('--overlay-picture')).toBe(`url("${url}")`);

    await bridge.emit('qel://overlay', 'closed');
    expect(root()).toHaveClass('pictured');
    expect(root()).not.toHaveClass('open');
    expect(root().childElementCount).toBe(0);

    await bridge.emit('qel://overlay-backdrop', null);
    await bridge.emit('qel://overlay', 'shortcuts');
    expect(root()).toHaveClass('open');
    expect(root()).not.toHaveClass('pictured');
    expect(root().style.getPropertyValue('--overlay-picture')).toBe('');
  });

  it('stays empty for good when shell_info fails', async () => {
    const bridge = installBridge({ shell_info: () => Promise.reject('Command shell_info not found') });
    const { container } = await start(bridge);
    await bridge.emit('qel://overlay', 'palette');
    await bridge.emit('qel://overlay', 'shortcuts');
    expect(container.firstElementChild!.childElementCount).toBe(0);
    expect(bridge.sent('shell_info')).toHaveLength(1);
  });

  it('focuses the web view first, then the field, whether or not that succeeds', async () => {
    for (const outcome of ['resolve', 'reject'] as const) {
      const focus = deferred();
      const bridge = installBridge({ 'plugin:webview|set_webview_focus': () => focus.promise });
      const { unmount } = await start(bridge);
      await bridge.emit('qel://overlay', 'palette');
      const input = screen.getByPlaceholderText('Search apps, pages and actions…');
      expect(bridge.sent('plugin:webview|set_webview_focus')).toHaveLength(1);
      expect(input).not.toHaveFocus();
      await act(async () => (outcome === 'resolve' ? focus.resolve() : focus.reject('no focus')));
      expect(input).toHaveFocus();
      unmount();
    }
  });

  it('starts every showing afresh with an empty query, also when the same view is shown again', async () => {
    const bridge = installBridge();
    await start(bridge);
    let input = await showPalette(bridge);
    fireEvent.change(input, { target: { value: 'belvi' } });
    expect(input.value).toBe('belvi');

    await bridge.emit('qel://overlay', 'closed');
    input = await showPalette(bridge);
    expect(input.value).toBe('');

    fireEvent.change(input, { target: { value: 'corra' } });
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    input = await showPalette(bridge);
    expect(input.value).toBe('');
    expect(selectedIndex()).toBe(0);
  });

  it('rereads the recent pages each time it is shown', async () => {
    const bridge = installBridge({}, {
      recent: [{ key: 'belvi', path: '/mail/1', title: 'Exam dates', at: 1 } satisfies RecentEntry],
    });
    await start(bridge);
    await showPalette(bridge);
    await waitFor(() => expect(labels()).toContain('Exam dates'));

    bridge.store.recent = [{ key: 'dessa', path: '/doc/9', title: '', at: 2 }];
    await bridge.emit('qel://overlay', 'closed');
    await showPalette(bridge);
    await waitFor(() => expect(labels()).toContain('/doc/9'));
    expect(labels()).not.toContain('Exam dates');
  });

  const anna = { key: 'belvi', path: '/pupil-anna-report', title: 'Marks of Anna Example', at: 1 } satisfies RecentEntry;

  // A bridge whose reads of "recent" wait while `hold.on` is set: answered with what the file held when asked.
  function heldReads() {
    const hold: { on: Promise<unknown> | null } = { on: null };
    const bridge: Bridge = installBridge(
      {
        'plugin:store|get': async ({ key }) => {
          const value = (key as string) in bridge.store ? [bridge.store[key as string], true] : [null, false];
          if (key === 'recent' && hold.on) await hold.on;
          return value;
        },
      },
      { recent: [anna] },
    );
    return { bridge, hold };
  }

  it("never lists an earlier showing's pages: shown again, only its own read fills the list", async () => {
    const { bridge, hold } = heldReads();
    await start(bridge);
    await showPalette(bridge);
    await waitFor(() => expect(labels()).toContain('Marks of Anna Example'));

    // Forgotten (a sign-out), shown again while the read is still on its way, and after it.
    const read = deferred();
    hold.on = read.promise;
    bridge.store.recent = [];
    await bridge.emit('qel://overlay', 'closed');
    await showPalette(bridge);
    expect(labels()).not.toContain('Marks of Anna Example');
    await act(async () => read.resolve());
    expect(labels()).not.toContain('Marks of Anna Example');

    // A read of a showing already closed fills no later showing either.
    const late = deferred();
    hold.on = late.promise;
    bridge.store.recent = [anna];
    await bridge.emit('qel://overlay', 'palette');
    await bridge.emit('qel://overlay', 'closed');
    bridge.store.recent = [];
    const next = deferred();
    hold.on = next.promise;
    await act(async () => late.resolve());
    await showPalette(bridge);
    expect(labels()).not.toContain('Marks of Anna Example');
    await act(async () => next.resolve());
    expect(labels()).not.toContain('Marks of Anna Example');
  });

  it('empties an open list at once when the person is signed out, and a read on its way fills it no more', async () => {
    const { bridge, hold } = heldReads();
    await start(bridge);
    const input = await showPalette(bridge);
    await waitFor(() => expect(labels()).toContain('Marks of Anna Example'));
    fireEvent.change(input, { target: { value: 'marks' } });

    await bridge.emit('qel://signed-out', null);
    expect(screen.queryByText('Marks of Anna Example')).toBeNull();
    // Still open, with what the person typed.
    expect(screen.getByPlaceholderText('Search apps, pages and actions…')).toHaveValue('marks');

    // Shown again while a read of the old list is on its way, then signed out before it answers.
    const read = deferred();
    hold.on = read.promise;
    await bridge.emit('qel://overlay', 'palette');
    await bridge.emit('qel://signed-out', null);
    await act(async () => read.resolve());
    expect(labels()).not.toContain('Marks of Anna Example');
  });

  it('follows the saved theme when shown and on storage events', async () => {
    const bridge = installBridge();
    await start(bridge);
    window.localStorage.setItem('qel.theme', 'dark');
    await showPalette(bridge);
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');

    window.localStorage.setItem('qel.theme', 'light');
    act(() => {
      window.dispatchEvent(new StorageEvent('storage', { key: 'qel.theme' }));
    });
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
  });

  it('closes on a mouse press on the backdrop, never on one inside the palette or the sheet', async () => {
    const bridge = installBridge();
    const { container } = await start(bridge);
    const input = await showPalette(bridge);
    fireEvent.mouseDown(input);
    fireEvent.mouseDown(screen.getByRole('dialog', { name: 'Search QEL' }));
    fireEvent.mouseDown(options()[1]);
    expect(bridge.sent('overlay_hide')).toHaveLength(0);
    fireEvent.mouseDown(container.firstElementChild!);
    expect(bridge.sent('overlay_hide')).toHaveLength(1);

    await bridge.emit('qel://overlay', 'shortcuts');
    fireEvent.mouseDown(screen.getByRole('dialog', { name: 'Keyboard shortcuts' }));
    fireEvent.mouseDown(screen.getByText('Next app'));
    expect(bridge.sent('overlay_hide')).toHaveLength(1);
    fireEvent.mouseDown(container.firstElementChild!);
    expect(bridge.sent('overlay_hide')).toHaveLength(2);
  });
});

describe('CommandPalette in the overlay', () => {
  it('lists the apps and the first actions for an empty query, the first row selected', async () => {
    const bridge = installBridge();
    await start(bridge);
    await showPalette(bridge);
    expect(screen.getByRole('dialog', { name: 'Search QEL' })).toHaveAttribute('aria-modal', 'true');
    expect(screen.getByRole('listbox')).toBeInTheDocument();
    expect(labels()).toEqual(['QEL Alvik', 'QEL Belvi', 'QEL Corra', 'QEL Dessa', 'Switch light / dark', 'Focus mode', 'Show notifications']);
    expect(options()[0]).toHaveClass('sel');
    expect(options().filter((o) => o.classList.contains('sel'))).toHaveLength(1);
    expect(options()[0].querySelector('img')).toHaveAttribute('src', '/apps/alvik.png');
    expect(screen.getByPlaceholderText('Search apps, pages and actions…')).toHaveAttribute('spellcheck', 'false');
  });

  it('moves the selection with the arrow keys within the list and resets it on typing', async () => {
    const bridge = installBridge();
    await start(bridge);
    const input = await showPalette(bridge);
    const last = options().length - 1;

    expect(fireEvent.keyDown(input, { key: 'ArrowUp' })).toBe(false);
    expect(selectedIndex()).toBe(0);
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    expect(selectedIndex()).toBe(2);
    expect(input).toHaveAttribute('aria-activedescendant', options()[2].id);
    for (let i = 0; i < last + 3; i++) fireEvent.keyDown(input, { key: 'ArrowDown' });
    expect(selectedIndex()).toBe(last);
    expect(fireEvent.keyDown(input, { key: 'ArrowDown' })).toBe(false);

    fireEvent.change(input, { target: { value: 'q' } });
    expect(selectedIndex()).toBe(0);
  });

  it('selects a row under the pointer and picks it on click', async () => {
    const bridge = installBridge();
    await start(bridge);
    await showPalette(bridge);
    // The first event only tells where the pointer rests; the palette may have opened under it.
    fireEvent.mouseMove(options()[1], { clientX: 10, clientY: 60 });
    expect(selectedIndex()).toBe(0);
    fireEvent.mouseMove(options()[2], { clientX: 10, clientY: 90 });
    expect(selectedIndex()).toBe(2);
    // Typing puts other rows under the resting pointer; they do not take the selection.
    const input = screen.getByRole('textbox');
    fireEvent.change(input, { target: { value: 'e' } });
    fireEvent.mouseMove(options()[2], { clientX: 10, clientY: 90 });
    expect(selectedIndex()).toBe(0);
    fireEvent.change(input, { target: { value: '' } });
    fireEvent.mouseMove(options()[2], { clientX: 12, clientY: 91 });
    expect(selectedIndex()).toBe(2);
    fireEvent.click(options()[2]);
    await waitFor(() => expect(bridge.sent('overlay_hide')).toHaveLength(1));
    expect(bridge.sent('open_app')).toEqual([{ key: 'corra' }]);
  });

  it('opens an app on Enter and asks to close only once the app is open', async () => {
    const opened = deferred();
    const bridge = installBridge({ open_app: () => opened.promise });
    await start(bridge);
    const input = await showPalette(bridge);
    fireEvent.change(input, { target: { value: 'dessa' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(bridge.sent('open_app')).toEqual([{ key: 'dessa' }]);
    await act(async () => {});
    expect(bridge.sent('overlay_hide')).toHaveLength(0);

    await act(async () => opened.resolve(null));
    expect(bridge.commands().slice(-2)).toEqual(['open_app', 'overlay_hide']);
  });

  it.each([
    ['a destination', 'inbox', { key: 'belvi', path: '/mail' }],
    ['a recent page', 'grades', { key: 'corra', path: '/c/grades' }],
  ])('navigates to %s, then asks to close', async (_name, query, args) => {
    const bridge = installBridge({}, { recent: [{ key: 'corra', path: '/c/grades', title: 'Grades', at: 1 }] });
    await start(bridge);
    const input = await showPalette(bridge);
    await waitFor(() => expect(labels()).toContain('Grades'));
    fireEvent.change(input, { target: { value: query } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await waitFor(() => expect(bridge.sent('overlay_hide')).toHaveLength(1));
    expect(bridge.sent('navigate_app')).toEqual([args]);
  });

  it('sends an action and leaves the hiding to the native side', async () => {
    const bridge = installBridge();
    await start(bridge);
    const input = await showPalette(bridge);
    fireEvent.change(input, { target: { value: 'pdf' } });
    expect(labels()).toEqual(['Print this page']);
    fireEvent.keyDown(input, { key: 'Enter' });
    await act(async () => {});
    expect(bridge.sent('overlay_action')).toEqual([{ action: 'print' }]);
    expect(bridge.sent('overlay_hide')).toHaveLength(0);
  });

  it.each([
    ['open_app', 'corra'],
    ['navigate_app', 'inbox'],
  ])('stays open with its query when %s fails', async (cmd, query) => {
    const bridge = installBridge({ [cmd]: () => Promise.reject(`Command ${cmd} not found`) });
    await start(bridge);
    const input = await showPalette(bridge);
    fireEvent.change(input, { target: { value: query } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await act(async () => {});
    expect(bridge.sent(cmd)).toHaveLength(1);
    expect(bridge.sent('overlay_hide')).toHaveLength(0);
    expect(input).toBeInTheDocument();
    expect(input.value).toBe(query);
  });

  it('asks to close on Escape in the field but stays until the native side says closed', async () => {
    const bridge = installBridge({ overlay_hide: () => Promise.reject('Command overlay_hide not found') });
    const { container } = await start(bridge);
    const input = await showPalette(bridge);
    fireEvent.keyDown(input, { key: 'Escape' });
    await act(async () => {});
    expect(bridge.sent('overlay_hide')).toHaveLength(1);
    expect(input).toBeInTheDocument();
    await bridge.emit('qel://overlay', 'closed');
    expect(container.firstElementChild!.childElementCount).toBe(0);
  });

  it('shows the query as typed when nothing matches, and Enter picks nothing', async () => {
    const bridge = installBridge();
    const { container } = await start(bridge);
    const input = await showPalette(bridge);
    fireEvent.change(input, { target: { value: '  zzz  ' } });
    expect(screen.queryAllByRole('option')).toHaveLength(0);
    expect(container.querySelector('.palette-empty')!.textContent).toBe('Nothing matches "  zzz  "');
    expect(container.querySelector('.palette-empty svg')).not.toBeNull();
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(bridge.commands().filter((c) => ['open_app', 'navigate_app', 'overlay_action'].includes(c))).toEqual([]);
    fireEvent.change(input, { target: { value: 'alvik' } });
    expect(selectedIndex()).toBe(0);
  });

  it('ends the app hints in ⌘1 to ⌘4 while the sheet words the keys for this platform', async () => {
    const bridge = installBridge();
    await start(bridge);
    await showPalette(bridge);
    const hints = options()
      .slice(0, 4)
      .map((o) => o.querySelector('.palette-hint')!.textContent);
    expect(hints).toEqual(['Account and home · ⌘1', 'Mail and calendar · ⌘2', 'Courses · ⌘3', 'Documents · ⌘4']);

    await bridge.emit('qel://overlay', 'shortcuts');
    const row = screen.getByText('Open QEL Alvik, Belvi, Corra, Dessa').closest('.kbd-row')!;
    expect(row.querySelector('.kbd')!.textContent).toBe('Ctrl+1 … Ctrl+4');
  });
});

describe('keyboard inside the overlay', () => {
  it('keeps Tab inside the palette and the sheet, and Escape closes them from wherever the focus is', async () => {
    const bridge = installBridge();
    await start(bridge);
    const input = await showPalette(bridge);
    for (const shiftKey of [false, true]) {
      expect(fireEvent.keyDown(input, { key: 'Tab', shiftKey })).toBe(false);
      expect(input).toHaveFocus();
    }
    // With the focus lost to the page, Tab brings it back and Escape still closes.
    input.blur();
    fireEvent.keyDown(document.body, { key: 'Tab' });
    expect(input).toHaveFocus();
    input.blur();
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(bridge.sent('overlay_hide')).toHaveLength(1);
    // The field's own Escape asks once, not twice.
    fireEvent.keyDown(input, { key: 'Escape' });
    expect(bridge.sent('overlay_hide')).toHaveLength(2);

    await bridge.emit('qel://overlay', 'shortcuts');
    const sheet = screen.getByRole('dialog', { name: 'Keyboard shortcuts' });
    await waitFor(() => expect(sheet).toHaveFocus());
    const close = within(sheet).getByRole('button', { name: 'Close' });
    fireEvent.keyDown(sheet, { key: 'Tab' });
    expect(close).toHaveFocus();
    fireEvent.keyDown(close, { key: 'Tab', shiftKey: true });
    expect(close).toHaveFocus();
    close.blur();
    fireEvent.keyDown(document.body, { key: 'Tab' });
    expect(close).toHaveFocus();
    fireEvent.keyDown(close, { key: 'Escape' });
    expect(bridge.sent('overlay_hide')).toHaveLength(3);

    await bridge.emit('qel://overlay', 'closed');
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(bridge.sent('overlay_hide')).toHaveLength(3);
  });
});

describe('ShortcutsSheet in the overlay', () => {
  it('shows the three groups under its title', async () => {
    const bridge = installBridge();
    await start(bridge);
    await bridge.emit('qel://overlay', 'shortcuts');
    const sheet = screen.getByRole('dialog', { name: 'Keyboard shortcuts' });
    expect(within(sheet).getAllByRole('heading', { level: 3 }).map((h) => h.textContent)).toEqual(['Apps', 'Page', 'Window']);
    expect(sheet.querySelectorAll('.kbd-row')).toHaveLength(14);
    const zoom = within(sheet).getByText('Zoom in / out / actual size').closest('.kbd-row')!;
    expect(zoom.querySelector('.kbd')!.textContent).toBe('Ctrl+=  Ctrl+-  Ctrl+0');
  });

  it('asks to close on Escape anywhere and on its close button, and stops listening when gone', async () => {
    const bridge = installBridge();
    await start(bridge);
    await bridge.emit('qel://overlay', 'shortcuts');
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(bridge.sent('overlay_hide')).toHaveLength(1);
    fireEvent.keyDown(document.body, { key: 'k' });
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(bridge.sent('overlay_hide')).toHaveLength(2);

    await bridge.emit('qel://overlay', 'closed');
    fireEvent.keyDown(document.body, { key: 'Escape' });
    expect(bridge.sent('overlay_hide')).toHaveLength(2);
  });
});
