#!/usr/bin/env bash
# Install benchmark. Measures, in one run:
#  1. the installer's own work: a whole install under a fresh home with the fixed pauses
#     removed (the final gateway restart is left out, as it only starts work that runs on,
#     and the old gateway is looked for on a free port, so nothing is ever killed);
#  2. the yardstick: `tar xzf` of the same runtime archive plus one "init-config.js" run;
#  3. the floor any installer has to pay: the yardstick plus one more bare Node.js start-up
#     (the installer runs two scripts, extract-bundle.js and init-config.js);
# each the median of N runs, and prints the ratios (the goal against the floor is at most 1.5).
# Usage: bench/install/run.sh [build-dir] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
runs="${2:-7}"
bundle="$build/Quorvane.app"
driver="$build/bench/install/bench_install"
resources="$bundle/Contents/Resources"
arch=$(uname -m | grep -Eq 'arm|aarch64' && echo arm64 || echo x86_64)
archive="$resources/vantorix-bundle-$arch.tar.gz"
node="$resources/node/$arch/node"
[[ -x "$driver" && -f "$archive" ]] || { echo "build first: ninja -C $build" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen QUORVANE_CLOCK_SCALE=0 LANGUAGE=en
# The runs consume an update marker of their own, never the machine's.
export QUORVANE_UPDATE_MARKER="$work/update-marker"

now_ms() { date +%s%3N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

install_ms=()
base_ms=()
node_ms=()
for i in $(seq "$runs"); do
  home="$work/home$i"
  mkdir -p "$home"
  install_ms+=("$(HOME="$home" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home" TMPDIR="$work" "$driver" "$bundle" | tail -1)")

  target="$work/tar$i"
  state="$work/state$i"
  mkdir -p "$target"
  start=$(now_ms)
  tar xzf "$archive" -C "$target"
  env -i PATH=/usr/bin:/bin:/usr/sbin:/sbin HOME="$work" "$node" "$resources/init-config.js" \
    "$state" 8789 quorvane "$state/bin/vantorix" "$resources" --mode first-run >/dev/null
  base_ms+=("$(( $(now_ms) - start ))")

  # The second script's start-up, which no installer running two scripts avoids.
  start=$(now_ms)
  env -i "$node" -e 0
  node_ms+=("$(( $(now_ms) - start ))")
done

install=$(printf '%s\n' "${install_ms[@]}" | median)
base=$(printf '%s\n' "${base_ms[@]}" | median)
node_start=$(printf '%s\n' "${node_ms[@]}" | median)
floor=$(( base + node_start ))
echo "install (own work, median of $runs): ${install} ms"
echo "tar xzf + init-config.js (median of $runs): ${base} ms"
echo "bare Node.js start-up (median of $runs): ${node_start} ms"
echo "floor (tar xzf + init-config.js + one bare Node.js start-up): ${floor} ms"
awk -v a="$install" -v b="$base" 'BEGIN { printf "ratio to tar xzf + init-config.js: %.2f\n", a / b }'
awk -v a="$install" -v f="$floor" 'BEGIN { printf "ratio to the floor: %.2f (goal <= 1.50)\n", a / f }'
