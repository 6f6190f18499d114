"""A GTK 3 test window for keyboard tests: a text field and the shortcuts a Linux
application binds, reporting on standard output what it receives.

Run with Debian's /usr/bin/python3 (it has the GObject bindings). Lines, each a JSON
text after its word:
  ready                      the window is shown and its field has the focus
  text "<field text>"        the field changed
  clipboard "<text>"         the clipboard changed and holds this text
  accel "<name>"             a bound shortcut fired (undo, redo, save, find, close, new_tab,
                             quit, back, forward, fullscreen, print, print_region)
  key "<keyval name>" <state> a key press reached the window
  focus 1|0                  the window got or lost the keyboard focus
Usage: gtk_keys_window.py [title [initial text]]  (the initial text starts selected)
"""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402

title = sys.argv[1] if len(sys.argv) > 1 else "Pelko keys test"
initial = sys.argv[2] if len(sys.argv) > 2 else ""


def say(*parts):
    print(" ".join(parts), flush=True)


window = Gtk.Window(title=title)
window.set_default_size(360, 120)
entry = Gtk.Entry()
entry.set_text(initial)
window.add(entry)

accels = Gtk.AccelGroup()
window.add_accel_group(accels)
for name, accel in [
    ("undo", "<Control>z"),
    ("redo", "<Control><Shift>z"),
    ("save", "<Control>s"),
    ("find", "<Control>f"),
    ("close", "<Control>w"),
    ("new_tab", "<Control>t"),
    ("quit", "<Control>q"),
    ("back", "<Alt>Left"),
    ("forward", "<Alt>Right"),
    ("fullscreen", "F11"),
    ("print", "Print"),
    ("print_region", "<Shift>Print"),
]:
    key, mods = Gtk.accelerator_parse(accel)
    accels.connect(key, mods, Gtk.AccelFlags.VISIBLE,
                   lambda *_a, n=name: say("accel", json.dumps(n)) or True)

clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)


def on_owner_change(*_args):
    clipboard.request_text(
        lambda _c, text: say("clipboard", json.dumps(text or "", ensure_ascii=False)))


clipboard.connect("owner-change", on_owner_change)
entry.connect("changed",
              lambda e: say("text", json.dumps(e.get_text(), ensure_ascii=False)))


def on_key(_w, event):
    say("key", json.dumps(Gdk.keyval_name(event.keyval) or ""), str(int(event.state)))
    return False


window.connect("key-press-event", on_key)
window.connect("focus-in-event", lambda *_a: say("focus", "1") or False)
window.connect("focus-out-event", lambda *_a: say("focus", "0") or False)
window.connect("destroy", Gtk.main_quit)
window.show_all()


def announce():
    if not window.is_active():
        # With the server's time, so that the window manager does not take it for a
        # window stealing the focus.
        window.present_with_time(GdkX11.x11_get_server_time(window.get_window()))
        return True
    entry.grab_focus()
    entry.select_region(0, -1)
    say("ready")
    return False


GLib.timeout_add(200, announce)
Gtk.main()
