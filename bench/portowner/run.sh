#!/usr/bin/env bash
# Who owns a loopback socket, asked of the kernel about the one socket against reading all of
# /proc/net/tcp and tcp6, with 10,000 loopback connections open (pass another count as the
# first argument). Builds first; runs in a network namespace of its own where it may, so the
# machine's own connections do not count and none of its ports are touched. Prints the
# median cost of each and their ratio.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
"$root/scripts/build" >/dev/null
bench="$root/build/bench/portowner/portowner_bench"
[[ -x "$bench" ]] || { echo "portowner_bench was not built" >&2; exit 1; }
if [[ $(id -u) -eq 0 ]] && unshare -n true 2>/dev/null; then
  exec unshare -n bash -c 'ip link set lo up && exec "$0" "$@"' "$bench" "$@"
fi
echo "(no network namespace: the machine's own connections are counted as well)"
exec "$bench" "$@"
