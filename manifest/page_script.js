// Runs at document creation in the main frame of every hosted app page, after
// the page bridge. It lets the unchanged web apps behave as desktop apps:
// native notifications and badges, installed display mode, no service workers
// or Web Push, full-screen and theme reports, and desktop notices for the
// feeds the apps poll themselves. Both placeholders are filled in before
// injection.
(function () {
  'use strict';
  var PLATFORM = __QEL_PLATFORM__;
  var APP = __QEL_APP__;

  var bridge = window.__webview__;
  if (!bridge || typeof bridge.invoke !== 'function' || window.__qelBridge) return;
  window.__qelBridge = true;

  function call(cmd, args) {
    try {
      return Promise.resolve(bridge.invoke(cmd, args === undefined ? {} : args));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  function ignore() {}

  // ---- notifications

  var live = new Map();
  var seq = 0;

  function pageId() {
    seq += 1;
    return Date.now().toString(36) + seq.toString(36) + Math.random().toString(36).slice(2, 8);
  }

  function text(v) { return v === undefined || v === null ? '' : String(v); }

  function QelNotification(title, options) {
    if (new.target === undefined) throw new TypeError('Illegal constructor');
    var o = options || {};
    Object.defineProperty(this, '_events', { value: new EventTarget() });
    this.title = String(title);
    this.body = text(o.body);
    this.tag = text(o.tag);
    this.icon = text(o.icon);
    this.data = o.data === undefined ? null : o.data;
    this.silent = !!o.silent;
    this.onclick = null;
    this.onshow = null;
    this.onclose = null;
    this.onerror = null;
    var id = pageId();
    Object.defineProperty(this, '_id', { value: id });
    live.set(id, this);
    var self = this;
    call('web_notify', { id: id, title: this.title, body: this.body, tag: this.tag, silent: this.silent }).then(
      function () { fire(self, 'show'); },
      function () {
        live.delete(id);
        fire(self, 'error');
      });
  }

  function fire(n, type) {
    var ev = new Event(type, { cancelable: type === 'click' });
    var handler = n['on' + type];
    if (typeof handler === 'function') {
      try { handler.call(n, ev); } catch (e) { reportError(e); }
    }
    n._events.dispatchEvent(ev);
  }

  function reportError(e) { setTimeout(function () { throw e; }); }

  QelNotification.prototype.close = function () {
    if (live.get(this._id) !== this) return;
    live.delete(this._id);
    fire(this, 'close');
  };
  ['addEventListener', 'removeEventListener', 'dispatchEvent'].forEach(function (m) {
    QelNotification.prototype[m] = function () { return this._events[m].apply(this._events, arguments); };
  });
  Object.defineProperty(QelNotification, 'permission', { get: function () { return 'granted'; } });
  Object.defineProperty(QelNotification, 'maxActions', { get: function () { return 0; } });
  QelNotification.requestPermission = function (callback) {
    if (typeof callback === 'function') callback('granted');
    return Promise.resolve('granted');
  };

  Object.defineProperty(window, 'Notification', { value: QelNotification, configurable: true, writable: true });
  Object.defineProperty(window, '__qelNotificationClick', {
    value: function (id) {
      var n = live.get(id);
      if (!n) return;
      live.delete(id);
      fire(n, 'click');
    },
  });

  // ---- app badge

  function define(obj, name, value) {
    Object.defineProperty(obj, name, { value: value, configurable: true, writable: true });
  }

  define(navigator, 'setAppBadge', function (n) {
    var count;
    if (n === undefined) {
      count = -1; // a dot without a number
    } else {
      var v = Number(n);
      count = isFinite(v) ? Math.max(0, Math.floor(v)) : 0;
    }
    return call('web_badge', { count: count }).then(ignore);
  });
  define(navigator, 'clearAppBadge', function () { return call('web_badge', { count: 0 }).then(ignore); });

  // ---- display mode: every app counts as installed

  var realMatchMedia = typeof window.matchMedia === 'function' ? window.matchMedia.bind(window) : null;
  var DISPLAY_MODE = /^\s*\(\s*display-mode\s*:\s*([a-z-]+)\s*\)\s*$/i;
  define(window, 'matchMedia', function (query) {
    var q = String(query);
    var m = DISPLAY_MODE.exec(q);
    if (m && realMatchMedia) {
      return {
        matches: m[1].toLowerCase() === 'standalone',
        media: q,
        onchange: null,
        addListener: ignore,
        removeListener: ignore,
        addEventListener: ignore,
        removeEventListener: ignore,
        dispatchEvent: function () { return false; },
      };
    }
    return realMatchMedia ? realMatchMedia(query) : null;
  });
  try {
    Object.defineProperty(navigator, 'standalone', { get: function () { return true; }, configurable: true });
  } catch (e) { /* read-only here: the apps cope */ }

  // ---- no service workers, no Web Push

  try {
    var sw = navigator.serviceWorker;
    if (sw) {
      sw.getRegistrations().then(function (regs) {
        regs.forEach(function (r) { r.unregister().catch(ignore); });
      }, ignore);
      sw.register = function () {
        return Promise.reject(new DOMException('Service workers are off in QEL Desktop', 'NotSupportedError'));
      };
    }
  } catch (e) { /* nothing to turn off */ }
  try {
    delete window.PushManager;
    if (window.PushManager !== undefined) Object.defineProperty(window, 'PushManager', { value: undefined });
  } catch (e) { /* nothing to remove */ }

  // ---- full screen

  document.addEventListener('fullscreenchange', function () {
    call('web_fullscreen', { on: !!document.fullscreenElement }).catch(ignore);
  });

  // ---- theme

  function root() { return document.documentElement; }
  var THEMES = {
    alvik: {
      key: 'theme',
      apply: function (t) { root().classList.remove('light', 'dark'); root().classList.add(t); },
    },
    belvi: {
      key: 'theme',
      apply: function (t) { root().classList.toggle('dark', t === 'dark'); root().style.colorScheme = t; },
    },
    corra: { key: 'theme', apply: function (t) { root().setAttribute('data-theme', t); } },
    dessa: { key: 'dessa_theme', apply: function (t) { root().classList.toggle('dark', t === 'dark'); } },
  };
  var themeRow = Object.prototype.hasOwnProperty.call(THEMES, APP) ? THEMES[APP] : null;
  var shownTheme = '';
  var themeSynced = false;

  function readTheme() {
    var r = root();
    if (!r) return '';
    if (APP === 'corra') {
      var a = r.getAttribute('data-theme');
      return a === 'dark' || a === 'light' ? a : '';
    }
    return r.classList.contains('dark') ? 'dark' : 'light';
  }

  function watchTheme() {
    shownTheme = readTheme();
    new MutationObserver(function () {
      var t = readTheme();
      if (!t || t === shownTheme) return;
      shownTheme = t;
      // Changes before the shell's first push are the page starting up.
      if (themeSynced) call('web_theme', { theme: t }).catch(ignore);
    }).observe(root(), { attributes: true, attributeFilter: ['class', 'data-theme'] });
  }
  if (root()) watchTheme();
  else document.addEventListener('DOMContentLoaded', watchTheme, { once: true });

  Object.defineProperty(window, '__qelSetTheme', {
    value: function (t, persist) {
      if (t !== 'light' && t !== 'dark') return;
      themeSynced = true;
      shownTheme = t; // so the change that follows is not reported back
      var ev = new CustomEvent('qel:set-theme', { cancelable: true, detail: { theme: t, persist: !!persist } });
      if (!window.dispatchEvent(ev) || !themeRow) return;
      try { localStorage.setItem(themeRow.key, t); } catch (e) { /* storage off: the page still shows it */ }
      if (root()) themeRow.apply(t);
    },
  });

  // ---- feed watchers

  function str(v) { return v === undefined || v === null ? '' : String(v); }
  function startsWith(v, prefix) { return typeof v === 'string' && v.indexOf(prefix) === 0; }

  var WATCHERS = {
    alvik: [{
      pattern: /\/notifications\/?(\?|$)/,
      map: function (j) {
        if (!j || !j.data) return [];
        return j.data.map(function (x) {
          var n = (x && x.notification) || {};
          return {
            id: 'n' + n.notification_id, title: str(n.title), body: str(n.body), link: n.link,
            unread: !n.read_at, at: Date.parse(n.created_at),
          };
        });
      },
    }],
    corra: [{
      pattern: /\/api\/notifications\/?(\?|$)/,
      map: function (j) {
        if (!j || !j.data) return [];
        return j.data.map(function (n) {
          return {
            id: 'n' + n.id, title: str(n.title), body: str(n.message), link: n.link,
            unread: !n.read, at: Date.parse(n.created_at),
          };
        });
      },
    }],
    belvi: [{
      pattern: /\/dashboard\/(student|instructor)\/overview/,
      // Belvi polls its dashboard only while visible.
      replayMs: 180000,
      map: function (j) {
        if (!j || !j.data) return [];
        var d = j.data || {};
        var list = d.reminders != null ? d.reminders : d.alerts != null ? d.alerts : [];
        return list.filter(function (a) {
          return a && a.id !== 'all-clear' && a.notify !== false &&
            (a.notify === true || a.severity === 'critical' || a.severity === 'warning' ||
             startsWith(a.id, 'result-') || startsWith(a.id, 'opens-') || a.id === 'new-work');
        }).map(function (a) {
          return {
            id: 'a' + a.id, title: str(a.title), body: str(a.message), link: a.action ? a.action.url : undefined,
            unread: true, at: NaN,
          };
        });
      },
    }],
  };
  var watchers = Object.prototype.hasOwnProperty.call(WATCHERS, APP) ? WATCHERS[APP] : [];

  var SEEN_KEY = 'qel.desktop.seen.v1';
  var seen = null;

  function loadSeen() {
    if (seen) return seen;
    var ids = null;
    try {
      var raw = localStorage.getItem(SEEN_KEY);
      var parsed = raw === null ? null : JSON.parse(raw);
      if (Array.isArray(parsed)) ids = parsed.map(String);
    } catch (e) { /* unreadable counts as a first run */ }
    seen = { first: !ids, ids: ids || [], set: new Set(ids || []) };
    return seen;
  }

  function openLink(link) {
    if (!link) return;
    var u;
    try { u = new URL(String(link), location.href); } catch (e) { return; }
    // Server data must not run script in the app page (javascript: and the like).
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return;
    if (u.origin === location.origin) {
      history.pushState({}, '', u.pathname + u.search + u.hash);
      window.dispatchEvent(new PopStateEvent('popstate', { state: {} }));
    } else {
      location.href = u.href;
    }
  }

  function raise(title, body, tag, link) {
    var n = new QelNotification(title, { body: body, tag: tag });
    n.onclick = function () { openLink(link); };
  }

  function handle(w, j) {
    var items;
    try { items = w.map(j); } catch (e) { return; }
    var store = loadSeen();
    var now = Date.now();
    var fresh = [];
    items.forEach(function (it) {
      if (!it || !it.id || store.set.has(it.id)) return;
      store.set.add(it.id);
      store.ids.push(it.id);
      // An unknown time (NaN) counts as recent.
      if (!store.first && it.unread && it.title !== '' && !(it.at < now - 86400000)) fresh.push(it);
    });
    store.first = false;
    try { localStorage.setItem(SEEN_KEY, JSON.stringify(store.ids.slice(-400))); } catch (e) { /* kept in memory */ }
    if (fresh.length > 3) {
      raise(fresh.length + ' new notifications',
            fresh.slice(0, 3).map(function (it) { return it.title; }).join(' \u00b7 '), 'batch', undefined);
    } else {
      fresh.forEach(function (it) { raise(it.title, it.body, 'w-' + it.id, it.link); });
    }
    w.lastAt = now;
  }

  function watcherFor(method, url) {
    if (String(method || 'GET').toUpperCase() !== 'GET') return null;
    for (var i = 0; i < watchers.length; i++) if (watchers[i].pattern.test(url)) return watchers[i];
    return null;
  }

  function absolute(url) {
    try { return new URL(url, location.href).href; } catch (e) { return url; }
  }

  if (watchers.length) {
    var X = XMLHttpRequest.prototype;
    var realOpen = X.open, realSetHeader = X.setRequestHeader, realSend = X.send;
    X.open = function (method, url) {
      this.__qelRequest = { method: method === undefined ? 'GET' : String(method), url: String(url), headers: {} };
      return realOpen.apply(this, arguments);
    };
    X.setRequestHeader = function (name, value) {
      if (this.__qelRequest) this.__qelRequest.headers[String(name)] = String(value);
      return realSetHeader.apply(this, arguments);
    };
    X.send = function () {
      var r = this.__qelRequest;
      var w = r && watcherFor(r.method, r.url);
      if (w) {
        w.request = { url: absolute(r.url), headers: r.headers };
        var xhr = this;
        xhr.addEventListener('load', function () {
          if (xhr.status !== 200) return;
          var body;
          try { body = xhr.responseType === 'json' ? xhr.response : JSON.parse(xhr.responseText); } catch (e) { return; }
          handle(w, body);
        });
      }
      return realSend.apply(this, arguments);
    };

    var realFetch = window.fetch;
    window.fetch = function (input, init) {
      var p = realFetch.apply(window, arguments);
      try {
        var url = typeof input === 'string' ? input : input instanceof URL ? input.href : input && input.url;
        var method = (init && init.method) || (input && input.method) || 'GET';
        var w = typeof url === 'string' ? watcherFor(method, url) : null;
        if (w) {
          var headers = {};
          try {
            new Headers((init && init.headers) || (input && input.headers) || undefined)
              .forEach(function (v, k) { headers[k] = v; });
          } catch (e) { /* none */ }
          w.request = { url: absolute(url), headers: headers };
          p.then(function (res) {
            if (res.status !== 200) return;
            res.clone().json().then(function (j) { handle(w, j); }, ignore);
          }, ignore);
        }
      } catch (e) { /* the page's fetch goes on untouched */ }
      return p;
    };

    setInterval(function () {
      if (document.visibilityState !== 'hidden') return;
      var now = Date.now();
      watchers.forEach(function (w) {
        if (!w.replayMs || !w.request) return;
        if (w.lastAt && now - w.lastAt < w.replayMs) return;
        w.lastAt = now;
        realFetch.call(window, w.request.url, { headers: w.request.headers, credentials: 'include' }).then(function (res) {
          if (res.status !== 200) return;
          return res.json().then(function (j) { handle(w, j); });
        }).catch(ignore);
      });
    }, 30000);
  }

  // ---- print, only where the engine needs it

  if (PLATFORM === 'macos') {
    define(window, 'print', function () { call('web_print').catch(ignore); });
  }
})();
