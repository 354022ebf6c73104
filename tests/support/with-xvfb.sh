#!/usr/bin/env bash
# Runs a command with DISPLAY on an X server of its own: the server picks a free display and
# says which; it ends with the command.
set -euo pipefail
dir="$(mktemp -d)"
xvfb=0
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$dir"' EXIT
# Only the abstract socket, which a network namespace keeps private: the socket file under
# /tmp/.X11-unix is shared with servers of other namespaces on the same display number, and one
# of them removing it leaves this server deaf to new clients after its next reset.
Xvfb -displayfd 3 -nolisten tcp -nolisten unix -screen 0 1280x900x24 3>"$dir/display" >"$dir/log" 2>&1 &
xvfb=$!
for _ in $(seq 200); do
  [[ -s "$dir/display" ]] && break
  sleep 0.05
done
[[ -s "$dir/display" ]] || { echo "Xvfb did not start:" >&2; cat "$dir/log" >&2; exit 1; }
DISPLAY=":$(head -n1 "$dir/display")"
export DISPLAY
"$@"
