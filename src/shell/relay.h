// The two scripts that join the page to the bridge. The relay runs in an
// isolated script world of the top frame only, the one place where the
// bridge's message handler exists; the page-side script gives the page its
// window.wren objects. They talk through window messages whose source must
// be the top window itself, so a frame (which posts with its own window as
// source) can neither call the bridge nor forge replies or events.
#pragma once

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

inline constexpr const char* kPageScript = R"JS((() => {
  if (window.top !== window || location.protocol !== 'wren:') return;
  let seq = 0;
  const pending = new Map();
  const handlers = Object.create(null);
  window.addEventListener('message', (e) => {
    if (e.source !== window) return;
    const m = e.data;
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
    window.postMessage({ wren: 'call', kind, id, method, args: JSON.stringify(args) }, '*');
  });
  const app = {};
  for (const name of ['Info', 'Steps', 'OpenGuide', 'Cancel', 'Release', 'Releases', 'Download', 'ChooseISO',
                      'Drives', 'ConfirmErase', 'Prepare']) {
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

}  // namespace shell
