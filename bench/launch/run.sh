#!/usr/bin/env bash
# Launch benchmark. Measures, in one run:
#  1. time from exec until the first HTTP request reaches a listener on 127.0.0.1:8789, for
#     the application and for a minimal tray program (median of N runs each), and the ratio;
#  2. with the gateway running and no dashboard open, the application's CPU use over 60 s
#     and its proportional memory (PSS), beside the minimal program's, with the anonymous
#     part of each (heap and stacks: what the program itself costs, where the shared
#     libraries' part depends on what else runs);
#  3. that meanwhile no web engine process runs and neither the dashboard's library nor the
#     web engine's is loaded;
#  4. the same after the dashboard was opened, closed with the window's close button and its
#     page discarded (on its own X server, with the application's clock sped up).
# Usage: bench/launch/run.sh [build-dir] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
runs="${2:-5}"
app="$build/Quorvane.app/Contents/MacOS/Quorvane"
launchctl="$build/Quorvane.app/Contents/MacOS/launchctl"
minimal="$build/bench/launch/bench_minimal_tray"
close_window="$build/bench/launch/bench_close_window"
idle_seconds="${IDLE_SECONDS:-60}"
[[ -x "$app" && -x "$minimal" && -x "$close_window" ]] || { echo "build first: scripts/build" >&2; exit 1; }
if (exec 3<>/dev/tcp/127.0.0.1/8789) 2>/dev/null; then
  echo "port 8789 is in use; stop the gateway first" >&2; exit 1
fi

