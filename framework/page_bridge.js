// Page side of the bridge: runs at document creation in the main frame's main
// world, before any page script. The web channel library is placed above this
// text inside the same function, so nothing but window.__webview__ leaks out.
  if (window.__webview__ || typeof qt === 'undefined' || !qt.webChannelTransport) return;

  var bridge = null;
  var queue = [];
  var nextCall = 1;
  var pending = new Map();
  var nextHandler = 1;
  var handlers = new Map(); // handler id -> {event, cb}

  function toBase64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
    return btoa(s);
  }

  var MAX_CALL = 1048576;

  // JSON has no Infinity or NaN: say so rather than send a silent null.
  function finiteOnly(key, value) {
    if (typeof value === 'number' && !isFinite(value))
      throw 'invalid args for command `' + currentCmd + '`: the number ' + value + ' is out of range';
    return value;
  }
  var currentCmd = '';

  function send(id, cmd, args) {
    var bytes = false, text;
    function fail(e) { var p = pending.get(id); pending.delete(id); p.reject(String(e)); }
    if (args instanceof ArrayBuffer) { bytes = true; text = toBase64(new Uint8Array(args)); }
    else if (ArrayBuffer.isView(args)) { bytes = true; text = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)); }
    else {
      currentCmd = String(cmd);
      try { text = args === undefined ? '{}' : JSON.stringify(args, finiteOnly); }
      catch (e) { fail(e); return; }
    }
    if (text.length > MAX_CALL) {
      fail('invalid args for command `' + String(cmd) + '`: larger than the limit of ' + MAX_CALL + ' bytes');
      return;
    }
    // A call answered at once comes back as the slot's return value ("1" or
    // "0" then the JSON answer); a later answer arrives through reply().
    bridge.invoke(id, String(cmd), text, bytes, function (ret) {
      if (ret) settle(id, ret.charAt(0) === '1', ret.slice(1));
    });
  }

  function settle(id, ok, json) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    var value;
    try { value = JSON.parse(json); } catch (e) { value = json; }
    if (ok) p.resolve(value); else p.reject(value);
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      if (bridge) send(id, cmd, args); else queue.push([id, cmd, args]);
    });
  }

  function listen(event, cb) {
    var id = nextHandler++;
    handlers.set(id, { event: String(event), cb: cb });
    return invoke('plugin:event|listen', { event: String(event), handler: id }).then(function () { return id; },
      function (e) { handlers.delete(id); throw e; });
  }

  function unlisten(event, id) {
    handlers.delete(id);
    return invoke('plugin:event|unlisten', { event: String(event), eventId: id }).then(function () {});
  }

  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.bridge;
    bridge.begin();
    bridge.reply.connect(settle);
    bridge.event.connect(function (name, json) {
      var payload;
      try { payload = JSON.parse(json); } catch (e) { payload = null; }
      handlers.forEach(function (h, id) {
        if (h.event !== name) return;
        try { h.cb({ event: name, id: id, payload: payload }); } catch (e) { setTimeout(function () { throw e; }); }
      });
    });
    var q = queue; queue = [];
    q.forEach(function (c) { send(c[0], c[1], c[2]); });
  });

  // Drag regions: a press directly on a marked element moves the window; a
  // double click there maximises or restores it. Children (buttons) do not.
  // The move starts only once the pointer has travelled a few pixels: the
  // window manager grabs the pointer for a move, and would take the second
  // press of a double click from the page.
  var DRAG = 'data-drag-region';
  var DRAG_DISTANCE = 4;
  var pressed = null;
  document.addEventListener('mousedown', function (e) {
    pressed = null;
    var t = e.target;
    if (e.button !== 0 || !t || !t.getAttribute || t.getAttribute(DRAG) === null || t.getAttribute(DRAG) === 'false') return;
    e.preventDefault();
    if (e.detail === 2) invoke('plugin:window|internal_toggle_maximize', {});
    else pressed = { x: e.screenX, y: e.screenY };
  }, true);
  document.addEventListener('mousemove', function (e) {
    if (!pressed) return;
    if (!(e.buttons & 1)) { pressed = null; return; }
    if (Math.abs(e.screenX - pressed.x) < DRAG_DISTANCE && Math.abs(e.screenY - pressed.y) < DRAG_DISTANCE) return;
    pressed = null;
    invoke('plugin:window|start_dragging', {});
  }, true);
  document.addEventListener('mouseup', function (e) { if (e.button === 0) pressed = null; }, true);

  Object.defineProperty(window, '__webview__', {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten }),
    writable: false, configurable: false, enumerable: false
  });
