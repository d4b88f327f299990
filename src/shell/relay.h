// The two scripts that join the page to the bridge. The relay runs in an
// isolated script world of the top frame only, the one place where the
// bridge's message handler exists; the page-side script gives the page its
// window.wren objects. They talk through window messages whose source must
// be the top window itself, so a frame (which posts with its own window as
// source) can neither call the bridge nor forge replies or events.
#pragma once

#include <string>

namespace shell {

inline constexpr const char* kWorldName = "wren";
inline constexpr const char* kHandlerName = "wren";

inline constexpr const char* kRelayScript = R"JS((() => {
  if (window.top !== window || location.protocol !== 'wren:') return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.wren;
  if (!handler) return;
  const post = (m) => window.postMessage(m, '*');
  window.addEventListener('message', (e) => {
    if (e.source !== window) return;
    const m = e.data;
    if (!m || typeof m !== 'object' || m.wren !== 'call') return;
    const id = m.id;
    handler.postMessage(JSON.stringify({ kind: String(m.kind), method: String(m.method), args: String(m.args) })).then(
      (v) => post({ wren: 'reply', id, ok: true, value: v }),
      (err) => post({ wren: 'reply', id, ok: false, value: String(err && err.message !== undefined ? err.message : err) }));
  });
  window.__wrenEvent = (name, payload) => post({ wren: 'event', name, payload });
})();)JS";

// The page-side script: window.wren.app with the controller's methods and
// window.wren.runtime, over a transport that defines send(m) and
// listen(fn) (see shell/protocol.h for the messages).
inline constexpr const char* kPageScriptBody = R"JS(
  let seq = 0;
  const pending = new Map();
  const handlers = Object.create(null);
  listen((m) => {
    if (!m || typeof m !== 'object') return;
    if (m.wren === 'reply') {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(JSON.parse(m.value)); else p.reject(String(m.value));
    } else if (m.wren === 'event') {
      const payload = JSON.parse(m.payload);
      for (const fn of (handlers[m.name] || []).slice()) {
        try { fn(payload); } catch (err) { console.error(err); }
      }
    }
  });
  const call = (kind, method, args) => new Promise((resolve, reject) => {
    const id = ++seq;
    pending.set(id, { resolve, reject });
    send({ wren: 'call', kind, id, method, args: JSON.stringify(args) });
  });
  const app = {};
  for (const name of ['Info', 'Steps', 'OpenGuide', 'Cancel', 'Release', 'Releases', 'Download', 'ChooseISO',
                      'Drives', 'ConfirmErase', 'Prepare', 'Running', 'PrepareProblem']) {
    app[name] = (...args) => call('app', name, args);
  }
  const runtime = {
    on(event, fn) { if (typeof fn === 'function') (handlers[event] = handlers[event] || []).push(fn); },
    logError(text) { return call('runtime', 'logError', [String(text)]); },
    setTheme(theme) { return call('runtime', 'setTheme', [String(theme)]); },
  };
  Object.defineProperty(window, 'wren', {
    value: Object.freeze({ app: Object.freeze(app), runtime: Object.freeze(runtime) }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";

// WebKitGTK: window messages to and from the relay.
inline std::string gtkPageScript() {
  return std::string(R"JS((() => {
  if (window.top !== window || location.protocol !== 'wren:') return;
  const send = (m) => window.postMessage(m, '*');
  const listen = (fn) => window.addEventListener('message', (e) => { if (e.source === window) fn(e.data); });)JS") +
         kPageScriptBody;
}

// WebView2: the web view's own message channel of the top document.
inline std::string webView2PageScript() {
  return std::string(R"JS((() => {
  if (window.top !== window || location.protocol !== 'wren:') return;
  const wv = window.chrome && window.chrome.webview;
  if (!wv) return;
  const send = (m) => wv.postMessage(m);
  const listen = (fn) => wv.addEventListener('message', (e) => fn(e.data));)JS") +
         kPageScriptBody;
}

}  // namespace shell
