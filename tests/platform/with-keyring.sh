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
for _ in $(seq 100); do
  [[ -f "$XDG_DATA_HOME/keyrings/login.keyring" ]] && break
  sleep 0.1
done
"$@"
