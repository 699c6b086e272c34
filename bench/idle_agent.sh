#!/usr/bin/env bash
# The idle agent: runs the real executable as the service with no inputs and
# no outputs, and reports its resident memory and the CPU it used while idle.
# Baseline in the same run: `sleep`, a process that does nothing at all.
# Usage: bench/idle_agent.sh [build dir] [idle seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
idle=${2:-90}  # spans a configuration check (one a minute here)
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

cat >"$work/conf.json" <<'CONF'
{"settings": {"machine_id": "idle", "refresh_time_in_minute": 1}, "input": [], "output": []}
CONF
"$build/pelto" -dir "$work/base" -conf "$work/conf.json" </dev/null >/dev/null &
pid=$!
# An agent that ends or never gets there fails the run instead of hanging it.
for ((i = 0; ; i++)); do
  grep -q "configuration file set to" "$work/base/logs.txt" 2>/dev/null && break
  if ! kill -0 "$pid" 2>/dev/null || [ "$i" -ge 600 ]; then
    echo "the agent did not start:" >&2
    cat "$work/base/logs.txt" >&2 2>/dev/null || true
    exit 1
  fi
  sleep 0.1
done
sleep 2  # start-up done: the configuration is loaded and the watcher runs

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)
sleep "$idle" & base=$!
before=$(ticks "$pid")
wait_rss=$(rss "$base")
wait "$base"
after=$(ticks "$pid")
echo "idle for ${idle} s: CPU $(( (after - before) * 1000 / hz )) ms;" \
     "resident $(rss "$pid") kB (baseline, a sleeping process: ${wait_rss} kB)"