work="$(mktemp -d)"
unload_agents() {
  for h in "$work"/home*; do
    [[ -d "$h/Library/LaunchAgents" ]] || continue
    for p in "$h"/Library/LaunchAgents/*.plist; do
      [[ -f "$p" ]] && HOME="$h" XDG_RUNTIME_DIR="$h" "$launchctl" unload "$p" >/dev/null 2>&1 || true
    done
  done
}
cleanup() {
  unload_agents
  pkill -P $$ >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

export QT_QPA_PLATFORM=offscreen LANGUAGE=en

# The application runs only from an Applications folder: each home gets a copy of the built
# bundle there (hard links, so the copy costs nothing), started from its own executable.
app_in() { # home
  mkdir -p "$1/Applications"
  cp -al "$build/Quorvane.app" "$1/Applications/" 2>/dev/null || cp -a "$build/Quorvane.app" "$1/Applications/"
  echo "$1/Applications/Quorvane.app/Contents/MacOS/Quorvane"
}
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bench-bus

# Prints the wall-clock time (ms) at which the first request arrives, then exits.
listener() {
  node -e '
    const http = require("http");
    const s = http.createServer((q, r) => {
      r.end("ok"); console.log(String(Date.now())); process.exit(0);
    });
    s.listen(8789, "127.0.0.1", () => console.log("ready"));'
}

first_request_ms() { # "app" | command...
  local out="$work/listener.out"
  : >"$out"
  listener >"$out" &
  local lpid=$!
  until grep -q ready "$out" 2>/dev/null; do sleep 0.02; done
  local home="$work/home$RANDOM$RANDOM"
  mkdir -p "$home"
  local cmd=("$@")
  [[ "$1" == app ]] && cmd=("$(app_in "$home")")
  local t0
  t0=$(date +%s%3N)
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home" "${cmd[@]}" >/dev/null 2>&1 &
  local pid=$!
  wait "$lpid"
  local t1
  t1=$(tail -n1 "$out")
  kill -TERM "$pid" 2>/dev/null || true
  sleep 0.5
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo $((t1 - t0))
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "== time to first probe (ms, median of $runs)"
app_times=(); min_times=()
for _ in $(seq "$runs"); do
  app_times+=("$(first_request_ms app)")
  min_times+=("$(first_request_ms "$minimal")")
done
app_ms=$(printf '%s\n' "${app_times[@]}" | median)
min_ms=$(printf '%s\n' "${min_times[@]}" | median)
echo "application: $app_ms  (${app_times[*]})"
echo "minimal:     $min_ms  (${min_times[*]})"
awk -v a="$app_ms" -v m="$min_ms" 'BEGIN { printf "ratio: %.2f (limit 1.30)\n", a / (m > 0 ? m : 1) }'

pss_kb() { awk '/^Pss:/ {s += $2} END {print s + 0}' "/proc/$1/smaps_rollup"; }
pss_anon_kb() { awk '/^Pss_Anon:/ {s += $2} END {print s + 0}' "/proc/$1/smaps_rollup"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
descendants() { local p=$1; echo "$p"; for c in $(pgrep -P "$p"); do descendants "$c"; done; }
group_sum() { # kind pid
  local s=0
  for p in $(descendants "$2"); do s=$((s + $("$1" "$p" 2>/dev/null || echo 0))); done
  echo $s
}

echo "== idle with the gateway running (${idle_seconds} s)"
home="$work/home-idle"
mkdir -p "$home"
idle_app="$(app_in "$home")"
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home" "$idle_app" >"$work/app.log" 2>&1 &
apid=$!
for _ in $(seq 600); do
  (exec 3<>/dev/tcp/127.0.0.1/8789) 2>/dev/null && break
  sleep 0.5
done
sleep 5 # let the install settle
hz=$(getconf CLK_TCK)
c0=$(cpu_ticks "$apid"); sleep "$idle_seconds"; c1=$(cpu_ticks "$apid")
"$minimal" & mpid=$!
sleep 3
awk -v t=$((c1 - c0)) -v hz="$hz" -v s="$idle_seconds" \
  'BEGIN { printf "application CPU: %.2f%% of one core (limit 0.2%%)\n", 100 * t / hz / s }'
echo "application PSS: $(group_sum pss_kb "$apid") kB (anonymous: $(group_sum pss_anon_kb "$apid") kB)"
echo "minimal PSS:     $(group_sum pss_kb "$mpid") kB (anonymous: $(group_sum pss_anon_kb "$mpid") kB)"
# The dashboard's library and its web engine load only when the dashboard is first shown.
webengine_processes() {
  local n=0
  for p in $(descendants "$1"); do
    [[ "$(cat "/proc/$p/comm" 2>/dev/null)" == QtWebEngineProc* ]] && n=$((n + 1))
  done
  echo $n
}
mapped() { grep -q "$2" "/proc/$1/maps" 2>/dev/null && echo yes || echo no; }
echo "before the dashboard opens: web engine processes $(webengine_processes "$apid"), libqv_dashboard loaded $(mapped "$apid" libqv_dashboard), web engine library loaded $(mapped "$apid" libQt6WebEngineCore)"
kill -TERM "$apid" "$mpid" 2>/dev/null || true
wait "$apid" "$mpid" 2>/dev/null || true

echo "== after the dashboard was opened, closed and discarded"
# The earlier phases' gateways hold the port the new home's gateway needs.
unload_agents
for _ in $(seq 60); do
  (exec 3<>/dev/tcp/127.0.0.1/8789) 2>/dev/null || break
  sleep 0.5
done
# The close button miniaturises the dashboard; its page is discarded 300 s later, 15 s with
# the clock sped up (not more: the page's first load has 60 s, 3 s at this pace). Its own X
# server, as the earlier phases run without a display.
display_file="$work/xvfb.display"
# Only the abstract socket: a socket file under /tmp/.X11-unix for the number it picks may be
# another server's (one in a network namespace of its own), which must keep it.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -nolisten unix 3>"$display_file" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s "$display_file" ]] && break
  sleep 0.1
done
[[ -s "$display_file" ]] || { echo "Xvfb did not start: $(tail -n3 "$work/xvfb.log")" >&2; exit 1; }
home="$work/home-dashboard"
mkdir -p "$home"
dash_app="$(app_in "$home")"
dash_env=(env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state"
  XDG_RUNTIME_DIR="$home" QT_QPA_PLATFORM=xcb DISPLAY=":$(head -n1 "$display_file")"
  QUORVANE_CLOCK_SCALE=0.05)
[[ $(id -u) -eq 0 ]] && dash_env+=(QTWEBENGINE_DISABLE_SANDBOX=1)
"${dash_env[@]}" "$dash_app" >"$work/dashboard-app.log" 2>&1 &
apid=$!
for _ in $(seq 600); do
  (exec 3<>/dev/tcp/127.0.0.1/8789) 2>/dev/null && break
  sleep 0.5
done
# The application's own windows (the setup window on a fresh home) are not the dashboard's.
own_windows=()
for w in $("${dash_env[@]}" "$close_window" --pid "$apid" --list); do own_windows+=(--ignore "$w"); done
timeout 30 "${dash_env[@]}" "$dash_app" quorvane://dashboard >/dev/null 2>&1 || true
loaded=no
for _ in $(seq 180); do
  grep -q "\[DashboardWindowController\] loaded http://127.0.0.1:8789" "$work/dashboard-app.log" && { loaded=yes; break; }
  sleep 0.5
done
if [[ "$loaded" != yes ]]; then
  echo "the dashboard did not finish loading within 90 s; the application's last lines:" >&2
  tail -n 20 "$work/dashboard-app.log" >&2
  exit 1
fi
# A web engine process or dashboard left behind by a process that exited is no longer a
# descendant; the home it inherited still tells it apart from the machine's others.
run_processes() { # comm-prefix
  local n=0 p
  for p in $( (descendants "$apid"; grep -lzFx "HOME=$home" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3) | sort -u); do
    [[ "$(cat "/proc/$p/comm" 2>/dev/null)" == "$1"* ]] || continue
    [[ "$(awk '/^State:/ {print $2}' "/proc/$p/status" 2>/dev/null)" == Z ]] && continue
    n=$((n + 1))
  done
  echo $n
}
echo "with the dashboard open: web engine processes $(run_processes QtWebEngineProc)"
pids=()
for p in $(descendants "$apid"); do pids+=(--pid "$p"); done
"${dash_env[@]}" "$close_window" "${pids[@]}" "${own_windows[@]}" --timeout 10 || echo "closing the dashboard's window did not take" >&2
for _ in $(seq 120); do
  (($(run_processes QtWebEngineProc) + $(run_processes QuorvaneDashboa) == 0)) && break
  sleep 0.5
done
echo "after the dashboard was closed and discarded: web engine processes $(run_processes QtWebEngineProc), libqv_dashboard loaded $(mapped "$apid" libqv_dashboard), web engine library loaded $(mapped "$apid" libQt6WebEngineCore)"
kill -TERM "$apid" 2>/dev/null || true
wait "$apid" 2>/dev/null || true
kill -TERM "$xvfb_pid" 2>/dev/null || true
wait "$xvfb_pid" 2>/dev/null || true
