// The page side of the bridge, injected at document start into the top frame of every web view.
// It defines the global `__ORVEL__` (invoke, listen, emit, emitTo; plug-ins add theirs) only on the
// application's own origin. The per-view token lives in the closure: a frame of another origin
// cannot read it, so a message it posts to the handler directly is dropped by native code.
#include "bridge_script.hpp"

namespace orvel::shell {

namespace {

// bridge_script puts JSON text in place of `__ORIGINS__` and `__TOKEN__`. Byte arguments travel as
// base64 in "r" and anything else as JSON in "a"; the bytes are turned into text 0x8000 at a time,
// because `apply` passes each byte as an argument and engines limit how many a call may have.
// `deliver` walks a copy of the callbacks, so one may add or remove listeners while it runs, and a
// callback that throws does not keep the event from the others.
constexpr std::string_view kTemplate = R"JS((() => {
  'use strict';
  const origins = __ORIGINS__;
  if (window.top !== window || !origins.includes(window.location.origin)) return;
  if (Object.prototype.hasOwnProperty.call(window, '__ORVEL__')) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvel;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = __TOKEN__;
  const listeners = new Map();
  let nextId = 1;

  const toBase64 = (bytes) => {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  };

  const invoke = async (command, args) => {
    const message = { t: token, c: String(command) };
    if (args instanceof ArrayBuffer) args = new Uint8Array(args);
    if (ArrayBuffer.isView(args)) {
      message.r = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    } else {
      message.a = args === undefined ? {} : args;
    }
    const reply = JSON.parse(await post(JSON.stringify(message)));
    if (reply.ok) return reply.v;
    throw reply.e;
  };

  const unlistenLocal = (event, id) => {
    const set = listeners.get(event);
    if (!set) return false;
    set.delete(id);
    if (set.size === 0) listeners.delete(event);
    return true;
  };

  const listen = async (event, callback) => {
    await invoke('event:listen', { event });
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    return () => {
      if (unlistenLocal(event, id)) invoke('event:unlisten', { event }).catch(() => {});
    };
  };

  const deliver = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const callback of Array.from(set.values())) {
      try { callback({ event, payload }); } catch (error) { console.error(error); }
    }
  };

  // The global stays open for the plug-ins' scripts to attach their interfaces; the shell's own
  // members cannot be replaced.
  const fixed = (value) => ({ value, writable: false, configurable: false, enumerable: true });
  const shell = Object.defineProperties({}, {
    invoke: fixed(invoke),
    listen: fixed(listen),
    emit: fixed((event, payload) => invoke('event:emit', { event, payload: payload ?? null })),
    emitTo: fixed((target, event, payload) => invoke('event:emit_to', { target, event, payload: payload ?? null })),
  });
  Object.defineProperty(window, '__ORVEL__', { value: shell, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__ORVEL_INTERNALS__', {
    value: Object.freeze({ deliver }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

// The search resumes after the inserted text, so a replacement that contains `what` is not
// expanded again. `what` must not be empty, or the loop would never end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (auto at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

}  // namespace

std::string bridge_script(std::string_view token, const std::vector<std::string>& origins) {
    std::string script(kTemplate);
    // The dumped array of strings is a valid script literal, with quotes and backslashes already
    // escaped.
    replace_all(script, "__ORIGINS__", Json(origins).dump());
    replace_all(script, "__TOKEN__", Json(std::string(token)).dump());
    return script;
}

// For the event "tick" and the payload 1 the call at the end reads `deliver("tick", 1);`. The test
// in front of it makes the script do nothing on a page where the bridge did not install itself.
// Bytes that are not valid UTF-8 are replaced, where the default handler of dump() would throw.
std::string event_script(std::string_view event, const Json& payload) {
    // dump() escapes U+2028/2029? JSON is a subset of modern JS (ES2019), so a JSON text is a
    // literal.
    return "window.__ORVEL_INTERNALS__ && window.__ORVEL_INTERNALS__.deliver(" +
           Json(std::string(event)).dump(-1, ' ', false, Json::error_handler_t::replace) + ", " +
           payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
}

}  // namespace orvel::shell

#include <array>

#include "orvel/common/strict_json.hpp"

namespace orvel::shell {

namespace {

// Strict decoding: the length must be a multiple of four, and whitespace or any other character
// outside the alphabet refuses the whole text. Empty text decodes to no bytes.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    static constexpr auto table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        constexpr std::string_view alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < alphabet.size(); ++i)
            t[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
        return t;
    }();
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            // Padding counts only in the last two places of the final group. Elsewhere "=" falls
            // through to the table, where it has no value and is refused.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            // Once padding has begun nothing but padding may follow, so "AB=C" is refused.
            if (pad) return std::nullopt;
            v[k] = table[static_cast<unsigned char>(c)];
            if (v[k] < 0) return std::nullopt;
        }
        // Four 6-bit values form 24 bits. "TWE=" gives 19, 22, 4 and 0, so n is 0x4D6100; with one
        // pad the bytes 0x4D and 0x61 are kept and the last is dropped.
        const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) |
                           unsigned(v[3]);
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

}  // namespace

std::expected<BridgeMessage, Error> parse_bridge_message(std::string_view text) {
    // The size is checked before parsing, so an oversized message costs no parse.
    if (text.size() > kMaxBridgeMessage) return std::unexpected(Error{"the call is too large"});
    auto parsed = orvel::json::parse_strict_ordered(text);
    if (!parsed || !parsed->is_object()) return std::unexpected(Error{"malformed call"});
    auto& object = *parsed;
    auto token = object.find("t");
    auto command = object.find("c");
    // Token and command are only checked for presence and type here; the token is copied out and
    // not compared with anything.
    if (token == object.end() || !token->is_string() || command == object.end() ||
        !command->is_string()) {
        return std::unexpected(Error{"malformed call"});
    }
    BridgeMessage message;
    message.token = token->get<std::string>();
    message.command = command->get<std::string>();
    // When a message carries both "r" and "a", the bytes win and "a" is ignored. With neither, the
    // payload keeps its default value.
    if (auto raw = object.find("r"); raw != object.end()) {
        if (!raw->is_string()) return std::unexpected(Error{"malformed call"});
        auto bytes = decode_base64(raw->get_ref<const std::string&>());
        if (!bytes) return std::unexpected(Error{"malformed call"});
        message.payload.raw = std::move(*bytes);
        // The JSON side is set to null so that arguments do not appear next to the raw bytes.
        message.payload.json = nullptr;
    } else if (auto args = object.find("a"); args != object.end()) {
        message.payload.json = std::move(*args);
    }
    return message;
}

std::string reply_envelope(bool ok, const Json& value) {
    Json envelope = Json::object();
    envelope["ok"] = ok;
    // The key must match what `invoke` in the page script reads: it returns "v" when "ok" is true
    // and throws "e" otherwise.
    envelope[ok ? "v" : "e"] = value;
    // Invalid UTF-8 in a command's answer is replaced, so it cannot make dump() throw and leave
    // the page without a reply.
    return envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace orvel::shell
