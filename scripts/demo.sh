#!/bin/sh
# Runs the agent's main job on the bundled local backend: a machine that is
# not enabled enrols (inventory, enablement check, certificate), then runs an
# enabled pass (certificate check, configuration, inventory, modules, report).
# Everything happens in an isolated root under /tmp that stands in for /, with
# the fake backend of testing/ on 127.0.0.1 and fake host tools on PATH.
set -eu
cd "$(dirname "$0")/.."
SRC="$(pwd)"
scripts/setup.sh
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DTOVAK_TEST_HOOKS=ON >/dev/null
cmake --build build/demo -j 2 --target tovakagent-updater.bin >/dev/null

ROOT="$(mktemp -d /tmp/tovak-demo-XXXXXX)"
ETC="$ROOT/opt/tovakagent/etc"
mkdir -p "$ROOT/opt/tovakagent/bin" "$ETC" "$ROOT/etc" "$ROOT/backend"
cp build/demo/tovakagent-updater.bin "$ROOT/opt/tovakagent/bin/"
cp /etc/os-release "$ROOT/etc/os-release"
printf '{"MachineID":"demo-machine-1"}' > "$ETC/.machine_state"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$ETC/agent.key" 2>/dev/null

/usr/bin/python3 testing/fake_backend.py --dir "$ROOT/backend" --demo --machine-key "$ETC/agent.key" \
  --update-program "$ROOT/opt/tovakagent/bin/tovakagent-updater.bin" &
BACKEND=$!
trap 'kill $BACKEND 2>/dev/null || true' EXIT
while [ ! -f "$ROOT/backend/ready.json" ]; do sleep 0.1; done
URL=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$ROOT/backend/ready.json")

export TOVAK_TEST_ROOT="$ROOT" TOVAK_TEST_ENVIRONMENT=LOCAL TOVAK_TEST_BACKEND_URL="$URL" TOVAK_TEST_UPDATE_URL="$URL"
export SSL_CERT_FILE="$ROOT/backend/pki/ca.pem" PATH="$SRC/testing/fake_tools:$PATH"
AGENT="$ROOT/opt/tovakagent/bin/tovakagent-updater.bin"
LOG="$ROOT/opt/tovakagent/log/tovakagent-updater.bin.log"

for pass in 1 2; do
  status=0
  "$AGENT" >/dev/null 2>&1 || status=$?
  echo "== pass $pass: exit status $status; agent log:"
  /usr/bin/python3 -c 'import json,sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    print("  %-7s %s" % (e["level"], e["msg"][:160]))' "$LOG"
  : > "$LOG"
done
echo "== $AGENT -show-info"
"$AGENT" -show-info | grep -v '^{"level"'
echo "== requests the backend received"
/usr/bin/python3 -c 'import json,sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    print("  %-4s %s%s" % (r["method"], r["path"], "  (client certificate)" if r["client_cert_verified"] else ""))' "$ROOT/backend/requests.jsonl"
echo "== isolated root: $ROOT"
