"""The baseline of the window benchmark: a bare GTK window of the same size
with a WebKitGTK view that loads a one-line page, nothing else.

    bare_webview.py [blank|page]

blank: the view keeps WebKit's default white background, so the screen
changes as soon as the empty view is drawn, before the page has even
committed (the benchmark's old baseline).
page: the window and the view have the program's background colour
#08090B, so only the page itself (a white body with a line of text) changes
the screen: a first paint of content, as the program's is measured.

With WREN_USB_TRACE set it writes the same "wren-trace STEP MS" lines as the
program (wall clock in milliseconds), and the page's own timings once it has
loaded, so the benchmark can set its steps beside the program's."""
import os
import sys
import time

TRACE = "WREN_USB_TRACE" in os.environ


def trace(step):
    if TRACE:
        print(f"wren-trace {step} {time.time() * 1000:.1f}", file=sys.stderr, flush=True)


import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gdk, GLib, Gtk, WebKit2  # noqa: E402

trace("imports")

# The same script the program uses for its page's timings.
PAGE_TIMINGS = """JSON.stringify((() => {
  const o = performance.timeOrigin, n = performance.getEntriesByType('navigation')[0] || {};
  const at = (t) => t ? +(o + t).toFixed(1) : null;
  return {
    html: at(n.responseEnd), interactive: at(n.domInteractive), dom: at(n.domContentLoadedEventEnd),
    resources: performance.getEntriesByType('resource').map((r) => [r.name.replace(/^.*\\//, ''), at(r.startTime), at(r.responseEnd)]),
    paints: performance.getEntriesByType('paint').map((p) => [p.name, at(p.startTime)]),
    marks: performance.getEntriesByType('mark').map((m) => [m.name, at(m.startTime)]),
    fonts: document.fonts ? document.fonts.status : ''
  };
})())"""

mode = sys.argv[1] if len(sys.argv) > 1 else "blank"
win = Gtk.Window(title="Bare WebKit")
win.set_default_size(1040, 760)
view = WebKit2.WebView()
if mode == "page":
    bg = Gdk.RGBA()
    bg.parse("#08090B")
    view.set_background_color(bg)
    css = Gtk.CssProvider()
    css.load_from_data(b"window { background-color: #08090B; }")
    win.get_style_context().add_provider(css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
trace("view")
win.add(view)


def timings_done(v, result):
    value = v.evaluate_javascript_finish(result)
    if value is not None:
        print(f"wren-trace page {value.to_string()}", file=sys.stderr, flush=True)


def load_changed(v, event):
    if event == WebKit2.LoadEvent.COMMITTED:
        trace("committed")
    elif event == WebKit2.LoadEvent.FINISHED:
        trace("loaded")
        if TRACE:  # read a little later, as the program's are (its paints come after its load)
            GLib.timeout_add(700, lambda: v.evaluate_javascript(PAGE_TIMINGS, -1, None, None, None, timings_done) and False)


view.connect("load-changed", load_changed)
view.load_html("<body style='background:#fff;font:40px sans-serif'>Baseline page</body>", "about:blank")
win.connect("destroy", Gtk.main_quit)
win.show_all()
trace("shown")
Gtk.main()
