"""A real GTK 3 application that repaints its whole window every period: the road bench's
scene of an application redrawing the screen, as a video player or a game does.

Run with Debian's /usr/bin/python3 (it has the GObject bindings). Prints "ready" once the
window is shown, then runs until it is ended.
Usage: gtk_repaint.py WIDTH HEIGHT PERIOD_MS
"""
import sys

import cairo
import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

width, height, period = (int(a) for a in sys.argv[1:4])
window = Gtk.Window(title="road bench repaint")
window.set_decorated(False)
window.set_default_size(width, height)
window.move(0, 0)
area = Gtk.DrawingArea()
window.add(area)
frame = [0]


def draw(_widget, cr):
    # Every pixel changes every frame: a gradient that slides, with bands over it.
    t = frame[0]
    gradient = cairo.LinearGradient((t * 37) % width, 0, width, height)
    gradient.add_color_stop_rgb(0, (t % 64) / 64, 0.3, 0.6)
    gradient.add_color_stop_rgb(1, 0.2, (t % 32) / 32, 0.1)
    cr.set_source(gradient)
    cr.paint()
    cr.set_source_rgba(1, 1, 1, 0.25)
    for y in range(t % 40, height, 40):
        cr.rectangle(0, y, width, 8)
    cr.fill()
    return False


def tick():
    frame[0] += 1
    area.queue_draw()
    return True


def announce():
    print("ready", flush=True)
    return False


area.connect("draw", draw)
window.connect("destroy", Gtk.main_quit)
window.show_all()
GLib.timeout_add(period, tick)
GLib.timeout_add(300, announce)
Gtk.main()
