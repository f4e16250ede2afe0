import { beforeEach, describe, expect, it } from 'vitest';
import type { WebviewApi } from './bridge';
import { SETTINGS_DEFAULTS, loadSettings, resetSettingsStore, saveSetting, settingsStore } from './settings';

type Reply = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

// A store as the native side keeps it: `file` holds what "settings.json" has; a missing key
// answers [null, false].
function installStore(file: Record<string, unknown> = {}, override?: Reply) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const api: WebviewApi = {
    invoke(cmd, args) {
      const a = (args ?? {}) as Record<string, unknown>;
      calls.push([cmd, a]);
      if (override) return override(cmd, a);
      return answer(file, cmd, a);
    },
    listen: async () => 1,
    unlisten: async () => {},
  };
  window.__webview__ = api;
  return calls;
}

async function answer(file: Record<string, unknown>, cmd: string, a: Record<string, unknown>): Promise<unknown> {
  if (cmd === 'plugin:store|load') return 5;
  const key = a.key as string;
  if (cmd === 'plugin:store|get') return key in file ? [file[key], true] : [null, false];
  if (cmd === 'plugin:store|set') {
    file[key] = a.value;
    return null;
  }
  throw `Command ${cmd} not found`;
}

const flush = () => new Promise((r) => setTimeout(r, 0));

const READ_ORDER = [
  'startApp',
  'backgroundSignIn',
  'keepRunning',
  'mutedApps',
  'dndUntil',
  'theme',
  'onboarded',
  'recent',
  'lastApp',
  'alvikTheme',
];

const DEFAULTS = {
  startApp: 'last',
  backgroundSignIn: true,
  keepRunning: true,
  mutedApps: [],
  dndUntil: 0,
  theme: 'alvik',
  onboarded: false,
  recent: [],
};

beforeEach(() => {
  resetSettingsStore();
});

describe('SETTINGS_DEFAULTS', () => {
  it('holds the eight keys with their defaults', () => {
    expect(SETTINGS_DEFAULTS).toEqual(DEFAULTS);
  });
});

describe('settingsStore', () => {
  it('opens "settings.json" once for the page and shares the one promise', async () => {
    const calls = installStore({ theme: 'dark' });
    const first = settingsStore();
    expect(settingsStore()).toBe(first);
    await loadSettings();
    await saveSetting('onboarded', true);
    await loadSettings();
    expect(settingsStore()).toBe(first);
    expect(calls.filter(([c]) => c === 'plugin:store|load')).toEqual([
      ['plugin:store|load', { path: 'settings.json', options: { defaults: {}, autoSave: 300 } }],
    ]);
    // Every later request names the store it opened.
    expect(calls.filter(([c]) => c !== 'plugin:store|load').every(([, a]) => a.rid === 5)).toBe(true);
  });

  it('keeps a failed open: defaults from then on, saves dropped, no second attempt', async () => {
    const calls = installStore({}, async (cmd) => {
      if (cmd === 'plugin:store|load') throw 'store is locked';
      throw 'not reached';
    });
    const first = settingsStore();
    await expect(first).rejects.toBe('store is locked');
    expect(settingsStore()).toBe(first);

    await expect(loadSettings()).resolves.toEqual(DEFAULTS);
    await expect(saveSetting('theme', 'dark')).resolves.toBeUndefined();
    await expect(loadSettings()).resolves.toEqual(DEFAULTS);
    expect(calls.map(([c]) => c)).toEqual(['plugin:store|load']);
  });

  it('does not leave an unhandled rejection when nobody waits on a failed open', async () => {
    installStore({}, () => Promise.reject('store is locked'));
    settingsStore();
    await flush();
  });

  it('opens again after a reset, as a reloaded page does', async () => {
    const calls = installStore();
    await settingsStore();
    resetSettingsStore();
    await settingsStore();
    expect(calls.filter(([c]) => c === 'plugin:store|load')).toHaveLength(2);
  });
});

