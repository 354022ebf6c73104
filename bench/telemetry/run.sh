#!/usr/bin/env bash
# The watchdog's scan cost against the log's size, classification speed against plain
# reading, and the whole watchdog cycle on 20,000 distinct reported lines. Builds first;
# prints Google Benchmark's table, then the two ratios and the cycle's work and probe beat.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
"$root/scripts/build" >/dev/null
exec "$root/build/bench/telemetry/telemetry_bench" "$@"
