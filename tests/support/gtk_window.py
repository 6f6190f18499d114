"""A GTK 3 test window for accessibility tests: a button and a text field.

Run with Debian's /usr/bin/python3 (it has the GObject bindings). Prints "ready" once the
window is shown, then runs until it is ended.
Usage: gtk_window.py [title]
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

title = sys.argv[1] if len(sys.argv) > 1 else "Pelko AX test"
window = Gtk.Window(title=title)
window.set_default_size(320, 160)
window.move(200, 150)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8)
box.set_border_width(12)
button = Gtk.Button(label="Press Me")
entry = Gtk.Entry()
entry.set_text("hello")
box.pack_start(button, False, False, 0)
box.pack_start(entry, False, False, 0)
window.add(box)
window.connect("destroy", Gtk.main_quit)
window.show_all()


def announce():
    print("ready", flush=True)
    return False


GLib.timeout_add(200, announce)
Gtk.main()
