import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetSettingsStore } from '../settings';
import { STORE_RID, deferred, installFakeBridge, type Reply } from '../testing/fakeBridge';
import type { AppInfo, ShellInfo, ThemePreference, UpdateState } from '../types';
import {
  BANNER_FAILURE_PREFIX,
  PERMISSION_TEXTS,
  SETTINGS_FAILURE_PREFIX,
  SettingsPage,
  TEST_FAILURE_PREFIX,
  THEME_CHOICES,
  permissionText,
  tomorrowAt8,
} from './SettingsPage';

// A settings store in memory, commands answered by the handlers a test gives, everything
// else rejected as the native side does for unknown commands.
const installBridge = (stored: Record<string, unknown> = {}, handlers: Record<string, Reply> = {}) =>
  installFakeBridge({ settings: stored, replies: handlers });

function app(key: string, name: string): AppInfo {
  return {
    key,
    name,
    description: '',
    origin: `https://${key}.qel.example`,
    base: '/',
    startPath: '/',
    color: '#336699',
    sso: null,
    destinations: [],
  };
}

const APPS = [app('alvik', 'Alvik'), app('belvi', 'Belvi'), app('corra', 'Corra'), app('dessa', 'Dessa')];

function shellInfo(over: Partial<ShellInfo> = {}): ShellInfo {
  return { version: '1.4.0', env: 'production', os: 'windows', webview: 'Chromium 102', apps: APPS, updater: true, ...over };
}

const UPDATE = { version: '1.5.0', current: '1.4.0', notes: 'Faster start-up.', date: '2024-05-01' };

interface HarnessProps {
  info?: Partial<ShellInfo>;
  preference?: ThemePreference;
  chooseTheme?: (p: ThemePreference) => void;
  update?: UpdateState;
  updatePercent?: number | null;
  busyIn?: string | null;
}

// Holds the update state the way the page's owner does.
function Harness({ info, preference = 'alvik', chooseTheme = () => {}, update, updatePercent = null, busyIn = null }: HarnessProps) {
  const [state, setState] = useState<UpdateState>(update ?? { kind: 'idle' });
  return (
    <SettingsPage
      info={shellInfo(info)}
      preference={preference}
      chooseTheme={chooseTheme}
      update={state}
      setUpdate={setState}
      updatePercent={updatePercent}
      busyIn={busyIn}
    />
  );
}

async function renderPage(props: HarnessProps = {}) {
  const view = render(<Harness {...props} />);
  // The fake bridge answers at once, so one macrotask lets the settings and permission land.
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
  return view;
}

const switchNamed = (name: string) => screen.getByRole('switch', { name });

