#!/usr/bin/env python3
"""Reads a running application the way a screen reader does, over the accessibility bus.

  atspi_tree.py dump PID          every window of the application with process PID and all
                                  that lies in it, as JSON lines: path, role, name,
                                  description (a tooltip), actions
  atspi_tree.py press PID PATH    runs the first action of the object at PATH (indices joined
                                  by dots, as dump prints them) and prints its result

Exits 3 when no application with that process is on the bus.
"""
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# A large window has a few hundred objects; nothing a test shows is deeper than this.
MAX_DEPTH = 40


def find_application(pid, wait_seconds=10.0):
    deadline = time.monotonic() + wait_seconds
    while True:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is not None and app.get_process_id() == pid:
                    return app
            except Exception:  # an application that left the bus meanwhile
                continue
        if time.monotonic() > deadline:
            return None
        time.sleep(0.2)


def actions_of(node):
    try:
        action = node.get_action_iface()
    except Exception:
        return []
    if action is None:
        return []
    return [action.get_action_name(i) for i in range(action.get_n_actions())]


def walk(node, path, out, depth=0):
    try:
        states = node.get_state_set()
        out.append({
            "path": ".".join(str(i) for i in path),
            "role": node.get_role_name(),
            "name": node.get_name() or "",
            "description": node.get_description() or "",
            "actions": actions_of(node),
            "showing": states.contains(Atspi.StateType.SHOWING),
        })
        count = node.get_child_count()
    except Exception as error:  # a window closed while being read
        out.append({"path": ".".join(str(i) for i in path), "error": str(error)})
        return
    if depth >= MAX_DEPTH:
        return
    for i in range(count):
        child = node.get_child_at_index(i)
        if child is not None:
            walk(child, path + [i], out, depth + 1)


def node_at(app, path):
    node = app
    for index in (int(p) for p in path.split(".") if p != ""):
        node = node.get_child_at_index(index)
        if node is None:
            return None
    return node


def main(argv):
    if len(argv) < 3 or argv[1] not in ("dump", "press"):
        print(__doc__, file=sys.stderr)
        return 2
    app = find_application(int(argv[2]))
    if app is None:
        print("no application with process %s on the accessibility bus" % argv[2],
              file=sys.stderr)
        return 3
    if argv[1] == "dump":
        out = []
        walk(app, [], out)
        for entry in out:
            print(json.dumps(entry, ensure_ascii=False))
        return 0
    node = node_at(app, argv[3] if len(argv) > 3 else "")
    if node is None:
        print("nothing at %s" % argv[3], file=sys.stderr)
        return 4
    action = node.get_action_iface()
    if action is None or action.get_n_actions() == 0:
        print("no action at %s" % argv[3], file=sys.stderr)
        return 4
    print(json.dumps({"done": bool(action.do_action(0))}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
