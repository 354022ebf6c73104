#!/usr/bin/env bash
# The X server of with-xvfb.sh keeps serving new clients after another network namespace's
# server came and went on the same display number (abstract sockets are per namespace, so
# every test's server picks the same one) and then its own last client left and it reset.
# Runs in a mount namespace with a private /tmp/.X11-unix: the other server touches no socket
# file of the machine's.
set -euo pipefail
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"

case "${1:-}" in
--other)
  # Another test's server on display $2, up (it writes its number once it listens), then gone.
  ready="$(mktemp)"
  Xvfb ":$2" -displayfd 3 -nolisten tcp 3>"$ready" >/dev/null 2>&1 &
  other=$!
  until [[ -s "$ready" ]]; do
    kill -0 "$other" 2>/dev/null || { echo "the other X server did not start" >&2; exit 1; }
    sleep 0.05
  done
  kill "$other"
  wait "$other" || true
  rm -f "$ready"
  exit 0
  ;;
--clients)
  unshare --net "$self" --other "${DISPLAY#:}"
  # The only client: the server resets once it leaves, and the next must still be served.
  timeout 60 xdpyinfo >/dev/null
  if ! timeout 60 xdpyinfo >/dev/null; then
    echo "FAILED: the X server did not answer a client after its reset" >&2
    exit 1
  fi
  echo "the X server answered after its reset"
  exit 0
  ;;
--inside)
  ip link set lo up
  mkdir -p /tmp/.X11-unix
  mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
  exec "$(dirname "$self")/with-xvfb.sh" "$self" --clients
  ;;
esac

if ! unshare --mount --net true 2>/dev/null; then
  echo "skipped: mount and network namespaces are refused here"
  exit 77
fi
exec unshare --mount --net "$self" --inside
