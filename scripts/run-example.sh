#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs it in the foreground on
# the bundled example configuration, with its base directory in ./run.
# Ctrl-C stops it (it takes about 11 seconds to stop cleanly).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build" >/dev/null
cmake --build "$here/build" -j "$(nproc)" --target pelto
mkdir -p "$here/run"
echo "Agent log: $here/run/logs.txt   Records: $here/run/debug_directory/"
# Standard input not a terminal: the agent runs as the service, in the foreground.
exec "$here/build/pelto" -dir "$here/run/" -conf "$here/examples/conf.json" </dev/null
