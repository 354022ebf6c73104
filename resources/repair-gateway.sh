#!/bin/bash
# Quorvane gateway repair: frees the main gateway's port, restarts its launch agent and
# waits for it to answer. Exit 0 when it answers again, 1 otherwise.
# Lines with "Step" are progress for the user; lines starting with "#" are details.
set -u

LABEL="ai.quorvane.gateway"
PLIST="$HOME/Library/LaunchAgents/$LABEL.plist"
STATE_DIR="$HOME/.vantorix-quorvane"
WAIT_SECONDS=30

# The application stops waiting for this script after 60 s. The whole run, whatever the
# gateway, lsof or launchctl do, ends within BUDGET_SECONDS: each wait gets what is left.
# QUORVANE_REPAIR_BUDGET shortens it for tests; the application passes only PATH and HOME.
BUDGET_SECONDS=50
if [[ ${QUORVANE_REPAIR_BUDGET:-} =~ ^[0-9]+$ ]] && ((QUORVANE_REPAIR_BUDGET > 0 && QUORVANE_REPAIR_BUDGET < BUDGET_SECONDS)); then
  BUDGET_SECONDS=$QUORVANE_REPAIR_BUDGET
fi
# The gateway is back within a fraction of a second of its restart: the waits count in
# milliseconds (bash's clock when it has one, whole seconds otherwise) and poll in short steps.
POLL_SECONDS=0.1

# Pauses for $1 seconds. "read -t" on a pipe that this shell also holds for writing never sees
# data, so it waits without starting "sleep" each time; where that does not hold, sleep it is.
PAUSE_FD=""
if exec {PAUSE_FD}<> <(:) 2>/dev/null; then
  read -r -t 0.001 -u "$PAUSE_FD" _ 2>/dev/null
  (($? > 128)) || { exec {PAUSE_FD}<&-; PAUSE_FD=""; }
fi
pause() {
  if [[ -n $PAUSE_FD ]]; then
    read -r -t "$1" -u "$PAUSE_FD" _ 2>/dev/null
  else
    sleep "$1"
  fi
  return 0
}

