#include "framework/page_interface.hpp"

#include "util/base64.hpp"
#include "util/text.hpp"

#include <string>

namespace varn::framework {
namespace {

// Everything the script needs is captured while the document starts, before
// any script of the page runs, so a page cannot replace it afterwards. The
// key appears only inside this closure and inside the message text; the
// message text is built by concatenation, not from an object, so no page
// hook (a toJSON on Object.prototype, a setter) ever sees the key.
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  var KEY = '@KEY@';
  if (window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var mh = handlers && handlers.@NAME@;
  if (!mh || window.__WEBSHELL__) return;
  var post = mh.postMessage.bind(mh);
  var stringify = JSON.stringify, parse = JSON.parse;
  var PromiseCtor = Promise, MapCtor = Map, StringCtor = String;
  var defineProperty = Object.defineProperty, freeze = Object.freeze;
  var ArrayBufferCtor = ArrayBuffer, isView = ArrayBuffer.isView, Uint8 = Uint8Array;
  var fromCharCode = String.fromCharCode, toBase64 = window.btoa.bind(window);
  var logError = console.error.bind(console);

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
  defineProperty(window, '__WEBSHELL_DELIVER__', { value: function (k, event, payload) {
    if (k !== KEY) return;
    listeners.forEach(function (l) {
      if (l.event !== event) return;
      try { l.fn({ event: event, payload: payload }); } catch (e) { logError(e); }
    });
  } });
  defineProperty(window, '__WEBSHELL__', { value: freeze({
    invoke: function (cmd, args) { return send(cmd, args); },
    listen: listen,
    emitTo: emitTo,
    emit: emit
  }) });
})();
)JS";

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

std::string bad_message(std::string_view why) { return util::fill_text(kBadMessageText, {why}); }

}  // namespace

std::string page_interface_script(std::string_view key) {
    std::string out(kScript);
    replace_all(out, "@KEY@", key);
    replace_all(out, "@NAME@", kMessageHandlerName);
    replace_all(out, "@APART@", kReplySentApart);
    return out;
}

std::expected<PageMessage, std::string> parse_page_message(std::string_view text) {
    if (text.size() > json::kPageMessageLimit) return std::unexpected(json::message_too_large_text());
    auto parsed = json::parse(text, json::page_message_options());
    if (!parsed) return std::unexpected(bad_message(parsed.error().text()));
    json::Value& v = *parsed;
    if (!v.is_object()) return std::unexpected(bad_message("not an object"));
    auto k = v.find("k");
    auto c = v.find("c");
    if (k == v.end() || !k->is_string()) return std::unexpected(bad_message("no key"));
    if (c == v.end() || !c->is_string()) return std::unexpected(bad_message("no command"));
    PageMessage out;
    out.key = k->get<std::string>();
    out.call.name = c->get<std::string>();
    if (auto i = v.find("i"); i != v.end() && i->is_number_unsigned()) out.call_id = i->get<std::uint64_t>();
    if (auto b = v.find("b"); b != v.end()) {
        if (!b->is_string()) return std::unexpected(bad_message("bytes are not base64 text"));
        auto bytes = util::base64_decode(b->get_ref<const std::string&>());
        if (!bytes) return std::unexpected(bad_message("bytes are not base64 text"));
        out.call.payload = RawBytes{std::move(*bytes)};
    } else if (auto a = v.find("a"); a != v.end()) {
        out.call.payload = std::move(*a);
    } else {
        out.call.payload = json::Value::object();
    }
    return out;
}

std::string page_answer_text(const Answer& answer) {
    std::string out;
    out.reserve(answer.json.size() + 1);
    out.push_back(answer.ok ? '1' : '0');
    out.append(answer.json);
    return out;
}

std::size_t reply_piece_end(std::string_view text, std::size_t from) {
    if (from >= text.size()) return text.size();
    std::size_t end = from + kReplyPieceBytes;
    if (end >= text.size()) return text.size();
    // A UTF-8 sequence is at most 4 bytes: past 3 continuation bytes the
    // text is not UTF-8 there, and any cut will do.
    for (int back = 0; back < 3 && end > from + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back)
        --end;
    return end;
}

std::string event_delivery_script(std::string_view key, std::string_view event, const json::Value& payload) {
    std::string out = "window.__WEBSHELL_DELIVER__&&window.__WEBSHELL_DELIVER__(\"";
    out.append(key);
    out.append("\",");
    json::dump_to(out, json::Value(std::string(event)));
    out.push_back(',');
    json::dump_to(out, payload);
    out.append(");");
    return out;
}

}  // namespace varn::framework
