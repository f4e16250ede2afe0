import { afterEach, describe, expect, it, vi } from 'vitest';
import { fireAndForget, nativeApi, onEvent, subscribeAll, windowControls } from './api';
import { FIRST_LISTEN_ID, flush, installFakeBridge, type Reply } from './testing/fakeBridge';

// Every command answers null unless a test says otherwise. `holdListen` keeps subscriptions
// pending until the test lets them through, as a slow native side would.
function installBridge(opts: { replies?: Record<string, Reply>; holdListen?: boolean } = {}) {
  const bridge = installFakeBridge({ replies: opts.replies, otherwise: () => null });
  const held: Array<() => void> = [];
  if (opts.holdListen) {
    const listen = bridge.api.listen.bind(bridge.api);
    bridge.api.listen = (event, cb) => {
      const confirmed = listen(event, cb);
      return new Promise((resolve) => held.push(() => resolve(confirmed)));
    };
  }
  const release = async () => {
    held.splice(0).forEach((go) => go());
    await flush();
  };
  return { ...bridge, release };
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe('nativeApi', () => {
  it.each([
    ['shellInfo', () => nativeApi.shellInfo(), 'shell_info', {}],
    ['openApp', () => nativeApi.openApp('belvi'), 'open_app', { key: 'belvi' }],
    ['navigate', () => nativeApi.navigate('corra', '/inbox?x=1'), 'navigate_app', { key: 'corra', path: '/inbox?x=1' }],
    ['setInsets', () => nativeApi.setInsets(0, 48.5, 0, 12), 'set_insets', { left: 0, top: 48.5, right: 0, bottom: 12 }],
    ['setWindowTheme without user', () => nativeApi.setWindowTheme('dark'), 'set_window_theme', { theme: 'dark', user: false }],
    ['setWindowTheme by the user', () => nativeApi.setWindowTheme('light', true), 'set_window_theme', { theme: 'light', user: true }],
    ['popupMenu without a key', () => nativeApi.popupMenu('more', 10, 20), 'popup_menu', { kind: 'more', key: null, x: 10, y: 20 }],
    ['popupMenu for a tab', () => nativeApi.popupMenu('tab', 3.5, 7, 'dessa'), 'popup_menu', { kind: 'tab', key: 'dessa', x: 3.5, y: 7 }],
    ['osPermission', () => nativeApi.osPermission(), 'os_permission', {}],
    ['osPermissionRequest', () => nativeApi.osPermissionRequest(), 'os_permission_request', {}],
    ['osNotificationService', () => nativeApi.osNotificationService(), 'os_notification_service', {}],
    ['osOpenSettings', () => nativeApi.osOpenSettings(), 'os_open_settings', {}],
    ['osTestBanner', () => nativeApi.osTestBanner(), 'os_test_banner', {}],
    ['focusSession', () => nativeApi.focusSession(), 'focus_session', {}],
    ['signinCancel', () => nativeApi.signinCancel(), 'signin_cancel', {}],
    ['signinReopen', () => nativeApi.signinReopen(), 'signin_reopen', {}],
    ['overlayShow', () => nativeApi.overlayShow('shortcuts'), 'overlay_show', { view: 'shortcuts' }],
    ['overlayHide', () => nativeApi.overlayHide(), 'overlay_hide', {}],
    ['overlayAction', () => nativeApi.overlayAction('theme:dark'), 'overlay_action', { action: 'theme:dark' }],
    ['setCovered', () => nativeApi.setCovered(true), 'set_covered', { covered: true }],
    ['reload', () => nativeApi.reload(), 'reload_active', {}],
    ['back', () => nativeApi.back(), 'go_back', {}],
    ['forward', () => nativeApi.forward(), 'go_forward', {}],
    ['print', () => nativeApi.print(), 'print_active', {}],
    ['openInBrowser', () => nativeApi.openInBrowser(), 'open_active_in_browser', {}],
    ['showDownloads without a path', () => nativeApi.showDownloads(), 'show_downloads', { path: null }],
    ['showDownloads with a path', () => nativeApi.showDownloads('C:\\Users\\a\\Downloads\\f.pdf'), 'show_downloads', { path: 'C:\\Users\\a\\Downloads\\f.pdf' }],
    ['signOut', () => nativeApi.signOut(), 'sign_out', {}],
    ['resetProfile', () => nativeApi.resetProfile(), 'reset_profile', {}],
    ['notices', () => nativeApi.notices(), 'notices_list', {}],
    ['noticeSummary', () => nativeApi.noticeSummary(), 'notices_summary', {}],
    ['openNotice', () => nativeApi.openNotice(42), 'notices_open', { id: 42 }],
    ['readAllNotices', () => nativeApi.readAllNotices(), 'notices_read_all', {}],
    ['clearNotices', () => nativeApi.clearNotices(), 'notices_clear', {}],
    ['updateCheck', () => nativeApi.updateCheck(), 'update_check', {}],
    ['updateInstall', () => nativeApi.updateInstall(), 'update_install', {}],
  ])('%s sends %s with exactly its arguments', async (_name, call, cmd, args) => {
    const bridge = installBridge();
    await call();
    expect(bridge.calls).toEqual([[cmd, args]]);
  });

  it('has one wrapper per UI command and none for the hosted-page commands', () => {
    const names = Object.keys(nativeApi);
    expect(names).toHaveLength(33);
    expect(names.filter((n) => n.startsWith('web'))).toEqual([]);
  });

  it('resolves with the reply', async () => {
    installBridge({ replies: { os_permission: async () => 'granted' } });
    await expect(nativeApi.osPermission()).resolves.toBe('granted');
  });

  it.each([
    ['the error text', 'webview not found'],
    ['an Error', new Error('webview not found')],
  ])('rejects with the error text when the command fails with %s', async (_name, failure) => {
    installBridge({ replies: { open_app: () => Promise.reject(failure) } });
    await expect(nativeApi.openApp('nobody')).rejects.toBe('webview not found');
  });

  it('rejects a command the native side lacks with its not-found text', async () => {
    installFakeBridge();
    await expect(nativeApi.updateCheck()).rejects.toBe('Command update_check not found');
  });
});

describe('windowControls', () => {
  it.each([
    ['minimize', 'plugin:window|minimize'],
    ['toggleMaximize', 'plugin:window|toggle_maximize'],
    ['close', 'plugin:window|close'],
  ] as const)('%s sends %s', async (name, cmd) => {
    const bridge = installBridge();
    await windowControls[name]();
    expect(bridge.calls.map(([c]) => c)).toEqual([cmd]);
  });
});

describe('fireAndForget', () => {
  it('swallows a failing command', async () => {
    installFakeBridge();
    fireAndForget(nativeApi.reload());
    await flush(); // an unhandled rejection would fail the run
  });
});

describe('onEvent', () => {
  it('hands the handler the payload alone and stops after unsubscribing', async () => {
    const bridge = installBridge();
    const seen: unknown[] = [];
    const off = await onEvent<{ key: string; url: string }>('qel://loaded', (p) => seen.push(p));

    bridge.emit('qel://loaded', { key: 'belvi', url: 'https://belvi.example/home' });
    bridge.emit('qel://loading', { key: 'belvi', url: 'https://belvi.example/next' });
    bridge.emit('qel://signed-out', null);
    expect(seen).toEqual([{ key: 'belvi', url: 'https://belvi.example/home' }]);

    off();
    expect(bridge.unlistened).toEqual([['qel://loaded', FIRST_LISTEN_ID]]);
    bridge.emit('qel://loaded', { key: 'corra', url: 'https://corra.example/' });
    expect(seen).toHaveLength(1);
  });

  it.each([null, 'dark', 0, false, ['alvik', 'belvi']])('passes the payload %j through unchanged', async (payload) => {
    const bridge = installBridge();
    const handler = vi.fn();
    await onEvent('qel://any', handler);
    bridge.emit('qel://any', payload);
    expect(handler).toHaveBeenCalledWith(payload);
  });
});

describe('subscribeAll', () => {
  it('subscribes every name and tears them all down', async () => {
    const bridge = installBridge();
    const active = vi.fn();
    const closed = vi.fn();
    const teardown = subscribeAll({ 'qel://active': active, 'qel://closed': closed });
    await flush();

    bridge.emit('qel://active', { key: 'alvik' });
    bridge.emit('qel://closed', ['belvi']);
    expect(active).toHaveBeenCalledWith({ key: 'alvik' });
    expect(closed).toHaveBeenCalledWith(['belvi']);

    teardown();
    expect(bridge.unlistened.map(([e]) => e).sort()).toEqual(['qel://active', 'qel://closed']);
    bridge.emit('qel://active', { key: 'corra' });
    expect(active).toHaveBeenCalledTimes(1);
  });

  it('unsubscribes what settles after the teardown, and delivers nothing in between', async () => {
    const bridge = installBridge({ holdListen: true });
    const handler = vi.fn();
    const teardown = subscribeAll({ 'qel://toast': handler, 'qel://notice': handler });
    teardown();

    // Arrives while the subscription is still being confirmed.
    bridge.emit('qel://toast', 'Link copied');
    expect(handler).not.toHaveBeenCalled();

    await bridge.release();
    expect(bridge.unlistened.map(([e]) => e).sort()).toEqual(['qel://notice', 'qel://toast']);
  });

  it('keeps the other subscriptions when one cannot be made', async () => {
    const bridge = installBridge();
    const listen = bridge.api.listen.bind(bridge.api);
    bridge.api.listen = (event, cb) => (event === 'qel://bad' ? Promise.reject('refused') : listen(event, cb));
    const good = vi.fn();
    const teardown = subscribeAll({ 'qel://bad': () => {}, 'qel://toast': good });
    await flush();

    bridge.emit('qel://toast', 'Saved');
    expect(good).toHaveBeenCalledWith('Saved');
    teardown();
    expect(bridge.unlistened).toEqual([['qel://toast', FIRST_LISTEN_ID]]);
  });
});
