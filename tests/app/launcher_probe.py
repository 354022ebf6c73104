#!/usr/bin/python3
"""Looks up a launcher entry the way desktop menus and launchers do (GIO, over the XDG data
folders of the environment) and prints what they see as JSON; with "launch", starts it by its
id as `gtk-launch` or a menu does, passing the given URIs."""
import json
import sys

from gi.repository import Gio

desktop_id = sys.argv[1]
info = Gio.DesktopAppInfo.new(desktop_id)
if len(sys.argv) > 2 and sys.argv[2] == "launch":
    if info is None:
        print(json.dumps({"launched": False}))
        sys.exit(0)
    print(json.dumps({"launched": info.launch_uris(sys.argv[3:], None)}))
    sys.exit(0)

handler = Gio.AppInfo.get_default_for_uri_scheme("quorvane")
print(json.dumps({
    "found": info is not None,
    "listed": info is not None and info.should_show(),
    "name": info.get_name() if info else "",
    "icon": info.get_icon().to_string() if info and info.get_icon() else "",
    "windowClass": (info.get_startup_wm_class() or "") if info else "",
    "schemeHandler": handler.get_id() if handler else "",
}))
