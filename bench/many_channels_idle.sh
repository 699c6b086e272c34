#!/usr/bin/env bash
# Many quiet event channels: runs the real executable with one "winevt"
# entry whose "channels" wildcard matches N stand-in channels (Linux) and
# reports its threads and the CPU it used while no event was written, beside
# the same figures of an agent with no inputs, measured in the same run.
# Usage: bench/many_channels_idle.sh [build dir] [channels] [idle seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
channels=${2:-50}
idle=${3:-20}
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
export PELTO_EVENTLOG_DIR="$work/store"

for ((i = 0; i < channels; i++)); do
  "$build/pelto-eventlog" create-channel -channel "Bench-$i" >/dev/null
done

# Starts the agent on configuration $1 in base directory $2; sets $agent.
start() {
  "$build/pelto" -dir "$2" -conf "$1" </dev/null >/dev/null &
  agent=$!
  pids+=("$agent")
  for ((i = 0; ; i++)); do
    grep -q "configuration file set to" "$2/logs.txt" 2>/dev/null && break
    if ! kill -0 "$agent" 2>/dev/null || [ "$i" -ge 600 ]; then
      echo "the agent did not start:" >&2
      cat "$2/logs.txt" >&2 2>/dev/null || true
      exit 1
    fi
    sleep 0.1
  done
}

cat >"$work/idle.json" <<'CONF'
{"settings": {"machine_id": "idle"}, "input": [], "output": []}
CONF
cat >"$work/channels.json" <<CONF
{"settings": {"machine_id": "idle"},
 "input": [{"type": "winevt", "tag": "bench", "channels": ["Bench-*"]}],
 "output": [{"type": "file", "tag": ".*", "filename": "$work/shipped.txt"}]}
CONF
start "$work/idle.json" "$work/idle"
idle_pid=$agent
start "$work/channels.json" "$work/channels"
channels_pid=$agent
# Every channel subscribed.
for ((i = 0; ; i++)); do
  opened=$(grep -c "Opening Bench-.* channel in monitoring mode" "$work/channels/logs.txt" || true)
  [ "$opened" -ge "$channels" ] && break
  if [ "$i" -ge 600 ]; then
    echo "only $opened of $channels channels opened" >&2
    exit 1
  fi
  sleep 0.1
done
sleep 2

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)
idle_before=$(ticks "$idle_pid")
channels_before=$(ticks "$channels_pid")
sleep "$idle"
idle_after=$(ticks "$idle_pid")
channels_after=$(ticks "$channels_pid")
cpu() { echo "$(( ($2 - $1) * 1000 / hz )) ms CPU in ${idle} s"; }
echo "no inputs:          $(threads "$idle_pid") threads, $(cpu "$idle_before" "$idle_after")"
echo "$channels channels:  $(threads "$channels_pid") threads, $(cpu "$channels_before" "$channels_after")"
