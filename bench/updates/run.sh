#!/usr/bin/env bash
# Update download benchmark. Serves a 100 MB archive from the stand-in service on loopback and
# measures, each the median of N runs:
#  1. the updaters' download phase (transfer into a private folder, SHA-256 check, progress
#     handed to the main thread), with the longest pause of the main thread's 5 ms timer;
#  2. the yardstick: `curl` fetching the same file plus `sha256sum` hashing it.
# Prints the ratio (goal at most 1.3) and the longest main-thread pause (goal at most 50 ms).
# Usage: bench/updates/run.sh [build-dir] [runs] [megabytes]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
runs="${2:-5}"
megabytes="${3:-100}"
driver="$build/bench/updates/bench_update_download"
service="$build/bin/quorvane-service"
[[ -x "$driver" && -x "$service" ]] || { echo "build first: ninja -C $build" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed for the yardstick" >&2; exit 1; }

work="$(mktemp -d)"
pid=""
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/data/objects/downloads" "$work/out"
head -c "$((megabytes * 1024 * 1024))" /dev/urandom > "$work/data/objects/downloads/big.tar.gz"
digest=$(sha256sum "$work/data/objects/downloads/big.tar.gz" | cut -d' ' -f1)
"$service" --port 0 --data "$work/data" > "$work/service.log" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q listening "$work/service.log" && break; sleep 0.1; done
url="$(grep -o 'http://127.0.0.1:[0-9]*' "$work/service.log" | head -1)/downloads/big.tar.gz"

now_ms() { date +%s%3N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
own=(); gaps=(); base=()
export QT_QPA_PLATFORM=offscreen
for i in $(seq "$runs"); do
  read -r ms gap _ < <("$driver" "$url" "$digest" "$work/out/own$i")
  own+=("$ms"); gaps+=("$gap")
  rm -f "$work/out/own$i"
  start=$(now_ms)
  curl -sf -o "$work/out/curl$i" "$url"
  sha256sum "$work/out/curl$i" >/dev/null
  base+=("$(( $(now_ms) - start ))")
  rm -f "$work/out/curl$i"
done
o=$(printf '%s\n' "${own[@]}" | median)
b=$(printf '%s\n' "${base[@]}" | median)
g=$(printf '%s\n' "${gaps[@]}" | sort -n | tail -1)
echo "download + verify, ${megabytes} MB (median of $runs): ${o} ms"
echo "curl + sha256sum (median of $runs): ${b} ms"
awk -v a="$o" -v b="$b" 'BEGIN { printf "ratio: %.2f (goal <= 1.30)\n", a / b }'
echo "longest main-thread pause during a download: ${g} ms (goal <= 50)"
