#!/usr/bin/env bash
# Runs a command as a screen reader's user would: on an X server of its own (Xvfb on a free
# display), a private session bus with the accessibility bus launched on it, and Qt's
# accessibility bridge on. Everything started here ends with the command.
set -euo pipefail

xvfb_log=$(mktemp)
display_pipe=$(mktemp -u)
mkfifo "$display_pipe"
# Only the abstract socket, private to the network namespace (see with-xvfb.sh).
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -nolisten unix 3>"$display_pipe" >"$xvfb_log" 2>&1 &
xvfb_pid=$!
cleanup() {
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  rm -f "$display_pipe" "$xvfb_log"
}
trap cleanup EXIT

display=""
if ! read -r -t 20 display <"$display_pipe" || [[ -z "$display" ]]; then
  echo "Xvfb did not start:" >&2
  cat "$xvfb_log" >&2
  exit 1
fi

export DISPLAY=":$display"
export QT_QPA_PLATFORM=xcb
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
export QT_ACCESSIBILITY=1
export NO_AT_BRIDGE=0
unset AT_SPI_BUS_ADDRESS

# The accessibility bus is started on demand by the session bus (org.a11y.Bus); asking for
# its address once up front keeps that start out of the first test's time.
dbus-run-session -- bash -c '
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
    org.a11y.Bus.GetAddress >/dev/null 2>&1 || true
  exec "$@"' with-accessibility-bus "$@"
