import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetSettingsStore } from '../settings';
import { installFakeBridge, type Reply } from '../testing/fakeBridge';
import type { AppInfo, ShellInfo } from '../types';
import { ShellApp } from './ShellApp';

// The toast and the settings page draw what ShellApp hands them; these stand-ins show exactly
// that, so the tests see ShellApp's decisions rather than the children's markup.
vi.mock('./ToastView', () => ({
  ToastView: (props: import('./props').ToastViewProps) => {
    const t = props.toast;
    const text = t.kind === 'notice' ? t.notice.title : t.kind === 'update' ? `update ${t.version}` : t.text;
    return (
      <div
        data-testid="toast"
        data-kind={t.kind}
        onMouseEnter={() => props.onHold(true)}
        onMouseLeave={() => props.onHold(false)}
      >
        {text}
        <button type="button" onClick={props.onClear}>
          Dismiss
        </button>
      </div>
    );
  },
}));

vi.mock('./SettingsPage', () => ({
  SettingsPage: (props: import('./props').SettingsPageProps) => (
    <div data-testid="settings-page" data-busy-in={props.busyIn ?? ''} data-preference={props.preference} />
  ),
}));

const app = (key: string, name: string, sso = true): AppInfo => ({
  key,
  name,
  description: `${name} app`,
  origin: `https://${key}.example.org`,
  base: '',
  startPath: '/',
  color: '#3b82f6',
  sso: sso ? { clientId: key, callbackPath: '/callback' } : null,
  destinations: [],
});

const INFO: ShellInfo = {
  version: '1.4.0',
  env: 'prod',
  os: 'windows',
  webview: '102',
  updater: true,
  apps: [app('alvik', 'QEL Alvik', false), app('belvi', 'Belvi'), app('corra', 'Corra'), app('dessa', 'Dessa')],
};

const last = <T,>(list: readonly T[]): T | undefined => list[list.length - 1];

interface Options {
  settings?: Record<string, unknown>;
  replies?: Record<string, Reply>;
}

// The native side with what ShellApp needs to start; unknown commands fail as unbuilt ones do.
function installBridge({ settings, replies }: Options = {}) {
  const bridge = installFakeBridge({
    settings,
    replies: {
      shell_info: () => INFO,
      notices_summary: () => ({ unread: {}, badges: {}, total: 0 }),
      focus_session: () => null,
      ...replies,
    },
  });
  const args = bridge.sent;
  return {
    calls: bridge.calls,
    unlistened: bridge.unlistened,
    args,
    opened: () => args('open_app').map((a) => a.key),
    saves: (key: string) => bridge.storeSets().filter(([k]) => k === key).map(([, value]) => value),
    lastCovered: () => last(args('set_covered'))?.covered,
    themes: () => args('set_window_theme').map((a) => [a.theme, a.user]),
    async emit(event: string, payload: unknown) {
      await bridge.emitInAct(event, payload);
      await settle();
    },
  };
}

// Lets chained command replies and the renders they cause run to the end.
async function settle() {
  await act(async () => {
    for (let i = 0; i < 200; i++) await Promise.resolve();
  });
}

async function mount(options?: Options) {
  const bridge = installBridge(options);
  const view = render(<ShellApp />);
  await settle();
  return { ...bridge, ...view };
}

const failing = (cmd: string): Reply => () => {
  throw `Command ${cmd} failed`;
};
// Boots to a drawn UI with no app opened, so each test picks the app itself.
const NO_START: Options = { replies: { focus_session: failing('focus_session') } };

function viewport(): HTMLElement {
  const el = document.querySelector<HTMLElement>('.viewport');
  if (!el) throw new Error('no viewport');
  return el;
}

const inViewport = () => within(viewport());
const toast = () => screen.queryByTestId('toast');

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

