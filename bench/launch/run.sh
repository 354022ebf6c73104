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
#     page discarded (on its own X server, with the application's clock sped up);
#  5. with the dashboard open, the memory of all the application's processes (the
#     application, the dashboard's process, the web engine's zygotes and renderer), beside a
#     minimal web view program showing the same page, and the ratio (median of PSS_RUNS runs
#     each, 3 by default): on an X server of its own with a window manager, the application
#     signed in to the stand-in service and running its gateway under a temporary home.
#     Memory is given as the kernel's PSS and as the pages the processes hold, each counted
#     once (bench_tree_memory): the PSS of a page another program maps as well (another
#     engineer's web engine test on a busy machine) counts only in part, the second figure
#     is what the PSS would be with nothing else running, and the ratio is taken of it.
# Usage: bench/launch/run.sh [build-dir] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build}"
runs="${2:-5}"
app="$build/Quorvane.app/Contents/MacOS/Quorvane"
launchctl="$build/Quorvane.app/Contents/MacOS/launchctl"
minimal="$build/bench/launch/bench_minimal_tray"
close_window="$build/bench/launch/bench_close_window"
minimal_webview="$build/bench/launch/bench_minimal_webview"
tree_memory="$build/bench/launch/bench_tree_memory"
service="$build/bin/quorvane-service"
idle_seconds="${IDLE_SECONDS:-60}"
pss_runs="${PSS_RUNS:-3}"
[[ -x "$app" && -x "$minimal" && -x "$close_window" && -x "$minimal_webview" && -x "$tree_memory" &&
  -x "$service" ]] || { echo "build first: scripts/build" >&2; exit 1; }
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

echo "== memory with the dashboard open (kB, median of $pss_runs)"
unload_agents
for _ in $(seq 60); do
  (exec 3<>/dev/tcp/127.0.0.1/8789) 2>/dev/null || break
  sleep 0.5
done
display=":$(head -n1 "$display_file")"
# A desktop has a window manager: it reparents the windows and takes the focus requests.
if command -v openbox >/dev/null; then
  DISPLAY="$display" openbox >/dev/null 2>&1 &
  wm_pid=$!
else
  wm_pid=""
  echo "(no openbox: without a window manager)"
fi
mkdir -p "$work/service"
"$service" --port 0 --data "$work/service" >"$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$work/service.log" && break
  sleep 0.1
