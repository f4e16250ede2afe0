// Stands in for the native bridge that the program injects into its web views at document
// creation. Runs in the page (addInitScript), so it must be self-contained: no imports, no
// references to anything outside this function.
export function installFakeBridge(seed) {
  // The registry's own rows (harness.mjs reads them from registry-apps.json).
  const APPS = seed.apps;

  const info = {
    apps: APPS,
    version: '0.2.1',
    env: 'production',
    os: 'linux',
    webview: '102.0.5005.177',
    updater: true,
    ...(seed.info || {}),
  };

  const COMMANDS = [
    'shell_info', 'open_app', 'navigate_app', 'set_insets', 'set_window_theme', 'popup_menu',
    'os_permission', 'os_permission_request', 'os_open_settings', 'os_test_banner',
    'focus_session', 'signin_cancel', 'signin_reopen', 'overlay_show', 'overlay_hide',
    'overlay_action', 'set_covered', 'reload_active', 'go_back', 'go_forward', 'print_active',
    'open_active_in_browser', 'show_downloads', 'sign_out', 'reset_profile', 'notices_list',
    'notices_summary', 'notices_open', 'notices_read_all', 'notices_clear', 'update_check',
    'update_install',
    'plugin:store|load', 'plugin:store|get', 'plugin:store|set',
    'plugin:window|minimize', 'plugin:window|toggle_maximize', 'plugin:window|close',
    'plugin:webview|set_webview_focus',
  ];

  const store = Object.assign(Object.create(null), seed.store || {});
  const answers = {
    shell_info: info,
    notices_list: [],
    notices_summary: { unread: {}, badges: {}, total: 0 },
    focus_session: null,
    os_permission: 'granted',
    os_permission_request: 'granted',
    update_check: null,
    ...(seed.answers || {}),
  };
  const failures = seed.fail || {};
  const calls = [];
  const listeners = new Map();
  let nextId = 1;
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  function answer(cmd, args) {
    if (!COMMANDS.includes(cmd)) throw `Command ${cmd} not found`;
    if (cmd in failures) throw failures[cmd];
    switch (cmd) {
      case 'plugin:store|load':
        return 1;
      case 'plugin:store|get':
        return args.key in store ? [clone(store[args.key]), true] : [null, false];
      case 'plugin:store|set':
        store[args.key] = clone(args.value);
        return null;
      default:
        return cmd in answers ? clone(answers[cmd]) : null;
    }
  }

  window.__webview__ = Object.freeze({
    invoke(cmd, args) {
      calls.push({ cmd, args: clone(args ?? {}) });
      return new Promise((resolve, reject) => {
        // Replies come back asynchronously, as they do over the real channel.
        queueMicrotask(() => {
          try {
            resolve(answer(cmd, args ?? {}));
          } catch (error) {
            reject(error);
          }
        });
      });
    },
    listen(event, cb) {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, cb);
      return Promise.resolve(id);
    },
    unlisten(event, id) {
      listeners.get(event)?.delete(id);
      return Promise.resolve();
    },
  });

  window.__fake__ = {
    calls,
    store,
    answers,
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    emit(event, payload) {
      const current = [...(listeners.get(event)?.entries() ?? [])];
      for (const [id, cb] of current) cb({ event, id, payload: clone(payload) });
      return current.length;
    },
  };
}