beforeEach(() => {
  resetSettingsStore();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('tomorrowAt8', () => {
  it.each([
    ['late evening', new Date(2024, 2, 14, 23, 30), new Date(2024, 2, 15, 8, 0)],
    ['just after midnight: the next day, not the same morning', new Date(2024, 2, 14, 0, 30), new Date(2024, 2, 15, 8, 0)],
    ['the last day of the year', new Date(2024, 11, 31, 12, 0), new Date(2025, 0, 1, 8, 0)],
    ['the last day of February in a leap year', new Date(2024, 1, 28, 9, 15), new Date(2024, 1, 29, 8, 0)],
  ])('%s', (_name, now, expected) => {
    expect(tomorrowAt8(now)).toBe(expected.getTime());
  });

  it('is eight and a half hours after 23:30', () => {
    const now = new Date(2024, 2, 14, 23, 30);
    expect(tomorrowAt8(now) - now.getTime()).toBe(8.5 * 3_600_000);
  });
});

describe('first start', () => {
  it('shows the seven sections in order with every switch on, "The app I used last" and the account theme', async () => {
    installBridge();
    await renderPage();
    expect(screen.getAllByRole('heading', { level: 2 }).map((h) => h.textContent)).toEqual([
      'Appearance',
      'Notifications',
      'General',
      'Account',
      'Updates',
      'Troubleshooting',
      'About',
    ]);
    const switches = screen.getAllByRole('switch');
    expect(switches).toHaveLength(6);
    for (const s of switches) expect(s).toHaveAttribute('aria-checked', 'true');
    const select = screen.getByRole('combobox', { name: 'Start with' }) as HTMLSelectElement;
    expect(select.value).toBe('last');
    expect(select.selectedOptions[0].textContent).toBe('The app I used last');
    expect([...select.options].map((o) => o.textContent)).toEqual(['The app I used last', 'Alvik', 'Belvi', 'Corra', 'Dessa']);
    expect(screen.getByRole('radio', { name: 'My QEL account' })).toHaveAttribute('aria-checked', 'true');
    expect(screen.getByRole('radio', { name: 'Dark' })).toHaveAttribute('aria-checked', 'false');
  });
});

describe('appearance', () => {
  it('lists the theme choices; a click chooses, arrow keys only move the focus', async () => {
    installBridge();
    const chooseTheme = vi.fn();
    await renderPage({ preference: 'light', chooseTheme });
    const group = screen.getByRole('radiogroup', { name: 'Theme' });
    expect(within(group).getAllByRole('radio').map((r) => r.textContent)).toEqual(THEME_CHOICES.map((c) => c.label));
    expect(THEME_CHOICES.map((c) => c.id)).toEqual(['alvik', 'light', 'dark', 'system']);

    fireEvent.click(screen.getByRole('radio', { name: 'This computer' }));
    expect(chooseTheme).toHaveBeenLastCalledWith('system');

    chooseTheme.mockClear();
    const light = screen.getByRole('radio', { name: 'Light' });
    expect(light).toHaveAttribute('tabindex', '0');
    fireEvent.keyDown(light, { key: 'ArrowRight' });
    expect(screen.getByRole('radio', { name: 'Dark' })).toHaveFocus();
    fireEvent.keyDown(screen.getByRole('radio', { name: 'Dark' }), { key: 'ArrowRight' });
    expect(screen.getByRole('radio', { name: 'This computer' })).toHaveFocus();
    fireEvent.keyDown(light, { key: 'ArrowLeft' });
    expect(screen.getByRole('radio', { name: 'My QEL account' })).toHaveFocus();
    fireEvent.keyDown(light, { key: 'End' });
    expect(screen.getByRole('radio', { name: 'This computer' })).toHaveFocus();
    expect(chooseTheme).not.toHaveBeenCalled();
    // The selection and the group's tab stop stay where they were until a choice is made.
    expect(light).toHaveAttribute('aria-checked', 'true');
    expect(light).toHaveAttribute('tabindex', '0');
  });
});

describe('notifications', () => {
  it('mutes and unmutes apps through mutedApps, appending at the end', async () => {
    const bridge = installBridge({ mutedApps: ['corra'] });
    await renderPage();
    expect(switchNamed('Corra notifications')).toHaveAttribute('aria-checked', 'false');

    fireEvent.click(switchNamed('Dessa notifications'));
    expect(switchNamed('Dessa notifications')).toHaveAttribute('aria-checked', 'false');
    fireEvent.click(switchNamed('Corra notifications'));
    expect(switchNamed('Corra notifications')).toHaveAttribute('aria-checked', 'true');

    await waitFor(() =>
      expect(bridge.storeSets()).toEqual([
        ['mutedApps', ['corra', 'dessa']],
        ['mutedApps', ['dessa']],
      ]),
    );
    expect(bridge.sent('plugin:store|set')[0]).toEqual({ rid: STORE_RID, key: 'mutedApps', value: ['corra', 'dessa'] });
  });

  it('reads only the texts of a hand-edited list, as the tab menu and the notices do', async () => {
    const bridge = installBridge({ mutedApps: ['belvi', 5, null, { key: 'corra' }] });
    await renderPage();
    expect(switchNamed('Belvi notifications')).toHaveAttribute('aria-checked', 'false');
    expect(switchNamed('Corra notifications')).toHaveAttribute('aria-checked', 'true');
    // What shows muted is unmuted by the switch.
    fireEvent.click(switchNamed('Belvi notifications'));
    expect(switchNamed('Belvi notifications')).toHaveAttribute('aria-checked', 'true');
    await waitFor(() => expect(bridge.storeSets()).toEqual([['mutedApps', []]]));
  });

  it('ignores a mute switch until the stored list is known, so other muted apps are kept', async () => {
    const load = deferred<unknown>();
    const bridge = installBridge({ mutedApps: ['corra'] }, { 'plugin:store|load': () => load.promise });
    render(<Harness />);
    fireEvent.click(switchNamed('Dessa notifications'));
    load.resolve(STORE_RID);
    await waitFor(() => expect(switchNamed('Corra notifications')).toHaveAttribute('aria-checked', 'false'));
    expect(switchNamed('Dessa notifications')).toHaveAttribute('aria-checked', 'true');
    expect(bridge.storeSets()).toEqual([]);
  });

  it('reloads the settings on qel://settings-changed and stops listening when left', async () => {
    const bridge = installBridge();
    const view = await renderPage();
    expect(switchNamed('Belvi notifications')).toHaveAttribute('aria-checked', 'true');

    // The tab menu muted Belvi behind the page's back.
    bridge.store.mutedApps = ['belvi'];
    act(() => bridge.emit('qel://settings-changed', null));
    await waitFor(() => expect(switchNamed('Belvi notifications')).toHaveAttribute('aria-checked', 'false'));

    view.unmount();
    await waitFor(() => expect(bridge.listening('qel://settings-changed')).toBe(0));
  });

  it.each([
    ['windows', 'windows', 'tray'],
    ['macos', 'mac', 'menu bar'],
    ['linux', 'other', 'tray'],
  ] as const)('on %s words the unknown permission and the close behaviour for that system', async (os, family, place) => {
    installBridge();
    await renderPage({ info: { os } });
    expect(screen.getByText(PERMISSION_TEXTS.unknown[family])).toBeInTheDocument();
    expect(screen.getByText(`Notifications keep arriving. Quit from the ${place} icon.`)).toBeInTheDocument();
  });

  const NO_TRAY =
    'Notifications keep arriving. This desktop shows no tray icon: start QEL again to bring its window back, ' +
    'and quit from the More menu.';
  const TRAY = 'Notifications keep arriving. Quit from the tray icon.';
  it.each([
    ['no tray at the start, none now', false, false, NO_TRAY],
    ['no tray at the start, one now', false, true, TRAY],
    ['a tray at the start, gone now', true, false, NO_TRAY],
  ] as const)('without a tray host says how to get the window back and quit: %s', async (_, atStart, now, text) => {
    installBridge({}, { shell_info: () => shellInfo({ os: 'linux', tray: now }) });
    await renderPage({ info: { os: 'linux', tray: atStart } });
    await waitFor(() => expect(screen.getByText(text)).toBeInTheDocument());
  });

  it('has the permission texts for each state', () => {
    expect(permissionText('granted', 'windows')).toBe('Allowed. QEL can show banners on this computer.');
    expect(permissionText('denied', 'mac')).toBe(
      'Blocked by this computer. Turn notifications on for QEL in System Settings.',
    );
    expect(permissionText('prompt', 'other')).toBe('Not set up yet.');
    expect(permissionText('unknown', 'windows')).toBe(
      'On, unless turned off in Windows Settings → System → Notifications.',
    );
    expect(permissionText('unknown', 'mac')).toBe('Run the installed app to manage this here.');
    expect(permissionText('unknown', 'other')).toBe("On, unless turned off in your desktop's notification settings.");
  });

  it('offers "Allow" only while the permission is not set up, and takes the answer', async () => {
    let answer: () => unknown = () => 'granted';
    const bridge = installBridge({}, { os_permission: () => 'prompt', os_permission_request: () => answer() });
    await renderPage();
    await screen.findByText('Not set up yet.');

    answer = () => {
      throw 'no prompt available';
    };
    fireEvent.click(screen.getByRole('button', { name: 'Allow' }));
    await waitFor(() => expect(bridge.sent('os_permission_request')).toHaveLength(1));
    expect(screen.getByText('Not set up yet.')).toBeInTheDocument();

    answer = () => 'granted';
    fireEvent.click(screen.getByRole('button', { name: 'Allow' }));
    await screen.findByText('Allowed. QEL can show banners on this computer.');
    expect(screen.queryByRole('button', { name: 'Allow' })).toBeNull();
  });

  it('says why a test banner or the notification settings failed, instead of claiming banners are on', async () => {
    let banner: () => unknown = () => {
      throw 'no notification service is running on this desktop';
    };
    installBridge(
      {},
      {
        os_test_banner: () => banner(),
        os_open_settings: () => {
          throw 'no notification settings are known for this desktop';
        },
      },
    );
    await renderPage({ info: { os: 'linux' } });
    const status = screen.getByText(PERMISSION_TEXTS.unknown.other);
    fireEvent.click(screen.getByRole('button', { name: 'Send a test' }));
    await screen.findByText(TEST_FAILURE_PREFIX + 'no notification service is running on this desktop');
    expect(status).toHaveTextContent(BANNER_FAILURE_PREFIX + 'no notification service is running on this desktop');
    expect(screen.queryByText(PERMISSION_TEXTS.unknown.other)).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'System settings' }));
    await screen.findByText(SETTINGS_FAILURE_PREFIX + 'no notification settings are known for this desktop');

    // A banner that does reach the desktop takes the failure back.
    banner = () => null;
    fireEvent.click(screen.getByRole('button', { name: 'Send a test' }));
    await waitFor(() => expect(status).toHaveTextContent(PERMISSION_TEXTS.unknown.other));
    expect(screen.queryByText(TEST_FAILURE_PREFIX, { exact: false })).toBeNull();
  });

  it.each([
    ['no notification service', 'no notification service is running on this desktop', BANNER_FAILURE_PREFIX + 'no notification service is running on this desktop'],
    ['a notification service', null, PERMISSION_TEXTS.unknown.other],
    ['an answer the page cannot read', 42, PERMISSION_TEXTS.unknown.other],
  ] as const)('says from the start, and again when reopened, whether banners can show: %s', async (_, answer, text) => {
    const bridge = installBridge({}, { os_notification_service: () => answer });
    const first = await renderPage({ info: { os: 'linux' } });
    await waitFor(() => expect(screen.getByText(text)).toBeInTheDocument());
    // Nothing was sent, so no test failed.
    expect(screen.queryByText(TEST_FAILURE_PREFIX, { exact: false })).toBeNull();
    first.unmount();
    await renderPage({ info: { os: 'linux' } });
    await waitFor(() => expect(screen.getByText(text)).toBeInTheDocument());
    expect(bridge.sent('os_notification_service')).toHaveLength(2);
  });

  it('takes back "Not working" once a test banner reaches the desktop', async () => {
    installBridge(
      {},
      {
        os_notification_service: () => 'no notification service is running on this desktop',
        os_test_banner: () => null,
      },
    );
    await renderPage({ info: { os: 'linux' } });
    const status = await screen.findByText(BANNER_FAILURE_PREFIX + 'no notification service is running on this desktop');
    fireEvent.click(screen.getByRole('button', { name: 'Send a test' }));
    await waitFor(() => expect(status).toHaveTextContent(PERMISSION_TEXTS.unknown.other));
  });

  it('keeps "unknown" when the permission cannot be read, and sends the setting and test commands', async () => {
    const bridge = installBridge();
    await renderPage({ info: { os: 'windows' } });
    expect(screen.getByText(PERMISSION_TEXTS.unknown.windows)).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Allow' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'System settings' }));
    fireEvent.click(screen.getByRole('button', { name: 'Send a test' }));
    await waitFor(() => {
      expect(bridge.sent('os_open_settings')).toHaveLength(1);
      expect(bridge.sent('os_test_banner')).toHaveLength(1);
    });
  });
});