beforeEach(() => {
  resetSettingsStore();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('start', () => {
  it('draws nothing but the boot element when shell_info fails', async () => {
    const b = await mount({ replies: { shell_info: failing('shell_info') } });
    expect(b.container.innerHTML).toBe('<div class="boot"></div>');
    expect(b.args('notices_summary')).toEqual([]);
    expect(b.opened()).toEqual([]);
  });

  it('runs its steps in order and opens the last app', async () => {
    const b = await mount({ settings: { startApp: 'last', lastApp: 'corra' } });
    const steps = b.calls
      .map(([cmd]) => cmd)
      .filter((cmd) => ['shell_info', 'plugin:store|load', 'notices_summary', 'focus_session', 'open_app'].includes(cmd));
    expect(steps).toEqual(['shell_info', 'plugin:store|load', 'notices_summary', 'focus_session', 'open_app']);
    expect(b.opened()).toEqual(['corra']);
    expect(b.saves('lastApp')).toEqual(['corra']);
    expect(inViewport().getByText('Corra')).toBeInTheDocument();
    expect(inViewport().getByText('Signing you in with QEL Alvik…')).toBeInTheDocument();
  });

  it.each<[string, Record<string, unknown>, string]>([
    ['"last" with no lastApp', { startApp: 'last' }, 'alvik'],
    ['"last" with an unknown lastApp', { startApp: 'last', lastApp: 'zeta' }, 'alvik'],
    ['a fixed app', { startApp: 'belvi', lastApp: 'corra' }, 'belvi'],
    ['an unknown fixed app', { startApp: 'nope', lastApp: 'corra' }, 'alvik'],
  ])('startApp %s opens the right app', async (_name, settings, key) => {
    const b = await mount({ settings });
    expect(b.opened()).toEqual([key]);
  });

  it('stops after a failing step, leaving the UI drawn with no app', async () => {
    const b = await mount({ replies: { notices_summary: failing('notices_summary') } });
    expect(document.querySelector('.viewport')).not.toBeNull();
    expect(b.args('focus_session')).toEqual([]);
    expect(b.opened()).toEqual([]);
  });
});

describe('app views and screens', () => {
  it('follows an app from activation to loaded, re-creating the screen wrapper only when its key changes', async () => {
    const b = await mount(NO_START);
    await b.emit('qel://active', { key: 'belvi' });
    expect(b.opened()).toEqual([]);
    expect(b.saves('lastApp')).toEqual(['belvi']);
    expect(inViewport().getByText('Signing you in with QEL Alvik…')).toBeInTheDocument();
    const wrapper = viewport().firstElementChild;

    await b.emit('qel://loaded', { key: 'belvi', url: 'https://belvi.example.org/home' });
    expect(viewport().firstElementChild).toBe(wrapper);
    expect(viewport().firstElementChild).toBeEmptyDOMElement();

    await b.emit('qel://syncing', 'belvi');
    expect(inViewport().getByText('Signing you in with QEL Alvik…')).toBeInTheDocument();

    await b.emit('qel://signin', 'waiting');
    expect(viewport().firstElementChild).not.toBe(wrapper);
  });

  it('shows the slow card from 20 s, and a retry restarts the count', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    const b = await mount(NO_START);
    await b.emit('qel://active', { key: 'belvi' });

    await advance(19_000);
    expect(inViewport().queryByText('Belvi is taking a while')).toBeNull();
    await advance(1_000);
    expect(inViewport().getByRole('heading', { name: 'Belvi is taking a while' })).toBeInTheDocument();
    // Nothing is left to wake the page for an app that never loads.
    expect(vi.getTimerCount()).toBe(0);

    fireEvent.click(inViewport().getByRole('button', { name: 'Try again' }));
    await settle();
    expect(b.args('reload_active')).toHaveLength(1);
    expect(inViewport().queryByText('Belvi is taking a while')).toBeNull();

    await advance(19_000);
    expect(inViewport().queryByText('Belvi is taking a while')).toBeNull();
    await advance(1_000);
    expect(inViewport().getByText('Belvi is taking a while')).toBeInTheDocument();

    fireEvent.click(inViewport().getByRole('button', { name: 'Open in browser' }));
    await settle();
    expect(b.args('open_active_in_browser')).toHaveLength(1);
  });

  it('keeps the settings page the person opened while the start still ran', async () => {
    let answer: (v: unknown) => void = () => {};
    const b = await mount({ replies: { focus_session: () => new Promise((resolve) => (answer = resolve)) } });
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(screen.getByTestId('settings-page')).toBeInTheDocument();
    await act(async () => answer(null));
    await settle();
    // The start still opened its app, behind the page, and the native side's answer leaves the page too.
    expect(b.args('open_app')).toEqual([{ key: 'alvik' }]);
    await b.emit('qel://active', { key: 'alvik' });
    expect(screen.getByTestId('settings-page')).toBeInTheDocument();
    // A later switch (the tray, a shortcut) shows the app.
    await b.emit('qel://active', { key: 'belvi' });
    expect(screen.queryByTestId('settings-page')).toBeNull();
  });

  it('lets the sign-out card beat sign-in, and sign-in beat the settings page', async () => {
    const b = await mount();
    await b.emit('qel://menu', 'settings');
    expect(screen.getByTestId('settings-page')).toBeInTheDocument();

    await b.emit('qel://signin', 'waiting');
    await b.emit('qel://menu', 'settings');
    expect(screen.queryByTestId('settings-page')).toBeNull();
    expect(inViewport().getByRole('heading', { name: 'Continue in your browser' })).toBeInTheDocument();

    fireEvent.click(inViewport().getByRole('button', { name: 'Open the browser again' }));
    fireEvent.click(inViewport().getByRole('button', { name: 'Cancel' }));
    await settle();
    expect(b.args('signin_reopen')).toHaveLength(1);
    expect(b.args('signin_cancel')).toHaveLength(1);

    await b.emit('qel://signout', 'start');
    expect(inViewport().getByRole('heading', { name: 'Signing you out…' })).toBeInTheDocument();
    expect(inViewport().queryByText('Continue in your browser')).toBeNull();

    await b.emit('qel://signout', 'done');
    expect(inViewport().getByText('Continue in your browser')).toBeInTheDocument();
    await b.emit('qel://signin', 'idle');
    expect(b.opened()).toEqual(['alvik', 'alvik']);
    expect(inViewport().getByText('Opening…')).toBeInTheDocument();
  });

  it('sends set_covered for the settings page, sign-in, sign-out and the sign-in-first card', async () => {
    const b = await mount(NO_START);
    expect(b.lastCovered()).toBe(false);

    const steps: Array<[string, unknown, boolean]> = [
      ['qel://menu', 'settings', true],
      ['qel://active', { key: 'belvi' }, false],
      ['qel://signin', 'completing', true],
      ['qel://signin', 'idle', false],
      ['qel://auth', false, true],
      ['qel://signout', 'start', true],
      ['qel://signout', 'done', false],
    ];
    for (const [event, payload, covered] of steps) {
      await b.emit(event, payload);
      expect([event, payload, b.lastCovered()]).toEqual([event, payload, covered]);
    }
  });

  it('reports the viewport rectangle as insets, again on resize and when the panel opens', async () => {
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      return this.classList.contains('viewport')
        ? ({ left: 10, top: 40, right: 1000, bottom: 700, width: 990, height: 660, x: 10, y: 40 } as DOMRect)
        : ({ left: 0, top: 0, right: 0, bottom: 0, width: 0, height: 0, x: 0, y: 0 } as DOMRect);
    });
    const b = await mount(NO_START);
    const expected = { left: 10, top: 40, right: window.innerWidth - 1000, bottom: window.innerHeight - 700 };
    expect(b.args('set_insets')).toEqual([expected]);

    act(() => {
      window.dispatchEvent(new Event('resize'));
    });
    expect(b.args('set_insets')).toHaveLength(2);

    await b.emit('qel://menu', 'notices');
    expect(b.args('set_insets')).toHaveLength(3);
    expect(last(b.args('set_insets'))).toEqual(expected);
  });

  it('never reports a negative inset', async () => {
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({
      left: 0, top: 40, right: window.innerWidth + 5, bottom: window.innerHeight + 5, width: 0, height: 0, x: 0, y: 0,
    } as DOMRect);
    const b = await mount(NO_START);
    expect(b.args('set_insets')[0]).toEqual({ left: 0, top: 40, right: 0, bottom: 0 });
  });
});

