#!/usr/bin/env bash
# Repair benchmark: the time from GuardianManager.triggerManualRepair (main gateway's agent
# unloaded, port free) to the main gateway answering "/healthz" again, against the time the
# bare runtime takes from exec to the same answer; medians and their ratio. The repair's
# fixed pauses are removed through the clock seam (QUORVANE_CLOCK_SCALE=0), so what remains
# is the repair's own work: its script, the launch agent and the runtime's start.
# It needs port 8789 to itself: as root it runs in a private network namespace.
# Usage: bench/repair/run.sh [build-dir] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
driver="$build/bench/repair/bench_repair"
[[ -x "$driver" ]] || { echo "build first: ninja -C $build" >&2; exit 1; }

work="$(mktemp -d)"
trap 'HOME="$work" XDG_RUNTIME_DIR="$work" "$build/Quorvane.app/Contents/MacOS/launchctl" unload \
  "$work/Library/LaunchAgents/ai.quorvane.gateway.plist" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen QUORVANE_CLOCK_SCALE=0 LANGUAGE=en
run=(env HOME="$work" XDG_RUNTIME_DIR="$work" XDG_CONFIG_HOME="$work/.config" TMPDIR="$work"
  "$driver" "$build/Quorvane.app" "$runs")
if [[ $(id -u) == 0 ]] && command -v unshare >/dev/null; then
  unshare --net sh -c 'ip link set lo up && exec "$@"' sh "${run[@]}" | grep -v '^\['
else
  "${run[@]}" | grep -v '^\['
fi