describe('do not disturb', () => {
  const NOW = new Date(2024, 2, 14, 23, 30);

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(NOW);
  });

  it('shows the pill with the end time while on, and "Turn off" ends it', async () => {
    const until = NOW.getTime() + 2 * 3_600_000;
    const bridge = installBridge({ dndUntil: until });
    await renderPage();
    const end = new Date(until).toLocaleString(undefined, { weekday: 'short', hour: '2-digit', minute: '2-digit' });
    expect(screen.getByText(`Do Not Disturb until ${end}`)).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: '1 hour' })).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Turn off' }));
    expect(screen.getByText('Do Not Disturb:')).toBeInTheDocument();
    await waitFor(() => expect(bridge.storeSets()).toEqual([['dndUntil', 0]]));
  });

  it.each([
    ['a period in the past', NOW.getTime() - 1],
    ['zero', 0],
    ['a text', 'tomorrow'],
  ])('offers the buttons when dndUntil is %s', async (_name, value) => {
    installBridge({ dndUntil: value });
    await renderPage();
    expect(screen.getByText('Do Not Disturb:')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Turn off' })).toBeNull();
  });

  it.each([
    ['1 hour', NOW.getTime() + 3_600_000],
    ['Until tomorrow 08:00', new Date(2024, 2, 15, 8, 0).getTime()],
  ])('"%s" sets the end time', async (label, expected) => {
    const bridge = installBridge();
    await renderPage();
    fireEvent.click(screen.getByRole('button', { name: label }));
    expect(screen.getByRole('button', { name: 'Turn off' })).toBeInTheDocument();
    await waitFor(() => expect(bridge.storeSets()).toEqual([['dndUntil', expected]]));
  });
});