done
service_url=$(sed -n 's|.*listening on \(http://127.0.0.1:[0-9]*\).*|\1|p' "$work/service.log" | head -n1)
[[ -n "$service_url" ]] || { echo "the stand-in service did not start: $(tail -n3 "$work/service.log")" >&2; exit 1; }
# Signed in, as a user with the dashboard open is: the service issues a key through its login
# form, and the key goes into the settings entry an earlier version kept it in (without a
# keyring the application keeps it there). It never goes on a command line.
api_key=$(SERVICE_URL="$service_url" node -e '
  const http = require("http");
  const body = "username=bench&callback=" + encodeURIComponent("http://127.0.0.1:9/auth/callback");
  const q = http.request(process.env.SERVICE_URL + "/login.html", { method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded" } }, (r) => {
    const to = new URL(r.headers.location || "http://x/");
    process.stdout.write(to.searchParams.get("apikey") || "");
  });
  q.end(body);')
[[ -n "$api_key" ]] || { echo "the stand-in service issued no key" >&2; exit 1; }
memory_env=(QT_QPA_PLATFORM=xcb DISPLAY="$display" QUORVANE_API_BASE_URL="$service_url"
  QUORVANE_WEB_BASE_URL="$service_url" QUORVANE_VERSION_URL="$service_url/versions/latest.json")
[[ $(id -u) -eq 0 ]] && memory_env+=(QTWEBENGINE_DISABLE_SANDBOX=1)
settle="${SETTLE_SECONDS:-15}"

# The control interface's files, as the gateway serves them, for the minimal web view.
ui_server() {
  UI_DIR="$root/standins/vantorix/ui" exec node -e '
    const http = require("http"), fs = require("fs"), path = require("path");
    const types = { ".html": "text/html; charset=utf-8", ".css": "text/css", ".js": "text/javascript" };
    http.createServer((q, r) => {
      const name = q.url.split(/[?#]/)[0] === "/" ? "index.html" : q.url.split(/[?#]/)[0].slice(1);
      fs.readFile(path.join(process.env.UI_DIR, path.basename(name)), (err, body) => {
        if (err) { r.writeHead(404); r.end(); return; }
        r.writeHead(200, { "content-type": types[path.extname(name)] || "text/plain" });
        r.end(body);
      });
    }).listen(8789, "127.0.0.1", () => console.log("ready"));'
}

# "pss=.. anon=.. alone=.." of a process and its descendants, and which process held what.
measure() { # pid
  # shellcheck disable=SC2046
  "$tree_memory" $(descendants "$1")
}
breakdown() { # pid
  local p kind out=()
  for p in $(descendants "$1"); do
    kind=$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -o -- '--type=[a-z-]*' | head -n1)
    out+=("$(cat "/proc/$p/comm" 2>/dev/null)${kind:+ ${kind#--type=}} $(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null)")
  done
  local IFS=,
  echo "${out[*]}" | sed 's/,/, /g'
}
field() { sed -n "s/.*$1=\([0-9a-z]*\).*/\1/p"; }

minimal_once() { # run
  local home="$work/minimal-$1" out="$work/minimal-$1.out"
  mkdir -p "$home"
  ui_server >"$work/ui.out" 2>&1 &
  local ui_pid=$!
  until grep -q ready "$work/ui.out" 2>/dev/null; do sleep 0.02; done
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home" \
    env "${memory_env[@]}" "$minimal_webview" "http://127.0.0.1:8789/" >"$out" 2>"$out.err" &
  local vpid=$!
  for _ in $(seq 240); do
    grep -q '^loaded' "$out" && break
    sleep 0.5
  done
  grep -q '^loaded' "$out" || { echo "the minimal web view did not load its page in 120 s" >&2; exit 1; }
  sleep "$settle"
  echo "$(measure "$vpid") | $(breakdown "$vpid")"
  kill -TERM "$vpid" "$ui_pid" 2>/dev/null || true
  wait "$vpid" "$ui_pid" 2>/dev/null || true
}

application_once() { # run
  local home="$work/home-memory-$1" log="$work/memory-app-$1.log"
  mkdir -p "$home/.config/Quorvane"
  printf '[General]\nai.quorvane.apikey=%s\n' "$api_key" >"$home/.config/Quorvane/Quorvane.conf"
  chmod 600 "$home/.config/Quorvane/Quorvane.conf"
  local bundle_app
  bundle_app="$(app_in "$home")"
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state" \
    XDG_RUNTIME_DIR="$home" env "${memory_env[@]}" "$bundle_app" >"$log" 2>&1 &
  local pid=$!
  for _ in $(seq 600); do
    (exec 3<>/dev/tcp/127.0.0.1/8789) 2>/dev/null && break
    sleep 0.5
  done
  # A first start ends its install road without the dashboard: the user opens it.
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state" \
    XDG_RUNTIME_DIR="$home" timeout 30 env "${memory_env[@]}" "$bundle_app" quorvane://dashboard \
    >/dev/null 2>&1 || true
  local loaded=no
  for _ in $(seq 360); do
    grep -q "\[DashboardWindowController\] loaded http://127.0.0.1:8789" "$log" && { loaded=yes; break; }
    sleep 0.5
  done
  if [[ "$loaded" != yes ]]; then
    echo "the dashboard did not finish loading within 180 s; the application's last lines:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
  sleep "$settle"
  echo "$(measure "$pid") | $(breakdown "$pid")"
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unload_agents
  for _ in $(seq 60); do
    (exec 3<>/dev/tcp/127.0.0.1/8789) 2>/dev/null || break
    sleep 0.5
  done
}

# Not in a command substitution: a run that fails ends the benchmark, not a subshell.
for r in $(seq "$pss_runs"); do
  minimal_once "$r" >>"$work/minimal.lines"
  application_once "$r" >>"$work/application.lines"
done
mapfile -t min_lines <"$work/minimal.lines"
mapfile -t app_lines <"$work/application.lines"
summary() { # label lines...
  local label="$1"; shift
  local pss anon alone last="${*: -1}"
  pss=$(printf '%s\n' "$@" | field pss | median)
  anon=$(printf '%s\n' "$@" | field anon | median)
  alone=$(printf '%s\n' "$@" | field alone | median)
  echo "$label PSS $pss (anonymous $anon), pages held $alone  (PSS of each run: $(printf '%s\n' "$@" | field pss | tr '\n' ' '))"
  echo "  its processes' PSS in the last run: ${last#*| }"
}
summary "application with the dashboard open:" "${app_lines[@]}"
summary "minimal web view, same page:         " "${min_lines[@]}"
app_alone=$(printf '%s\n' "${app_lines[@]}" | field alone | median)
min_alone=$(printf '%s\n' "${min_lines[@]}" | field alone | median)
if [[ "$app_alone" =~ ^[0-9]+$ && "$min_alone" =~ ^[0-9]+$ ]]; then
  awk -v a="$app_alone" -v m="$min_alone" \
    'BEGIN { printf "ratio: %.2f (limit 1.00; pages held)\n", a / (m > 0 ? m : 1) }'
else
  # Without the privilege to read page frames, only the kernel's PSS: it varies with what
  # else runs on the machine.
  app_pss=$(printf '%s\n' "${app_lines[@]}" | field pss | median)
  min_pss=$(printf '%s\n' "${min_lines[@]}" | field pss | median)
  awk -v a="$app_pss" -v m="$min_pss" \
    'BEGIN { printf "ratio: %.2f (limit 1.00; PSS, pages held need root)\n", a / (m > 0 ? m : 1) }'
fi
kill -TERM "$service_pid" ${wm_pid:+"$wm_pid"} 2>/dev/null || true
wait "$service_pid" ${wm_pid:+"$wm_pid"} 2>/dev/null || true
kill -TERM "$xvfb_pid" 2>/dev/null || true
wait "$xvfb_pid" 2>/dev/null || true
