#!/bin/sh
# Runs the agent's main job in an isolated root (a temporary directory that
# stands in for /), against the bundled fake backend on 127.0.0.1.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DTOVAK_TEST_HOOKS=ON >/dev/null
cmake --build build/demo -j 2 --target tovakagent-updater.bin >/dev/null

ROOT="$(mktemp -d /tmp/tovak-demo-XXXXXX)"
mkdir -p "$ROOT/opt/tovakagent/bin" "$ROOT/opt/tovakagent/etc"
cp build/demo/tovakagent-updater.bin "$ROOT/opt/tovakagent/bin/"
printf '{"MachineID":"demo-machine-1"}' > "$ROOT/opt/tovakagent/etc/.machine_state"

export TOVAK_TEST_ROOT="$ROOT" TOVAK_TEST_ENVIRONMENT=LOCAL
AGENT="$ROOT/opt/tovakagent/bin/tovakagent-updater.bin"

echo "== $AGENT -show-info"
"$AGENT" -show-info | grep -v '^{"level"' || true
echo "== one pass (machine not yet enabled)"
status=0
"$AGENT" >/dev/null || status=$?
echo "exit status: $status"
echo "== agent log ($ROOT/opt/tovakagent/log/tovakagent-updater.bin.log)"
cat "$ROOT/opt/tovakagent/log/tovakagent-updater.bin.log"
echo "== machine state after the pass"
cat "$ROOT/opt/tovakagent/etc/.machine_state"; echo
