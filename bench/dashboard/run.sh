#!/usr/bin/env bash
# Dashboard benchmark: time from exec until the dashboard's web view first finishes loading
# the control interface (process started on first show, gateway probe, token, link
# interceptor, information bar), against a bare QWebEngineView loading the same page. Median
# of N fresh processes each, each in its own home; prints the ratio (limit 1.30) and, for
# each, the median time at which it reached each step: its main(), its application object,
# the dashboard's process spawned, the window shown (the web engine started), the navigation
# to the page begun.
# The page is the runtime stand-in's control interface, served as files on 127.0.0.1:8789.
# Usage: bench/dashboard/run.sh [build-dir] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
runs="${2:-11}"
dashboard="$build/bench/dashboard/bench_dashboard_open"
bare="$build/bench/dashboard/bench_bare_webview"
[[ -x "$dashboard" && -x "$bare" ]] || { echo "build first: scripts/build" >&2; exit 1; }
if (exec 3<>/dev/tcp/127.0.0.1/8789) 2>/dev/null; then
  echo "port 8789 is in use; stop the gateway first" >&2; exit 1
fi

work="$(mktemp -d)"
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export QT_QPA_PLATFORM=offscreen LANGUAGE=en
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bench-bus
[[ $(id -u) -eq 0 ]] && export QTWEBENGINE_DISABLE_SANDBOX=1

UI_DIR="$root/standins/vantorix/ui" node -e '
  const http = require("http"), fs = require("fs"), path = require("path");
  const types = { ".html": "text/html; charset=utf-8", ".css": "text/css", ".js": "text/javascript" };
  http.createServer((q, r) => {
    const name = q.url.split(/[?#]/)[0] === "/" ? "index.html" : q.url.split(/[?#]/)[0].slice(1);
    const file = path.join(process.env.UI_DIR, path.basename(name));
    fs.readFile(file, (err, body) => {
      if (err) { r.writeHead(404); r.end(); return; }
      r.writeHead(200, { "content-type": types[path.extname(file)] || "text/plain", "cache-control": "no-cache" });
      r.end(body);
    });
  }).listen(8789, "127.0.0.1", () => console.log("ready"));' >"$work/server.out" 2>&1 &
server_pid=$!
until grep -q ready "$work/server.out" 2>/dev/null; do sleep 0.02; done

one_run() { # steps-file command...
  local steps="$1"; shift
  local home="$work/home$RANDOM$RANDOM"
  mkdir -p "$home"
  local all out
  all=$(HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home" \
    BENCH_T0_MS="$(date +%s%3N)" "$@" 2>/dev/null || true)
  rm -rf "$home"
  out=$(tail -n1 <<<"$all")
  [[ "$out" == *" ok" ]] || { echo "a run did not finish its load: '$out'" >&2; exit 1; }
  grep '^step ' <<<"$all" >>"$steps" || true
  echo "${out% ok}"
}

# The median of each step over the runs, in the order the steps came.
breakdown() { # steps-file
  awk '{ if (!($2 in n)) order[++k] = $2; v[$2, ++n[$2]] = $3 }
    END { for (i = 1; i <= k; i++) { s = order[i]; c = n[s]
            for (a = 1; a <= c; a++) for (b = a + 1; b <= c; b++)
              if (v[s, b] < v[s, a]) { t = v[s, a]; v[s, a] = v[s, b]; v[s, b] = t }
            printf "%s %d%s", s, v[s, int((c + 1) / 2)], i < k ? ", " : "\n" } }' "$1"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# One warm-up of each, so the first measured run does not pay for a cold disk cache alone.
one_run /dev/null "$bare" "http://127.0.0.1:8789/" >/dev/null
one_run /dev/null "$dashboard" >/dev/null

dash_times=(); bare_times=()
for _ in $(seq "$runs"); do
  dash_times+=("$(one_run "$work/dash.steps" "$dashboard")")
  bare_times+=("$(one_run "$work/bare.steps" "$bare" "http://127.0.0.1:8789/")")
done
dash_ms=$(printf '%s\n' "${dash_times[@]}" | median)
bare_ms=$(printf '%s\n' "${bare_times[@]}" | median)
echo "== exec to the first finished load (ms, median of $runs)"
echo "dashboard: $dash_ms  (${dash_times[*]})"
echo "bare view: $bare_ms  (${bare_times[*]})"
echo "== steps (ms since exec, medians)"
echo "dashboard: $(breakdown "$work/dash.steps")"
echo "bare view: $(breakdown "$work/bare.steps")"
awk -v a="$dash_ms" -v m="$bare_ms" 'BEGIN { printf "ratio: %.2f (limit 1.30)\n", a / (m > 0 ? m : 1) }'
