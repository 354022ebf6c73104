#!/usr/bin/env bash
# The watchdog's scan cost against the log's size, classification speed against plain
# reading, a line of the application's log with its masking, and the whole watchdog cycle on
# 20,000 distinct reported lines. Builds first; prints Google Benchmark's table, then the two
# ratios, the log line's cost and the cycle's work and probe beat.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
"$root/scripts/build" >/dev/null
exec "$root/build/bench/telemetry/telemetry_bench" "$@"