# Sets NOW_MS to the wall clock in milliseconds, without starting a process. Should the clock
# be set back, the shell's own second count (SECONDS, from the start) still ends every wait.
now_ms() {
  local t=${EPOCHREALTIME:-}
  t=${t//[!0-9]/}
  if [[ -n $t ]]; then NOW_MS=$((10#$t / 1000)); else NOW_MS=$((SECONDS * 1000)); fi
}
now_ms
DEADLINE_MS=$((NOW_MS + BUDGET_SECONDS * 1000))

# Sets LEFT to the seconds left, at most $1, with three decimals ("0.000" when none).
left() {
  local n
  now_ms
  n=$((DEADLINE_MS - NOW_MS))
  if ((SECONDS > BUDGET_SECONDS)); then n=0; fi
  if ((n > $1 * 1000)); then n=$(($1 * 1000)); fi
  if ((n < 0)); then n=0; fi
  printf -v LEFT '%d.%03d' $((n / 1000)) $((n % 1000))
}

# Runs a command (or a shell function) for at most $1 seconds (status 124 when cut off or no
# time is left). "timeout" would be one more process start per call, as slow as the command
# itself on a busy machine: a forked watcher reports the command's pid and status on a pipe,
# and "read -t" bounds the wait. A command cut off gets SIGTERM, and SIGKILL a second later.
bounded() {
  local limit=$1 out fd pid status
  shift
  [[ $limit != 0.000 ]] || return 124
  exec {out}>&1
  exec {fd}< <(
    "$@" >&"$out" &
    echo "$!"
    wait "$!"
    echo "$?"
  )
  exec {out}>&-
  IFS= read -r -u "$fd" pid
  if ! IFS= read -r -t "$limit" -u "$fd" status; then
    kill -TERM "$pid" 2>/dev/null
    IFS= read -r -t 1 -u "$fd" status || kill -KILL "$pid" 2>/dev/null
    status=124
  fi
  exec {fd}<&-
  return "$status"
}

# Process starts are what this script spends its time on (each one costs tens of
# milliseconds on a busy machine): the helpers below use shell built-ins and set variables
# instead of printing into a command substitution.

# Sets PORT to the port the launch agent passes with --port; the usual one when it names none.
plist_port() {
  local line next=0
  PORT=8789
  while IFS= read -r line || [[ -n $line ]]; do
    if ((next)); then
      line=${line#*<string>}
      line=${line%%</string>*}
      [[ $line =~ ^[0-9]+$ ]] && PORT=$line
      return 0
    fi
    [[ $line == *"<string>--port</string>"* ]] && next=1
  done <"$PLIST"
  return 0
}

# Sets LAUNCHCTL to the launchctl to use.
find_launchctl() {
  local exe dir
  local -a dirs
  IFS=: read -r -a dirs <<<"$PATH"
  for dir in "${dirs[@]}"; do
    if [[ -n $dir && -f $dir/launchctl && -x $dir/launchctl ]]; then LAUNCHCTL=$dir/launchctl; return 0; fi
  done
  LAUNCHCTL=""
  if [[ -x /bin/launchctl ]]; then LAUNCHCTL=/bin/launchctl; return 0; fi
  # The launchd stand-in ships beside the application that runs this script.
  exe=$(readlink "/proc/$PPID/exe" 2>/dev/null) || exe=""
  if [[ -n $exe ]]; then
    if [[ ${exe##*/} == launchctl && -x $exe ]]; then LAUNCHCTL=$exe; return 0; fi
    if [[ -x ${exe%/*}/launchctl ]]; then LAUNCHCTL=${exe%/*}/launchctl; return 0; fi
  fi
  return 1
}

# One GET of "/" on the port; true on an HTTP status line within $2 seconds of the connect.
http_answers() {
  exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
  printf "GET / HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n" "$1" >&3
  IFS= read -r -t "$2" line <&3 || exit 1
  [[ $line == HTTP/* ]]
}

# Any HTTP answer on "/" within 3 s (or what is left) counts as running. The connect is
# bounded too: a listener whose queue is full leaves it hanging.
answers() {
  local port=$1
  left 3
  [[ $LEFT != 0.000 ]] || return 1
  bounded "$LEFT" http_answers "$port" "$LEFT" 2>/dev/null
}

# Sets HOLDER to who listens on the port for 127.0.0.1 (on 127.0.0.1, on any address or on
# ::ffff:127.0.0.1): "none", "self", "other" (another user's process, its uid in HOLDER_UID;
# one of them is enough) or "unknown" (the kernel could not be asked). Loopback is shared by
# every user of the machine: an answer on the port is the gateway's only when the listener is
# ours. ss asks the kernel about that one port; the kernel's tables, which list every socket
# of the machine, are only the fallback.
port_holder() {
  local port=$1 out line state recvq sendq local_address peer rest host uid self=0 other=0
  HOLDER_UID=""
  if [[ -n $SS ]] && out=$("$SS" -Hltne "sport = :$port" 2>/dev/null); then
    while read -r state recvq sendq local_address peer rest; do
      [[ -n $local_address ]] || continue
      host=${local_address%:*}
      host=${host%%\%*}
      case $host in
        127.0.0.1 | 0.0.0.0 | '*' | '[::]' | '[::ffff:127.0.0.1]') ;;
        *) continue ;;
      esac
      # ss leaves out the uid of root's sockets.
      uid=0
      [[ " $rest " =~ \ uid:([0-9]+)\  ]] && uid=${BASH_REMATCH[1]}
      if ((uid == EUID)); then self=1; else other=1; HOLDER_UID=$uid; fi
    done <<<"$out"
  else
    # Each table is read whole in one pass: "read" takes a line at a time and seeks back, and
    # every such read of these files walks the kernel's connection table from its start.
    local hex table readable=0
    local -a lines
    printf -v hex '%04X' "$port"
    # "sl: local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid"; 0A is LISTEN
    local pattern="^ *[0-9]+: ([0-9A-F]+):$hex [0-9A-F]+:[0-9A-F]+ 0A [0-9A-F]+:[0-9A-F]+ [0-9A-F]+:[0-9A-F]+ [0-9A-F]+ +([0-9]+) "
    for table in /proc/net/tcp /proc/net/tcp6; do
      [[ -r $table ]] || continue
      mapfile -t lines <"$table" || continue
      readable=1
      for line in "${lines[@]}"; do
        [[ $line =~ $pattern ]] || continue
        case ${BASH_REMATCH[1]} in
          0100007F | 00000000 | 00000000000000000000000000000000 | 0000000000000000FFFF00000100007F) ;;
          *) continue ;;
        esac
        uid=${BASH_REMATCH[2]}
        if ((uid == EUID)); then self=1; else other=1; HOLDER_UID=$uid; fi
      done
    done
    if ((!readable)); then HOLDER=unknown; return 0; fi
  fi
  if ((other)); then HOLDER=other; elif ((self)); then HOLDER=self; else HOLDER=none; fi
  return 0
}

# Whether the user's own listener answers on the port: asked again after the answer, so that
# another user's process that took the port meanwhile is not counted. Ends the script when it
# did.
our_gateway_answers() {
  answers "$PORT" || return 1
  port_holder "$PORT"
  [[ $HOLDER != other ]] || port_held "${1:-4/4}"
  [[ $HOLDER == self ]]
}

# Another user's process holds the port: the gateway cannot start there, and whatever answers
# is not the gateway. Said as the failure it is; its process is not ours to end.
port_held() {
  echo "Step $1: ❌ 端口 $PORT 被其他用户（uid $HOLDER_UID）的进程占用，gateway 无法启动；请该用户结束占用端口的进程后重试"
  echo "# port $PORT is held by another user's process"
  exit 1
}

# What the runtime needs of its configuration to start with it: a readable file holding one
# JSON object with a "gateway" entry. A shell check, not the runtime's own parser: starting
# Node.js here would delay the restart by as much as the gateway takes to start.
config_usable() {
  local file=$1 text
  [[ -r $file ]] || return 1
  IFS= read -r -d '' text <"$file"
  text=${text#"${text%%[![:space:]]*}"}
  text=${text%"${text##*[![:space:]]}"}
  [[ $text == \{*\} && $text =~ \"gateway\"[[:space:]]*: ]]
}

SS=""
if hash ss 2>/dev/null; then SS=${BASH_CMDS[ss]}; fi

# True when every uid of process $1 (real, effective, saved, file system) is ours.
own_process() {
  local key real effective saved fs
  while read -r key real effective saved fs; do
    if [[ $key == Uid: ]]; then
      [[ $real == "$EUID" && $effective == "$EUID" && $saved == "$EUID" && $fs == "$EUID" ]]
      return
    fi
  done 2>/dev/null <"/proc/$1/status"
  return 1
}

echo "Step 1/4: 检查 LaunchAgent 配置..."
if [[ ! -f $PLIST ]]; then
  echo "Step 1/4: ❌ 找不到 $PLIST，无法自动修复"
  exit 1
fi
plist_port
if ! find_launchctl; then
  echo "Step 1/4: ❌ 找不到 launchctl，无法自动修复"
  exit 1
fi
echo "# launchctl: $LAUNCHCTL, port: $PORT"
if [[ -x $STATE_DIR/bin/vantorix ]] && ! config_usable "$STATE_DIR/vantorix.json"; then
  echo "# ⚠️ vantorix.json 无法读取或缺少 gateway 配置，gateway 将以默认配置运行"
fi

echo "Step 2/4: 检查端口 $PORT..."
port_holder "$PORT"
case $HOLDER in
  other) port_held 2/4 ;;
  unknown)
    echo "Step 2/4: ❌ 无法确认端口 $PORT 上的监听者，无法自动修复"
    exit 1
    ;;
esac
# Nothing listens on a port that is free: no need to ask it.
PORT_FREE=1
if [[ $HOLDER == self ]]; then
  PORT_FREE=0
  if our_gateway_answers 2/4; then
    echo "Step 2/4: ✅ 服务已在端口 $PORT 响应"
    exit 0
  fi
fi
if ((!PORT_FREE)) && command -v lsof >/dev/null 2>&1 && left 5; then
  # Listeners only: clients connected to the port (the application itself) stay alive.
  for pid in $(bounded "$LEFT" lsof -ti "tcp:$PORT" -sTCP:LISTEN 2>/dev/null); do
    if [[ $pid =~ ^[0-9]+$ && $pid != "$$" && $pid != "$PPID" ]]; then
      # The holder may have changed since it was asked: only a process that runs wholly as
      # this user is ended (as root, lsof lists every user's).
      if ! own_process "$pid"; then
        echo "# 端口 $PORT 上的进程 $pid 不属于当前用户，保留它"
        continue
      fi
      echo "# 端口 $PORT 被无响应的进程 $pid 占用，结束它"
      kill -9 "$pid" 2>/dev/null
    fi
  done
fi

echo "Step 3/4: 重启 LaunchAgent $LABEL..."
status=1
loaded=0
if ((PORT_FREE)); then
  # Nothing listens: usually the agent is not loaded at all, and a kickstart would only fail
  # before the load. Loading first starts it at once; an agent that is loaded says so, and
  # the kickstart below restarts its job.
  # Its messages are read line by line up to its status, not to the end of the output: a
  # child it leaves behind may keep that open.
  left 10
  exec {out}< <(
    bounded "$LEFT" "$LAUNCHCTL" load -w "$PLIST" 2>&1 >/dev/null
    echo "$? :status"
  )
  status=124
  while left 12 && IFS= read -r -t "$LEFT" -u "$out" line; do
    if [[ $line =~ ^([0-9]+)\ :status$ ]]; then
      status=${BASH_REMATCH[1]}
      break
    fi
    [[ $line == *"already loaded"* ]] && loaded=1
  done
  exec {out}<&-
  if ((status == 0 && loaded)); then status=1; fi
fi
if ((status != 0)); then
  left 15
  bounded "$LEFT" "$LAUNCHCTL" kickstart -k "gui/$UID/$LABEL" >/dev/null 2>&1
  status=$?
fi
# 113: the agent is not loaded, so there is nothing to unload first.
if ((status != 0)); then
  echo "# kickstart 失败，重新加载 $PLIST"
  if ((status != 113)); then
    left 10
    bounded "$LEFT" "$LAUNCHCTL" unload "$PLIST" >/dev/null 2>&1
  fi
  left 10
  bounded "$LEFT" "$LAUNCHCTL" load -w "$PLIST" >/dev/null 2>&1
fi

left "$WAIT_SECONDS"
echo "Step 4/4: 等待服务响应（最多 ${LEFT%.*} 秒）..."
now_ms
WAIT_START_MS=$NOW_MS
WAIT_END_MS=$((NOW_MS + 10#${LEFT/./}))
while :; do
  port_holder "$PORT"
  [[ $HOLDER != other ]] || port_held 4/4
  if [[ $HOLDER == self ]] && our_gateway_answers; then
    now_ms
    echo "Step 4/4: ✅ 服务已恢复（$(((NOW_MS - WAIT_START_MS) / 1000 + 1)) 秒）"
    exit 0
  fi
  now_ms
  ((NOW_MS < WAIT_END_MS && SECONDS <= BUDGET_SECONDS)) || break
  pause "$POLL_SECONDS"
done
echo "Step 4/4: ❌ 服务在 $(((NOW_MS - WAIT_START_MS) / 1000)) 秒内未响应"
exit 1