describe('general', () => {
  it('writes the switches as true or false and the start app', async () => {
    const bridge = installBridge({ keepRunning: false });
    await renderPage();
    const background = switchNamed('Sign in to every app in the background');
    const keep = switchNamed('Keep QEL running when its window is closed');
    expect(keep).toHaveAttribute('aria-checked', 'false');

    fireEvent.click(background);
    fireEvent.click(keep);
    fireEvent.change(screen.getByRole('combobox', { name: 'Start with' }), { target: { value: 'corra' } });

    expect(background).toHaveAttribute('aria-checked', 'false');
    expect(keep).toHaveAttribute('aria-checked', 'true');
    expect((screen.getByRole('combobox', { name: 'Start with' }) as HTMLSelectElement).value).toBe('corra');
    await waitFor(() =>
      expect(bridge.storeSets()).toEqual([
        ['backgroundSignIn', false],
        ['keepRunning', true],
        ['startApp', 'corra'],
      ]),
    );
  });
});

describe('a change the disk did not take', () => {
  it('is shown in the section where it was made, until a later change is saved', async () => {
    const FULL = 'cannot write store file settings.json: No space left on device; changes are not being saved';
    let full = true;
    const stored: Record<string, unknown> = {};
    installBridge({}, {
      'plugin:store|set': ({ key, value }) => {
        if (full) throw FULL;
        stored[key as string] = value;
        return null;
      },
    });
    await renderPage();
    const general = screen.getByRole('region', { name: 'General' });
    const notifications = screen.getByRole('region', { name: 'Notifications' });

    fireEvent.click(switchNamed('Keep QEL running when its window is closed'));
    const alert = await within(general).findByRole('alert');
    expect(alert).toHaveTextContent("Couldn't save this change: " + FULL);
    expect(within(notifications).queryByRole('alert')).toBeNull();

    full = false;
    fireEvent.click(switchNamed('Keep QEL running when its window is closed'));
    await waitFor(() => expect(within(general).queryByRole('alert')).toBeNull());
    expect(stored).toEqual({ keepRunning: true });

    full = true;
    fireEvent.click(switchNamed('Dessa notifications'));
    expect(await within(notifications).findByRole('alert')).toHaveTextContent("Couldn't save this change: " + FULL);
    expect(within(general).queryByRole('alert')).toBeNull();
  });
});

