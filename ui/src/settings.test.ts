import { beforeEach, describe, expect, it } from 'vitest';
import { SETTINGS_DEFAULTS, loadSettings, resetSettingsStore, saveSetting, settingsStore } from './settings';
import { STORE_RID, flush, installFakeBridge, type Reply } from './testing/fakeBridge';

// "settings.json" holds `file`; `replies` stand in for the store's own answers.
const installStore = (file: Record<string, unknown> = {}, replies: Record<string, Reply> = {}) =>
  installFakeBridge({ settings: file, replies }).calls;

const failing = (error: unknown): Reply => () => Promise.reject(error);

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
    expect(calls.filter(([c]) => c !== 'plugin:store|load').every(([, a]) => a.rid === STORE_RID)).toBe(true);
  });

  it('keeps a failed open: defaults from then on, saves dropped, no second attempt', async () => {
    const calls = installStore({}, { 'plugin:store|load': failing('store is locked') });
    const first = settingsStore();
    await expect(first).rejects.toBe('store is locked');
    expect(settingsStore()).toBe(first);

    await expect(loadSettings()).resolves.toEqual(DEFAULTS);
    // The page learns why the change is not kept.
    await expect(saveSetting('theme', 'dark')).resolves.toBe('store is locked');
    await expect(loadSettings()).resolves.toEqual(DEFAULTS);
    expect(calls.map(([c]) => c)).toEqual(['plugin:store|load']);
  });

  it('does not leave an unhandled rejection when nobody waits on a failed open', async () => {
    installStore({}, { 'plugin:store|load': failing('store is locked') });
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
    installStore({}, {
      'plugin:store|get': async ({ key }) => {
        gets.push(key as string);
        most = Math.max(most, ++inFlight);
        await flush();
        inFlight--;
        return [null, false];
      },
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
    installStore({}, {
      'plugin:store|get': async ({ key }) =>
        key === 'theme' || key === 'lastApp' || key === 'keepRunning' ? reply : [null, false],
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
    installStore({}, {
      'plugin:store|get': async ({ key }) => {
        if (key === 'alvikTheme') return lastRead();
        return key === 'theme' ? ['dark', true] : key === 'lastApp' ? ['belvi', true] : [null, false];
      },
    });
    const s = await loadSettings();
    expect(s).toEqual(DEFAULTS);
    expect('lastApp' in s).toBe(false);
  });

  it.each([
    ['on success', () => installStore()],
    ['on failure', () => installStore({}, { 'plugin:store|load': failing('store is locked') })],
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
    const calls = installStore();
    const recent = [{ key: 'corra', path: '/c/1', title: 'Chat', at: 2 }];
    await saveSetting('recent', recent);
    await saveSetting('lastApp', 'corra');
    expect(calls.filter(([c]) => c === 'plugin:store|set')).toEqual([
      ['plugin:store|set', { rid: STORE_RID, key: 'recent', value: recent }],
      ['plugin:store|set', { rid: STORE_RID, key: 'lastApp', value: 'corra' }],
    ]);
    await expect(loadSettings()).resolves.toMatchObject({ recent, lastApp: 'corra' });
  });

  it('answers null once the change is saved', async () => {
    installStore();
    await expect(saveSetting('theme', 'light')).resolves.toBeNull();
  });

  it('never rejects when the write fails, and says why', async () => {
    installStore({}, { 'plugin:store|set': failing('disk full') });
    await expect(saveSetting('theme', 'light')).resolves.toBe('disk full');
    // Nor when nobody waits for it.
    void saveSetting('theme', 'dark');
    await flush();
  });
});
