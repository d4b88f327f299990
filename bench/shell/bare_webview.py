"""The baseline of the window benchmark: a bare GTK window of the same size
with a WebKitGTK view that loads a one-line page, nothing else."""
import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2  # noqa: E402

win = Gtk.Window(title="Bare WebKit")
win.set_default_size(1040, 760)
view = WebKit2.WebView()
win.add(view)
view.load_html("<body style='background:#fff;font:40px sans-serif'>Baseline page</body>", "about:blank")
win.connect("destroy", Gtk.main_quit)
win.show_all()
Gtk.main()