describe('sign-in state', () => {
  it('signed out, a non-Alvik start app shows the sign-in-first card without opening it; its button opens Alvik', async () => {
    let release: (v: null) => void = () => {};
    const b = await mount({
      settings: { startApp: 'belvi' },
      replies: { focus_session: () => new Promise<null>((r) => (release = r)) },
    });
    await b.emit('qel://auth', false); // nothing active yet: Alvik opens
    expect(b.opened()).toEqual(['alvik']);

    await act(async () => release(null));
    await settle();
    expect(b.opened()).toEqual(['alvik']);
    expect(b.saves('lastApp')).toEqual(['alvik', 'belvi']);
    expect(inViewport().getByRole('heading', { name: 'Sign in to open Belvi' })).toBeInTheDocument();
    expect(b.lastCovered()).toBe(true);

    fireEvent.click(inViewport().getByRole('button', { name: 'Sign in with QEL Alvik' }));
    await settle();
    expect(b.opened()).toEqual(['alvik', 'alvik']);
    expect(inViewport().queryByText('Sign in to open Belvi')).toBeNull();
    expect(b.lastCovered()).toBe(false);
  });

  it.each<[string, string | null, boolean, string[]]>([
    ['false while Belvi is active keeps Belvi, behind the sign-in-first card', 'belvi', false, []],
    ['false with nothing active opens Alvik', null, false, ['alvik']],
    ['true while Alvik is active opens nothing', 'alvik', true, []],
    ['true while Corra is active opens Corra again', 'corra', true, ['corra']],
  ])('qel://auth %s', async (_name, active, signedIn, opened) => {
    const b = await mount(NO_START);
    if (active) await b.emit('qel://active', { key: active });
    await b.emit('qel://auth', signedIn);
    expect(b.opened()).toEqual(opened);
    if (active === 'belvi') {
      expect(inViewport().getByRole('heading', { name: 'Sign in to open Belvi' })).toBeInTheDocument();
    }
  });

  it('forgets every view on qel://signed-out and shows Alvik', async () => {
    const b = await mount(NO_START);
    await b.emit('qel://active', { key: 'corra' });
    await b.emit('qel://loaded', { key: 'corra', url: 'https://corra.example.org/' });
    await b.emit('qel://signed-out', null);
    expect(b.opened()).toEqual(['alvik']);
    expect(inViewport().getByText('Opening…')).toBeInTheDocument();
  });

  it('clears the active app when its web view is closed', async () => {
    const b = await mount(NO_START);
    await b.emit('qel://active', { key: 'dessa' });
    expect(inViewport().getByText('Dessa')).toBeInTheDocument();
    await b.emit('qel://closed', ['dessa', 'corra']);
    expect(viewport().firstElementChild).toBeEmptyDOMElement();
  });
});

