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
DEADLINE=$((SECONDS + BUDGET_SECONDS))

# Seconds left, at most $1.
left() {
  local n=$((DEADLINE - SECONDS))
  if ((n > $1)); then n=$1; fi
  if ((n < 0)); then n=0; fi
  echo "$n"
}

# Runs a command for at most $1 seconds (status 124 when cut off).
bounded() {
  local limit=$1
  shift
  ((limit > 0)) || return 124
  if command -v timeout >/dev/null 2>&1; then
    timeout -k 1 "$limit" "$@"
  else
    "$@"
  fi
}

# The port the launch agent passes with --port; the usual one when it names none.
plist_port() {
  local port
  port=$(awk '/<string>--port<\/string>/ { getline; gsub(/.*<string>|<\/string>.*/, ""); print; exit }' "$PLIST" 2>/dev/null)
  if [[ $port =~ ^[0-9]+$ ]]; then echo "$port"; else echo 8789; fi
}

find_launchctl() {
  local exe
  if command -v launchctl >/dev/null 2>&1; then command -v launchctl; return 0; fi
  if [[ -x /bin/launchctl ]]; then echo /bin/launchctl; return 0; fi
  # The launchd stand-in ships beside the application that runs this script.
  exe=$(readlink "/proc/$PPID/exe" 2>/dev/null) || exe=""
  if [[ -n $exe ]]; then
    if [[ ${exe##*/} == launchctl && -x $exe ]]; then echo "$exe"; return 0; fi
    if [[ -x ${exe%/*}/launchctl ]]; then echo "${exe%/*}/launchctl"; return 0; fi
  fi
  return 1
}

# Any HTTP answer on "/" within 3 s (or what is left) counts as running. The connect is
# bounded too: a listener whose queue is full leaves it hanging.
answers() {
  local port=$1 limit
  limit=$(left 3)
  ((limit > 0)) || return 1
  bounded "$limit" "$BASH" -c '
    exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
    printf "GET / HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n" "$1" >&3
    IFS= read -r -t "$2" line <&3 || exit 1
    [[ $line == HTTP/* ]]' answers "$port" "$limit" 2>/dev/null
}

echo "Step 1/4: 检查 LaunchAgent 配置..."
if [[ ! -f $PLIST ]]; then
  echo "Step 1/4: ❌ 找不到 $PLIST，无法自动修复"
  exit 1
fi
PORT=$(plist_port)
if ! LAUNCHCTL=$(find_launchctl); then
  echo "Step 1/4: ❌ 找不到 launchctl，无法自动修复"
  exit 1
fi
echo "# launchctl: $LAUNCHCTL, port: $PORT"
if [[ -x $STATE_DIR/bin/vantorix ]] && ! bounded "$(left 5)" "$STATE_DIR/bin/vantorix" config get gateway >/dev/null 2>&1; then
  echo "# ⚠️ vantorix.json 无法读取或缺少 gateway 配置，gateway 将以默认配置运行"
fi

echo "Step 2/4: 检查端口 $PORT..."
if answers "$PORT"; then
  echo "Step 2/4: ✅ 服务已在端口 $PORT 响应"
  exit 0
fi
if command -v lsof >/dev/null 2>&1; then
  # Listeners only: clients connected to the port (the application itself) stay alive.
  for pid in $(bounded "$(left 5)" lsof -ti "tcp:$PORT" -sTCP:LISTEN 2>/dev/null); do
    if [[ $pid =~ ^[0-9]+$ && $pid != "$$" && $pid != "$PPID" ]]; then
      echo "# 端口 $PORT 被无响应的进程 $pid 占用，结束它"
      kill -9 "$pid" 2>/dev/null
    fi
  done
fi

echo "Step 3/4: 重启 LaunchAgent $LABEL..."
if ! bounded "$(left 15)" "$LAUNCHCTL" kickstart -k "gui/$UID/$LABEL" >/dev/null 2>&1; then
  echo "# kickstart 失败，重新加载 $PLIST"
  bounded "$(left 10)" "$LAUNCHCTL" unload "$PLIST" >/dev/null 2>&1
  bounded "$(left 10)" "$LAUNCHCTL" load -w "$PLIST" >/dev/null 2>&1
fi

WAIT=$(left "$WAIT_SECONDS")
echo "Step 4/4: 等待服务响应（最多 ${WAIT} 秒）..."
WAIT_START=$SECONDS
WAIT_END=$((SECONDS + WAIT))
while ((SECONDS < WAIT_END)); do
  if answers "$PORT"; then
    echo "Step 4/4: ✅ 服务已恢复（$((SECONDS - WAIT_START + 1)) 秒）"
    exit 0
  fi
  if ((SECONDS + 1 >= WAIT_END)); then break; fi
  sleep 1
done
echo "Step 4/4: ❌ 服务在 $((SECONDS - WAIT_START)) 秒内未响应"
exit 1
