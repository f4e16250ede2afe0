import { describe, expect, it } from 'vitest';
import {
  NO_BRIDGE_ERROR,
  closeWindow,
  focusWebview,
  invoke,
  listen,
  loadStore,
  minimizeWindow,
  storeGet,
  storeSet,
  toggleMaximizeWindow,
} from './bridge';
import { FIRST_LISTEN_ID, installFakeBridge, type Reply } from './testing/fakeBridge';

// Every command answers null unless a test says otherwise.
const installFake = (replies: Record<string, Reply> = {}) => installFakeBridge({ replies, otherwise: () => null });

describe('invoke and the command helpers', () => {
  it.each([
    ['invoke with args', () => invoke('open_app', { key: 'belvi' }), 'open_app', { key: 'belvi' }],
    ['invoke without args', () => invoke('shell_info'), 'shell_info', {}],
    [
      'loadStore',
      () => loadStore('settings.json', { defaults: {}, autoSave: 300 }),
      'plugin:store|load',
      { path: 'settings.json', options: { defaults: {}, autoSave: 300 } },
    ],
    ['storeGet', () => storeGet(3, 'theme'), 'plugin:store|get', { rid: 3, key: 'theme' }],
    ['storeSet', () => storeSet(3, 'recent', [{ key: 'alvik' }]), 'plugin:store|set', { rid: 3, key: 'recent', value: [{ key: 'alvik' }] }],
    ['minimizeWindow', minimizeWindow, 'plugin:window|minimize', {}],
    ['toggleMaximizeWindow', toggleMaximizeWindow, 'plugin:window|toggle_maximize', {}],
    ['closeWindow', closeWindow, 'plugin:window|close', {}],
    ['focusWebview', () => focusWebview(), 'plugin:webview|set_webview_focus', {}],
    ['focusWebview of another view', () => focusWebview('app-belvi'), 'plugin:webview|set_webview_focus', { label: 'app-belvi' }],
  ])('%s sends its command and arguments', async (_name, call, cmd, args) => {
    const fake = installFake();
    await call();
    expect(fake.calls).toEqual([[cmd, args]]);
  });

  it('passes binary arguments through untouched and resolves with the reply', async () => {
    const reply = async () => ['dark', true];
    const fake = installFake({ upload: reply, 'plugin:store|get': reply });
    const bytes = new Uint8Array([1, 2, 3]);
    await expect(invoke('upload', bytes)).resolves.toEqual(['dark', true]);
    expect(fake.calls[0][1]).toBe(bytes);
    await expect(storeGet<string>(1, 'theme')).resolves.toEqual(['dark', true]);
  });

  it.each([
    ['a string', 'Command open_app not allowed by ACL', 'Command open_app not allowed by ACL'],
    ['an Error', new Error('channel closed'), 'channel closed'],
  ])('rejects with the error text when the framework rejects with %s', async (_name, rejection, text) => {
    installFake({ open_app: () => Promise.reject(rejection) });
    await expect(invoke('open_app', { key: 'x' })).rejects.toBe(text);
  });
});

describe('listen', () => {
  it('hands the handler the payload alone until unsubscribed', async () => {
    const fake = installFake();
    const seen: unknown[] = [];
    const unlisten = await listen<{ key: string }>('qel://active', (p) => seen.push(p));

    fake.emit('qel://active', { key: 'corra' });
    fake.emit('qel://title', { key: 'corra', title: 'Other event' });
    expect(seen).toEqual([{ key: 'corra' }]);

    unlisten();
    unlisten(); // a second call must not unlisten again
    await Promise.resolve();
    expect(fake.unlistened).toEqual([['qel://active', FIRST_LISTEN_ID]]);
    fake.emit('qel://active', { key: 'dessa' });
    expect(seen).toHaveLength(1);
  });

  it('swallows a failing unlisten', async () => {
    const fake = installFake();
    fake.api.unlisten = () => Promise.reject('gone');
    const unlisten = await listen('qel://toast', () => {});
    expect(() => unlisten()).not.toThrow();
    await new Promise((r) => setTimeout(r, 0)); // an unhandled rejection would fail the run
  });
});

describe('without the injected bridge (a plain browser)', () => {
  it('invoke rejects with a clear text and listen gives a no-op unlisten', async () => {
    delete window.__webview__;
    await expect(invoke('shell_info')).rejects.toBe(NO_BRIDGE_ERROR);
    await expect(minimizeWindow()).rejects.toBe(NO_BRIDGE_ERROR);
    const unlisten = await listen('qel://active', () => {});
    expect(() => unlisten()).not.toThrow();
  });
});
