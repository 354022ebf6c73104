#!/usr/bin/env bash
# The watchdog's scan cost against the log's size, and classification speed against plain
# reading. Builds first; prints Google Benchmark's table, then the two ratios.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
"$root/scripts/build" >/dev/null
exec "$root/build/bench/telemetry/telemetry_bench" "$@"