describe('online and offline', () => {
  it('greets the return of the network and retries an app that had not loaded', async () => {
    const b = await mount(NO_START);
    await b.emit('qel://active', { key: 'belvi' });

    act(() => {
      window.dispatchEvent(new Event('online'));
    });
    expect(toast()).toBeNull(); // it never went away

    act(() => {
      window.dispatchEvent(new Event('offline'));
    });
    act(() => {
      window.dispatchEvent(new Event('online'));
    });
    await settle();
    expect(toast()).toHaveTextContent("You're back online");
    expect(b.args('reload_active')).toHaveLength(1);

    await b.emit('qel://loaded', { key: 'belvi', url: 'https://belvi.example.org/' });
    act(() => {
      window.dispatchEvent(new Event('offline'));
    });
    act(() => {
      window.dispatchEvent(new Event('online'));
    });
    await settle();
    expect(toast()).toHaveTextContent("You're back online");
    expect(b.args('reload_active')).toHaveLength(1);
  });
});

describe('qel://menu', () => {
  it.each([
    ['reload', 'reload_active'],
    ['print', 'print_active'],
  ])('%s sends %s', async (action, cmd) => {
    const b = await mount(NO_START);
    await b.emit('qel://menu', action);
    expect(b.args(cmd)).toHaveLength(1);
  });

  it('switches focus mode, which the panel, settings and sign-out actions leave', async () => {
    const b = await mount(NO_START);
    const focusBar = () => document.querySelector('.titlebar.focus');

    await b.emit('qel://menu', 'focus');
    expect(focusBar()).not.toBeNull();
    await b.emit('qel://menu', 'focus');
    expect(focusBar()).toBeNull();

    for (const action of ['settings', 'signout']) {
      await b.emit('qel://menu', 'focus');
      await b.emit('qel://menu', action);
      expect(focusBar()).toBeNull();
      expect(screen.getByTestId('settings-page')).toBeInTheDocument();
    }
  });

  it('applies theme choices and flips, telling the window with the user flag', async () => {
    const b = await mount({ ...NO_START, settings: { theme: 'dark' } });
    // At mount from the defaults (system light here), then from the loaded settings.
    expect(b.themes()).toEqual([
      ['light', false],
      ['dark', false],
    ]);
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');

    await b.emit('qel://menu', 'theme:system');
    expect(last(b.themes())).toEqual(['light', true]);
    expect(b.saves('theme')).toEqual(['system']);
    expect(screen.queryByTestId('settings-page')).toBeNull();

    await b.emit('qel://menu', 'theme');
    expect(last(b.themes())).toEqual(['dark', true]);
    expect(b.saves('theme')).toEqual(['system', 'dark']);

    const before = b.calls.length;
    await b.emit('qel://menu', 'no-such-action');
    expect(b.calls.length).toBe(before);

    // A choice that keeps the theme sends nothing, but the next change goes out as the user's.
    await b.emit('qel://menu', 'theme:dark');
    expect(b.themes()).toHaveLength(4);
    await b.emit('qel://app-theme', 'light');
    expect(last(b.themes())).toEqual(['light', true]);
    expect(last(b.saves('theme'))).toBe('alvik');

    await b.emit('qel://app-theme', 'dark');
    expect(last(b.themes())).toEqual(['dark', false]);
    await b.emit('qel://menu', 'settings');
    expect(screen.getByTestId('settings-page')).toHaveAttribute('data-preference', 'alvik');
  });

  it("tells the person when a theme they chose from the title bar's menu could not be saved", async () => {
    const FULL = 'cannot write store file settings.json: No space left on device';
    let full = true;
    const b = await mount({
      replies: {
        ...NO_START.replies,
        'plugin:store|set': ({ key }) => {
          if (full && key === 'theme') throw FULL;
          return null;
        },
      },
    });
    for (const action of ['theme:dark', 'theme']) {
      full = true;
      await b.emit('qel://menu', action);
      expect(toast()).toHaveTextContent("Couldn't save this change: " + FULL);
      // The choice holds for now all the same.
      expect(document.documentElement.getAttribute('data-theme')).toBe(action === 'theme' ? 'light' : 'dark');
      fireEvent.click(within(toast()!).getByRole('button', { name: 'Dismiss' }));
      expect(toast()).toBeNull();
    }
    full = false;
    await b.emit('qel://menu', 'theme:dark');
    expect(toast()).toBeNull();
  });

  // The native side hands the stored settings over before the page runs: the window is told
  // the stored theme first, never the defaults' light for a moment.
  it.each([
    [{ theme: 'dark' }, 'dark'],
    [{ theme: 'alvik', alvikTheme: 'dark' }, 'dark'],
    [{ theme: 'light', alvikTheme: 'dark' }, 'light'],
  ])('starts in the stored theme %j handed over', async (stored, expected) => {
    window.__qelStoredTheme = stored;
    try {
      const b = await mount({ ...NO_START, settings: stored });
      expect(b.themes()).toEqual([[expected, false]]);
      expect(document.documentElement.getAttribute('data-theme')).toBe(expected);
      await b.emit('qel://menu', 'settings');
      expect(screen.getByTestId('settings-page')).toHaveAttribute('data-preference', stored.theme);
    } finally {
      delete window.__qelStoredTheme;
    }
  });

  it('follows a system scheme change while the preference is "system"', async () => {
    const listeners = new Set<(e: MediaQueryListEvent) => void>();
    let dark = false;
    const mql = {
      get matches() {
        return dark;
      },
      media: '(prefers-color-scheme: dark)',
      addEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.add(l),
      removeEventListener: (_: string, l: (e: MediaQueryListEvent) => void) => listeners.delete(l),
    };
    window.matchMedia = vi.fn(() => mql as unknown as MediaQueryList);
    try {
      const b = await mount({ ...NO_START, settings: { theme: 'system' } });
      expect(b.themes()).toEqual([['light', false]]);
      await b.emit('qel://menu', 'theme:system'); // same theme: nothing sent, flag stays up
      expect(b.themes()).toHaveLength(1);

      dark = true;
      act(() => listeners.forEach((l) => l({ matches: true } as MediaQueryListEvent)));
      await settle();
      expect(last(b.themes())).toEqual(['dark', true]);
    } finally {
      delete (window as { matchMedia?: unknown }).matchMedia;
    }
  });
});

