// The page interface, installed in the top frame of every page of our
// windows at document start (page_interface.hpp). Everything the script
// needs is captured while the document starts, before any script of the
// page runs, so a page cannot replace it afterwards. The key appears only
// inside this closure and inside the message text; the message text is built
// by concatenation, not from an object, so no page hook (a toJSON on
// Object.prototype, a setter) ever sees the key.
(function () {
  'use strict';
  var KEY = '@KEY@';
  // The one origin whose documents get the interface (scheme, host and
  // port); empty for a window of built-in pages, which shows nothing else.
  var ORIGIN = @ORIGIN@;
  if (window.top !== window || (ORIGIN && location.origin !== ORIGIN)) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var mh = handlers && handlers.@NAME@;
  if (!mh || window.__WEBSHELL__) return;
  var post = mh.postMessage.bind(mh);
  var stringify = JSON.stringify, parse = JSON.parse;
  var PromiseCtor = Promise, MapCtor = Map, StringCtor = String, then = Promise.prototype.then;
  var defineProperty = Object.defineProperty, freeze = Object.freeze;
  var ArrayBufferCtor = ArrayBuffer, isView = ArrayBuffer.isView, Uint8 = Uint8Array;
  var fromCharCode = String.fromCharCode, toBase64 = window.btoa.bind(window);
  var logError = console.error.bind(console);
  var apply = Reflect.apply;

  function text(e) { return StringCtor(e && e.message !== undefined ? e.message : e); }
  function bytesToBase64(buf) {
    var u = isView(buf) ? new Uint8(buf.buffer, buf.byteOffset, buf.byteLength) : new Uint8(buf);
    var s = '';
    for (var i = 0; i < u.length; i += 0x8000) s += fromCharCode.apply(null, u.subarray(i, i + 0x8000));
    return toBase64(s);
  }
  // Calls waiting for their reply: a long one comes apart from its message.
  var waiting = new MapCtor();
  var nextCall = 1;
  function settle(id, r) {
    var w = waiting.get(id);
    if (!w) return;
    waiting.delete(id);
    var v;
    try { v = parse(r.slice(1)); } catch (e) { w.reject(e); return; }
    if (r.charAt(0) === '1') w.resolve(v); else w.reject(v);
  }
  function send(cmd, args) {
    var msg, id = nextCall++;
    try {
      var head = '{"k":"' + KEY + '","i":' + id + ',"c":' + stringify(StringCtor(cmd));
      if (args !== null && typeof args === 'object' && (args instanceof ArrayBufferCtor || isView(args))) {
        msg = head + ',"b":' + stringify(bytesToBase64(args)) + '}';
      } else {
        var a = args === undefined ? '{}' : stringify(args);
        msg = head + ',"a":' + (a === undefined ? 'null' : a) + '}';
      }
    } catch (e) {
      return PromiseCtor.reject(text(e));
    }
    return new PromiseCtor(function (resolve, reject) {
      waiting.set(id, { resolve: resolve, reject: reject });
      post(msg).then(function (r) {
        if (r !== '@APART@') settle(id, r);
      }, function (e) {
        waiting.delete(id);
        reject(text(e));
      });
    });
  }
  // The pieces of a long reply, joined as a rope: the page copies the text
  // once, when it parses it.
  defineProperty(window, '__WEBSHELL_REPLY__', { value: function (k, id, piece, more) {
    if (k !== KEY) return;
    var w = waiting.get(id);
    if (!w) return;
    w.text = w.text === undefined ? StringCtor(piece) : w.text + piece;
    if (!more) settle(id, w.text);
  } });

  var listeners = new MapCtor();
  var nextLocal = 1;
  function listen(event, handler) {
    if (typeof handler !== 'function') return PromiseCtor.reject('listen needs a handler function');
    var name = StringCtor(event);
    var local = nextLocal++;
    listeners.set(local, { event: name, fn: handler });
    return send('plugin:event|listen', { event: name }).then(function (id) {
      var done = false;
      return function unlisten() {
        if (done) return PromiseCtor.resolve();
        done = true;
        listeners.delete(local);
        return send('plugin:event|unlisten', { event: name, eventId: id }).then(function () {}, function () {});
      };
    }, function (e) {
      listeners.delete(local);
      throw e;
    });
  }
  function emitTo(label, event, payload) {
    return send('plugin:event|emit_to', { target: StringCtor(label), event: StringCtor(event),
      payload: payload === undefined ? null : payload }).then(function () {});
  }
  function emit(event, payload) {
    return send('plugin:event|emit', { event: StringCtor(event),
      payload: payload === undefined ? null : payload }).then(function () {});
  }
  // Hands an event to its listeners. What it returns settles to true once
  // each listener has taken the event: at once, or when the promise a
  // listener returned settles. The program waits for that only where it
  // needs the page ready before it shows the window.
  defineProperty(window, '__WEBSHELL_DELIVER__', { value: function (k, event, payload) {
    if (k !== KEY) return;
    var pending = 1, done;
    var taken = new PromiseCtor(function (resolve) { done = resolve; });
    function one() { if (--pending === 0) done(true); }
    listeners.forEach(function (l) {
      if (l.event !== event) return;
      var r;
      try { r = l.fn({ event: event, payload: payload }); } catch (e) { logError(e); return; }
      pending++;
      then.call(PromiseCtor.resolve(r), one, function (e) { logError(e); one(); });
    });
    one();
    return taken;
  } });
  // The program shows a script dialog or a print only for this document:
  // just before each of its own, this document tells the program (with its
  // key) what it is about to ask, and the program answers any dialog that
  // comes without that word (a frame's, however it got there) at once,
  // without showing it. A frame of another origin cannot reach these
  // functions, and the word is posted in the same turn as the dialog, so
  // nothing of a frame's runs between the two.
  var dialogs = handlers.@DIALOG_NAME@;
  var vouch = dialogs ? dialogs.postMessage.bind(dialogs) : null;
  function own(kind, original, texts) {
    if (!vouch || typeof original !== 'function') return;
    window[kind] = function () {
      var args = [];
      for (var i = 0; i < texts && i < arguments.length; i++) {
        // The browser's own conversion throws for these.
        if (typeof arguments[i] === 'symbol') return apply(original, window, arguments);
        args.push(arguments[i] === undefined ? '' : StringCtor(arguments[i]));
      }
      vouch(KEY + '\n' + kind + '\n' + (args.length ? args[0] : ''));
      return apply(original, window, args);
    };
  }
  own('alert', window.alert, 1);
  own('confirm', window.confirm, 1);
  own('prompt', window.prompt, 2);
  own('print', window.print, 0);

  defineProperty(window, '__WEBSHELL__', { value: freeze({
    invoke: function (cmd, args) { return send(cmd, args); },
    listen: listen,
    emitTo: emitTo,
    emit: emit
  }) });
})();
