#!/usr/bin/python3
"""A window that offers one file for dragging, as a file manager would.

  drag_source.py PATH X Y"""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

path, x, y = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
window = Gtk.Window(title="drag source")
window.set_default_size(300, 200)
window.move(x, y)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK,
                    [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)
box.connect("drag-data-get", lambda w, ctx, data, info, time:
            data.set_uris([GLib.filename_to_uri(path, None)]))
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
