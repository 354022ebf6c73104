#!/usr/bin/env bash
# Runs a test binary with a fresh, unlocked gnome-keyring on the current (private) session
# bus, in a temporary home so the real keyring is never touched.
set -euo pipefail
home="$(mktemp -d)"
daemon=0
trap 'kill "$daemon" 2>/dev/null || true; rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
export XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" && chmod 700 "$XDG_RUNTIME_DIR"
# Unlocking with a password creates the login collection without asking a prompter. The
# daemon's streams go to files so it holds none of the caller's pipes open.
head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$home/pw"
gnome-keyring-daemon --unlock --foreground --components=secrets <"$home/pw" >"$home/env" 2>"$home/log" &
daemon=$!
# Ready once the login collection is written and the daemon owns the service's name on the
# bus: a client that asks before that makes the bus start a second daemon, which knows no
# login collection.
owned() {
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true
}
ready=0
for _ in $(seq 400); do
  if [[ -f "$XDG_DATA_HOME/keyrings/login.keyring" ]] && owned; then
    ready=1
    break
  fi
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.05
done
if ((!ready)); then
  echo "with-keyring: the keyring daemon did not become ready:" >&2
  cat "$home/log" >&2
  exit 1
fi
"$@"