describe('toasts', () => {
  const notice = { id: 4, app: 'belvi', title: 'New grade', body: 'Maths', at: 1, read: false };

  it('keeps a hidden toast timing out, and beside the panel draws only downloads', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    const b = await mount(NO_START);

    await b.emit('qel://notice', notice);
    expect(toast()).toHaveTextContent('New grade');
    await b.emit('qel://menu', 'notices');
    expect(toast()).toBeNull();
    await advance(4_000);
    await b.emit('qel://menu', 'notices');
    expect(toast()).toHaveTextContent('New grade');
    await advance(2_000);
    expect(toast()).toBeNull();

    await b.emit('qel://menu', 'notices');
    await b.emit('qel://download', { success: true, path: 'C:\\Users\\me\\Downloads\\report.pdf' });
    expect(toast()).toHaveTextContent('Downloaded report.pdf');
    await advance(6_999);
    expect(toast()).not.toBeNull();
    await advance(1);
    expect(toast()).toBeNull();
  });

  it('stops a toast\'s time while it is held and runs the rest afterwards', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    const b = await mount(NO_START);
    await b.emit('qel://notice', notice);
    await advance(4_000);
    fireEvent.mouseEnter(toast()!);
    await advance(60_000);
    expect(toast()).toHaveTextContent('New grade');
    // A new toast under the resting pointer waits too.
    await b.emit('qel://toast', 'Link copied');
    await advance(60_000);
    expect(toast()).toHaveTextContent('Link copied');
    fireEvent.mouseLeave(toast()!);
    await advance(6_999);
    expect(toast()).not.toBeNull();
    await advance(1);
    expect(toast()).toBeNull();

    // Held after 4 s of its 6: 2 s are left once let go.
    await b.emit('qel://notice', notice);
    await advance(4_000);
    fireEvent.mouseEnter(toast()!);
    await advance(10_000);
    fireEvent.mouseLeave(toast()!);
    await advance(1_999);
    expect(toast()).not.toBeNull();
    await advance(1);
    expect(toast()).toBeNull();
  });

  it('lets a new toast replace the old one with a fresh timer', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    const b = await mount(NO_START);
    await b.emit('qel://toast', 'Link copied');
    await advance(5_000);
    await b.emit('qel://toast', 'Copied again');
    await advance(5_000);
    expect(toast()).toHaveTextContent('Copied again');
    await advance(2_000);
    expect(toast()).toBeNull();
  });

  it('hides toasts in focus mode', async () => {
    const b = await mount(NO_START);
    await b.emit('qel://menu', 'focus');
    await b.emit('qel://toast', 'Link copied');
    expect(toast()).toBeNull();
    await b.emit('qel://menu', 'focus');
    expect(toast()).toHaveTextContent('Link copied');
    fireEvent.click(within(toast()!).getByRole('button', { name: 'Dismiss' }));
    expect(toast()).toBeNull();
  });

  it.each<[string, unknown, string | null]>([
    ['a download with a path', { success: true, path: '/home/me/Downloads/notes.txt' }, 'Downloaded notes.txt'],
    ['a download without a path', { success: true, path: null }, 'Downloaded a file'],
    ['a failed download', { success: false, path: null }, 'Download failed'],
  ])('words %s', async (_name, payload, text) => {
    const b = await mount(NO_START);
    await b.emit('qel://download', payload);
    expect(toast()).toHaveTextContent(text!);
  });

  it('announces an update only when asked to', async () => {
    const b = await mount(NO_START);
    const info = { version: '2.0.0', current: '1.4.0', notes: '', date: '' };
    await b.emit('qel://update', { info, announce: false });
    expect(toast()).toBeNull();
    await b.emit('qel://update', { info, announce: true });
    expect(toast()).toHaveTextContent('update 2.0.0');
  });
});