describe('loadSettings', () => {
  it('gives the defaults for a first start with no file', async () => {
    installStore();
    const s = await loadSettings();
    expect(s).toEqual(DEFAULTS);
    expect('lastApp' in s).toBe(false);
    expect('alvikTheme' in s).toBe(false);
  });

  it('reads every key in order, one request at a time', async () => {
    const gets: string[] = [];
    let inFlight = 0;
    let most = 0;
    installStore({}, async (cmd, a) => {
      if (cmd === 'plugin:store|load') return 5;
      gets.push(a.key as string);
      most = Math.max(most, ++inFlight);
      await flush();
      inFlight--;
      return [null, false];
    });
    await loadSettings();
    expect(gets).toEqual(READ_ORDER);
    expect(most).toBe(1);
  });

  it('takes what is stored, as stored, and the defaults for the rest', async () => {
    const recent = [{ key: 'belvi', path: '/inbox', title: 'Inbox', at: 1700000000000 }];
    installStore({
      startApp: 'corra',
      keepRunning: 'false', // hand-edited: not the JSON value false, kept as it is
      mutedApps: ['alvik', 5],
      dndUntil: 1.5,
      theme: 'dark',
      onboarded: true,
      recent,
      lastApp: 'dessa',
      alvikTheme: 'light',
      installId: '0123456789abcdef0123456789abcdef',
    });
    await expect(loadSettings()).resolves.toEqual({
      ...DEFAULTS,
      startApp: 'corra',
      keepRunning: 'false',
      mutedApps: ['alvik', 5],
      dndUntil: 1.5,
      theme: 'dark',
      onboarded: true,
      recent,
      lastApp: 'dessa',
      alvikTheme: 'light',
    });
  });

  it.each([
    ['stored null', [null, true]],
    ['an absent key', [null, false]],
    ['a value the store says it does not have', ['dark', false]],
  ])('reads %s as the default', async (_name, reply) => {
    installStore({}, async (cmd, a) => {
      if (cmd === 'plugin:store|load') return 5;
      return a.key === 'theme' || a.key === 'lastApp' || a.key === 'keepRunning' ? reply : [null, false];
    });
    const s = await loadSettings();
    expect(s).toEqual(DEFAULTS);
    expect('lastApp' in s).toBe(false);
  });

  it.each([
    ['the store refuses a read', async () => Promise.reject('resource id 5 is invalid')],
    ['the reply is not a pair', async () => null],
  ])('falls back to the defaults as a whole when %s', async (_name, lastRead) => {
    // Everything before the last read was fine; the earlier values must not leak through.
    installStore({}, async (cmd, a) => {
      if (cmd === 'plugin:store|load') return 5;
      if (a.key === 'alvikTheme') return lastRead();
      return a.key === 'theme' ? ['dark', true] : a.key === 'lastApp' ? ['belvi', true] : [null, false];
    });
    const s = await loadSettings();
    expect(s).toEqual(DEFAULTS);
    expect('lastApp' in s).toBe(false);
  });

  it.each([
    ['on success', () => installStore()],
    ['on failure', () => installStore({}, () => Promise.reject('store is locked'))],
  ])('hands out defaults no caller can change %s', async (_name, install) => {
    install();
    const first = await loadSettings();
    first.mutedApps.push('alvik');
    first.recent.push({ key: 'alvik', path: '/', title: 'Home', at: 1 });
    first.startApp = 'belvi';

    expect(SETTINGS_DEFAULTS).toEqual(DEFAULTS);
    await expect(loadSettings()).resolves.toEqual(DEFAULTS);
  });
});

describe('saveSetting', () => {
  it('writes the one key with its value', async () => {
    const file: Record<string, unknown> = {};
    const calls = installStore(file);
    const recent = [{ key: 'corra', path: '/c/1', title: 'Chat', at: 2 }];
    await saveSetting('recent', recent);
    await saveSetting('lastApp', 'corra');
    expect(calls.filter(([c]) => c === 'plugin:store|set')).toEqual([
      ['plugin:store|set', { rid: 5, key: 'recent', value: recent }],
      ['plugin:store|set', { rid: 5, key: 'lastApp', value: 'corra' }],
    ]);
    await expect(loadSettings()).resolves.toMatchObject({ recent, lastApp: 'corra' });
  });

  it('never rejects when the write fails', async () => {
    installStore({}, async (cmd) => {
      if (cmd === 'plugin:store|load') return 5;
      throw 'disk full';
    });
    await expect(saveSetting('theme', 'light')).resolves.toBeUndefined();
    // Nor when nobody waits for it.
    void saveSetting('theme', 'dark');
    await flush();
  });
});