describe('destructive actions', () => {
  it('keeps one confirmation at a time, and Cancel drops it', async () => {
    installBridge();
    await renderPage();
    fireEvent.click(screen.getByRole('button', { name: 'Sign out of this computer' }));
    expect(screen.getByRole('button', { name: 'Yes, sign out everywhere' })).toBeEnabled();

    fireEvent.click(screen.getByRole('button', { name: 'Reset QEL' }));
    expect(screen.queryByRole('button', { name: 'Yes, sign out everywhere' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Sign out of this computer' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Yes, reset' })).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Open Downloads folder' })).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('button', { name: 'Yes, reset' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Reset QEL' })).toBeInTheDocument();
  });

  it('opens the Downloads folder without a path', async () => {
    const bridge = installBridge({}, { show_downloads: () => null });
    await renderPage();
    fireEvent.click(screen.getByRole('button', { name: 'Open Downloads folder' }));
    await waitFor(() => expect(bridge.sent('show_downloads')).toEqual([{ path: null }]));
  });

  it.each([
    ['sign_out', 'Sign out of this computer', 'Yes, sign out everywhere', 'Signing out…', "Couldn't sign out: "],
    ['reset_profile', 'Reset QEL', 'Yes, reset', 'Yes, reset', "Couldn't reset QEL: "],
  ])('%s: busy while it runs, then the confirmation ends', async (cmd, ask, confirm, busyText, failure) => {
    let pending = deferred<unknown>();
    installBridge({}, { [cmd]: () => pending.promise });
    await renderPage();

    // Success: busy, then back to the first button with nothing to report.
    fireEvent.click(screen.getByRole('button', { name: ask }));
    fireEvent.click(screen.getByRole('button', { name: confirm }));
    expect(screen.getByRole('button', { name: busyText })).toBeDisabled();
    await act(async () => pending.resolve(null));
    expect(await screen.findByRole('button', { name: ask })).toBeEnabled();
    expect(screen.queryByRole('alert')).toBeNull();

    // Failure: busy ends the same way, and the error is shown.
    pending = deferred<unknown>();
    fireEvent.click(screen.getByRole('button', { name: ask }));
    fireEvent.click(screen.getByRole('button', { name: confirm }));
    expect(screen.getByRole('button', { name: busyText })).toBeDisabled();
    await act(async () => pending.reject('the profile folder is in use'));
    expect(await screen.findByRole('alert')).toHaveTextContent(`${failure}the profile folder is in use`);
    expect(screen.getByRole('button', { name: ask })).toBeEnabled();
    expect(screen.queryByRole('button', { name: confirm })).toBeNull();

    // Asking again clears the old failure.
    fireEvent.click(screen.getByRole('button', { name: ask }));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('updates', () => {
  it('checks and reports the latest version, an error, or an available update', async () => {
    let reply = deferred<unknown>();
    installBridge({}, { update_check: () => reply.promise });
    await renderPage();

    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    const checking = screen.getByRole('button', { name: 'Checking…' });
    expect(checking).toBeDisabled();
    expect(checking.querySelector('svg')).toHaveClass('spin');
    await act(async () => reply.resolve(null));
    expect(await screen.findByText('You have the latest version (1.4.0).')).toBeInTheDocument();

    reply = deferred<unknown>();
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    expect(screen.queryByText('You have the latest version (1.4.0).')).toBeNull();
    await act(async () => reply.reject('timed out'));
    expect(await screen.findByText("Couldn't reach the update service. Try again later.")).toBeInTheDocument();

    reply = deferred<unknown>();
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    await act(async () => reply.resolve(UPDATE));
    expect(await screen.findByRole('button', { name: 'Restart & update' })).toBeEnabled();
    expect(screen.getByText('QEL 1.5.0').tagName).toBe('STRONG');
    expect(screen.getByText('(you have 1.4.0)')).toBeInTheDocument();
    expect(screen.getByText('Faster start-up.')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Check for updates' })).toBeNull();
  });

  it('holds the install while a focus session runs', async () => {
    installBridge();
    await renderPage({ update: { kind: 'available', info: UPDATE }, busyIn: 'Belvi quiz or meeting' });
    expect(screen.getByRole('button', { name: 'Restart & update' })).toBeDisabled();
    expect(screen.getByText('Finish the Belvi quiz or meeting first: updating restarts QEL.')).toBeInTheDocument();
  });

  it('shows the download progress on a disabled button', async () => {
    installBridge();
    await renderPage({ update: { kind: 'available', info: UPDATE }, updatePercent: 42 });
    expect(screen.getByRole('button', { name: 'Downloading 42%' })).toBeDisabled();
  });

  it('shows a failed install, and a new attempt clears it', async () => {
    let fail = true;
    const bridge = installBridge(
      {},
      {
        update_install: () => {
          if (fail) throw 'signature mismatch';
          return new Promise(() => {});
        },
      },
    );
    await renderPage({ update: { kind: 'available', info: { ...UPDATE, notes: '' } } });
    fireEvent.click(screen.getByRole('button', { name: 'Restart & update' }));
    expect(await screen.findByText("Couldn't update: signature mismatch")).toBeInTheDocument();

    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Restart & update' }));
    expect(screen.queryByText(/Couldn't update/)).toBeNull();
    await waitFor(() => expect(bridge.sent('update_install')).toHaveLength(2));
  });

  it('says only that the build does not update itself when it has no updater', async () => {
    installBridge();
    await renderPage({ info: { updater: false }, update: { kind: 'available', info: UPDATE } });
    const section = screen.getByRole('region', { name: 'Updates' });
    expect(section.textContent).toBe("UpdatesThis build doesn't update itself (development or unsigned build).");
    expect(within(section).queryByRole('button')).toBeNull();
  });
});

describe('about', () => {
  it('lists the version, system, web engine and every app origin', async () => {
    installBridge();
    await renderPage({ info: { webview: '', os: 'linux' } });
    const rows = [...document.querySelectorAll('dl .settings-about-row')].map((row) => [
      row.querySelector('dt')?.textContent,
      row.querySelector('dd')?.textContent,
    ]);
    expect(rows).toEqual([
      ['QEL Desktop', '1.4.0'],
      ['System', 'linux'],
      ['Web engine', 'unknown'],
      ['Alvik', 'https://alvik.qel.example'],
      ['Belvi', 'https://belvi.qel.example'],
      ['Corra', 'https://corra.qel.example'],
      ['Dessa', 'https://dessa.qel.example'],
    ]);
  });
});