describe('recent pages and the settings page', () => {
  it('records each title with the page it names, in the order the engine reports them', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(5_000);
    const b = await mount({ ...NO_START, settings: { recent: [{ key: 'corra', path: '/x', title: 'X', at: 1 }] } });

    // No page to go with it, or an empty title: nothing kept.
    await b.emit('qel://title', { key: 'belvi', title: 'No page yet' });
    await b.emit('qel://loaded', { key: 'belvi', url: 'https://belvi.example.org/' });
    await b.emit('qel://loading', { key: 'belvi', url: 'https://belvi.example.org/course/7?tab=2#top' });
    await b.emit('qel://title', { key: 'belvi', url: 'https://belvi.example.org/course/7?tab=2#top', title: '' });
    expect(b.saves('recent')).toEqual([]);

    // The engine names the new page before its load finishes: the title goes
    // with that page, not with the one loaded before it.
    await b.emit('qel://title', { key: 'belvi', url: 'https://belvi.example.org/course/7?tab=2#top', title: 'Course 7' });
    await b.emit('qel://loaded', { key: 'belvi', url: 'https://belvi.example.org/course/7?tab=2#top' });
    expect(b.saves('recent')).toEqual([
      [
        { key: 'belvi', path: '/course/7?tab=2', title: 'Course 7', at: 5_000 },
        { key: 'corra', path: '/x', title: 'X', at: 1 },
      ],
    ]);
  });

  it('keeps the stored pages when titles arrive before the start has read them', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(7_000);
    let answer: (info: ShellInfo) => void = () => {};
    const stored = [{ key: 'corra', path: '/x', title: 'X', at: 1 }];
    const b = await mount({
      ...NO_START,
      settings: { recent: stored },
      replies: { shell_info: () => new Promise<ShellInfo>((resolve) => (answer = resolve)) },
    });
    // Alvik is made without waiting for the UI: its titles come while the start still waits.
    await b.emit('qel://title', { key: 'alvik', url: 'https://alvik.example.org/feed', title: 'Feed' });
    await b.emit('qel://title', { key: 'belvi', url: 'https://belvi.example.org/c/1', title: 'Course 1' });
    // The engine's stand-in title before the page names itself is no title.
    await b.emit('qel://title', { key: 'alvik', url: 'https://alvik.example.org/home', title: 'https://alvik.example.org/home' });
    await b.emit('qel://title', { key: 'alvik', url: 'https://alvik.example.org/home', title: 'alvik.example.org/home' });
    // Nor is the name of the engine's page for a load that failed: the host alone.
    await b.emit('qel://title', { key: 'alvik', url: 'https://alvik.example.org/report', title: 'alvik.example.org' });
    expect(b.saves('recent')).toEqual([]);

    await act(async () => answer(INFO));
    await settle();
    const feed = { key: 'alvik', path: '/feed', title: 'Feed', at: 7_000 };
    const course = { key: 'belvi', path: '/c/1', title: 'Course 1', at: 7_000 };
    expect(b.saves('recent')).toEqual([[course, feed, ...stored]]);

    // Later pages go on from that list.
    await b.emit('qel://title', { key: 'dessa', url: 'https://dessa.example.org/m/2', title: 'Meeting' });
    expect(last(b.saves('recent'))).toEqual([{ key: 'dessa', path: '/m/2', title: 'Meeting', at: 7_000 }, course, feed, ...stored]);
  });

  // A full sign-out or reset, a sign-out in an app (Alvik signed out: every app is), and any sign-out as it starts.
  it.each<[string, null | boolean | string]>([
    ['qel://signed-out', null],
    ['qel://auth', false],
    ['qel://signout', 'start'],
  ])('forgets the pages visited on %s %s: the next title starts a new list', async (event, payload) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(4_000);
    const anna = { key: 'belvi', path: '/pupil-anna-report', title: 'Marks of Anna Example', at: 1 };
    const b = await mount({ ...NO_START, settings: { recent: [anna] } });
    await b.emit('qel://title', { key: 'corra', url: 'https://corra.example.org/anna/week', title: 'Week of Anna' });
    expect(last(b.saves('recent'))).toHaveLength(2);

    await b.emit(event, payload);
    // Written behind the old list's saves, which may still be on their way to the native side.
    expect(last(b.saves('recent'))).toEqual([]);
    await b.emit('qel://title', { key: 'dessa', url: 'https://dessa.example.org/m/2', title: 'Meeting' });
    expect(last(b.saves('recent'))).toEqual([{ key: 'dessa', path: '/m/2', title: 'Meeting', at: 4_000 }]);
  });

  it('a sign-out before the stored pages are read keeps them out', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(5_000);
    let answer: (info: ShellInfo) => void = () => {};
    const anna = { key: 'belvi', path: '/pupil-anna-report', title: 'Marks of Anna Example', at: 1 };
    const b = await mount({
      ...NO_START,
      settings: { recent: [anna] },
      replies: { ...NO_START.replies, shell_info: () => new Promise<ShellInfo>((resolve) => (answer = resolve)) },
    });
    await b.emit('qel://title', { key: 'corra', url: 'https://corra.example.org/anna/week', title: 'Week of Anna' });
    await b.emit('qel://signed-out', null);
    await act(async () => answer(INFO));
    await settle();
    await b.emit('qel://title', { key: 'dessa', url: 'https://dessa.example.org/m/2', title: 'Meeting' });
    expect(last(b.saves('recent'))).toEqual([{ key: 'dessa', path: '/m/2', title: 'Meeting', at: 5_000 }]);
    expect(b.saves('recent').flat()).not.toContainEqual(anna);
  });

  it('keeps the stored pages under the new ones when the start failed', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(9_000);
    const stored = [{ key: 'corra', path: '/x', title: 'X', at: 1 }];
    const b = await mount({ ...NO_START, settings: { recent: stored }, replies: { shell_info: failing('shell_info') } });
    await b.emit('qel://title', { key: 'belvi', url: 'https://belvi.example.org/c/1', title: 'Course 1' });
    await settle();
    expect(last(b.saves('recent'))).toEqual([{ key: 'belvi', path: '/c/1', title: 'Course 1', at: 9_000 }, ...stored]);
  });

  it.each<[string | null, string]>([
    ['belvi', 'Belvi quiz or meeting'],
    ['zeta', 'app quiz or meeting'],
    [null, ''],
  ])('tells the settings page about a focus session in %s', async (key, text) => {
    const b = await mount(NO_START);
    await b.emit('qel://focus-session', key);
    await b.emit('qel://menu', 'settings');
    expect(screen.getByTestId('settings-page')).toHaveAttribute('data-busy-in', text);
  });
});

describe('subscriptions and the strip across changes', () => {
  it('keeps its event subscriptions when the account theme changes, so no event falls in a gap', async () => {
    const b = await mount({ settings: { alvikTheme: 'dark' } });
    await b.emit('qel://app-theme', 'light');
    expect(b.unlistened).toEqual([]);
    await b.emit('qel://loaded', { key: 'alvik', url: 'https://alvik.velkaro.com/home' });
    expect(inViewport().queryByText('Opening…')).toBeNull();
  });

  it('does not offer "Turn on" again after focus mode while the first answer is pending', async () => {
    const b = await mount({ replies: { os_permission_request: () => new Promise(() => {}) } });
    fireEvent.click(screen.getByRole('button', { name: 'Turn on' }));
    expect(b.args('os_permission_request')).toHaveLength(1);
    await b.emit('qel://menu', 'focus');
    expect(screen.queryByRole('region', { name: 'Turn on notifications' })).toBeNull();
    await b.emit('qel://menu', 'focus');
    expect(screen.getByRole('button', { name: 'Turn on' })).toBeDisabled();
  });
});
