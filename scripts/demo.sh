#!/bin/sh
# Tells the agent's whole story on the bundled local backend, in an isolated
# root under /tmp that stands in for / (the host is never touched: fake
# systemctl, td-agent, dmidecode and killall on PATH record what the agent ran):
#   1. enrolment of a new machine, which also finds a newer program published;
#   2. the update installer puts that program in place right after that pass,
#      checked against its MD5 and its release signature (Ed25519), and after
#      the next pass records how the new program's first pass ended;
#   3. an enabled pass with all six modules active: the log forwarder applies a
#      real td-agent configuration (base64+zlib) through the stand-in tools;
#   4. the execution report the backend received, and the host commands run.
# With --removal, one more pass in which the backend disables the machine:
# full removal of the modules, the units and /opt/tovakagent.
# The isolated root (the machine's private key among its files) is removed on
# every way out; --keep-root keeps it for a look afterwards.
set -eu
REMOVAL=false
KEEP_ROOT=false
for arg in "$@"; do
  case "$arg" in
    --removal) REMOVAL=true ;;
    --keep-root) KEEP_ROOT=true ;;
    *) echo "usage: scripts/demo.sh [--removal] [--keep-root]" >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
SRC="$(pwd)"
scripts/setup.sh
# The program as installed, and the newer release the backend offers: the same
# sources built with the last number of the version raised.
build() { # <dir> <targets>... ; its output goes to <dir>.log, shown when the build fails
  dir="$1"
  shift
  started=$(date +%s)
  echo "== building $* in $dir (log: $dir.log)"
  cmake --build "$dir" -j 2 --target "$@" >"$dir.log" 2>&1 || { cat "$dir.log" >&2; exit 1; }
  echo "   done in $(($(date +%s) - started)) s"
}
echo "== the first run builds the agent twice (Release with the test seams): usually"
echo "   10 to 20 minutes on a 2-core machine; later runs rebuild only what changed"
cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DTOVAK_TEST_HOOKS=ON >/dev/null
build build/demo tovakagent-updater.bin tovakagent-update-install
CURRENT=$(sed -n 's/^TOVAK_VERSION:STRING=//p' build/demo/CMakeCache.txt)
NEWER=$(/usr/bin/python3 -c 'import re,sys; v=sys.argv[1]; m=re.search(r"\d+(?=\D*$)", v); print(v[:m.start()] + str(int(m.group()) + 1) + v[m.end():])' "$CURRENT")
cmake -S . -B build/demo-next -DCMAKE_BUILD_TYPE=Release -DTOVAK_TEST_HOOKS=ON -DTOVAK_VERSION="$NEWER" >/dev/null
build build/demo-next tovakagent-updater.bin

ROOT="$(mktemp -d /tmp/tovak-demo-XXXXXX)"
BACKEND=""
finish() {
  # The backend writes under the root until it has ended.
  if [ -n "$BACKEND" ]; then
    kill "$BACKEND" 2>/dev/null || true
    wait "$BACKEND" 2>/dev/null || true
  fi
  if [ "$KEEP_ROOT" = true ]; then
    echo "== isolated root kept: $ROOT"
  else
    rm -rf "$ROOT"
  fi
}
trap finish EXIT
# A signal ends the script through its exit, so the root goes then too.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
BIN="$ROOT/opt/tovakagent/bin"
ETC="$ROOT/opt/tovakagent/etc"
UNITS="$ROOT/usr/lib/systemd/system"
CALLS="$ROOT/host-commands.log"
mkdir -p "$BIN" "$ETC" "$ROOT/etc/td-agent" "$ROOT/tmp" "$UNITS" "$ROOT/backend/published"
# Installed as the package installs them.
cp build/demo/tovakagent-updater.bin build/demo/src/installer/tovakagent-update-install "$BIN/"
cp packaging/systemd/tovak-agent-updater.service packaging/systemd/tovak-agent-updater.timer "$UNITS/"
cp /etc/os-release "$ROOT/etc/os-release"
# The node exporter's textfile directory, as prometheus-node-exporter leaves it.
PROM="$ROOT/var/lib/prometheus/node-exporter"
mkdir -p "$PROM"
# td-agent as its package leaves it, with its default configuration.
printf '# td-agent default configuration\n<source>\n  @type forward\n</source>\n' > "$ROOT/etc/td-agent/td-agent.conf"
# Provisioning: the machine's identity and key.
printf '{"MachineID":"demo-machine"}' > "$ETC/.machine_state"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$ETC/agent.key" 2>/dev/null

export TOVAK_TEST_ROOT="$ROOT" TOVAK_TEST_ENVIRONMENT=LOCAL
export PATH="$SRC/testing/fake_tools:$PATH"
export FAKE_SYSTEMCTL_CALLS="$CALLS" FAKE_TD_AGENT_CALLS="$CALLS" FAKE_KILLALL_CALLS="$CALLS" FAKE_DMIDECODE_CALLS="$CALLS"
AGENT="$BIN/tovakagent-updater.bin"

# Signed releases: the release key pair (the private key stays with whoever
# builds releases), the public key shipped to the machine, and the newer
# program published on the beta channel with the release tool.
mkdir -p "$ROOT/release-keys"
openssl genpkey -algorithm ed25519 -out "$ROOT/release-keys/update-signing.key" 2>/dev/null
openssl pkey -in "$ROOT/release-keys/update-signing.key" -pubout -out "$ETC/update-signing.pem"
scripts/release.sh --test-build --key "$ROOT/release-keys/update-signing.key" --channel beta --release 2 \
  build/demo-next/tovakagent-updater.bin "$ROOT/backend/published" | sed 's/^/  /'

/usr/bin/python3 testing/fake_backend.py --dir "$ROOT/backend" --demo --demo-story --machine-key "$ETC/agent.key" \
  --update-dir "$ROOT/backend/published" &
BACKEND=$!
# At most 30 s, and not a moment longer than the backend lives.
tries=0
while [ ! -f "$ROOT/backend/ready.json" ]; do
  kill -0 "$BACKEND" 2>/dev/null || { echo "demo.sh: the fake backend ended before it was ready" >&2; exit 1; }
  tries=$((tries + 1))
  [ "$tries" -le 300 ] || { echo "demo.sh: the fake backend was not ready within 30 s" >&2; exit 1; }
  sleep 0.1
done
URL=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["url"])' "$ROOT/backend/ready.json")
export TOVAK_TEST_BACKEND_URL="$URL" TOVAK_TEST_UPDATE_URL="$URL" SSL_CERT_FILE="$ROOT/backend/pki/ca.pem"

# The agent echoes its log lines on standard output (the journal, under systemd);
# read from there, they survive a full removal that deletes the log file.
show_log() {
  /usr/bin/python3 -c 'import json,sys
for line in open(sys.argv[1]):
    if line.startswith("{"):
        e = json.loads(line)
        print("  %-7s %-15s %s" % (e["level"], e.get("agent_module", ""), e["msg"][:140]))' "$1"
}
# One start of the service: the installer (ExecStartPre), the agent, then the
# installer again with the pass's outcome as systemd hands it (ExecStopPost),
# which also installs a download the pass found published.
service_start() {
  echo "== $1"
  echo "  update installer: $("$BIN/tovakagent-update-install" --before-pass)"
  status=0
  "$AGENT" >"$ROOT/pass.out" 2>&1 || status=$?
  echo "  agent exit status $status; agent log:"
  show_log "$ROOT/pass.out"
  result=success
  [ "$status" -eq 0 ] || result=exit-code
  SERVICE_RESULT=$result EXIT_CODE=exited EXIT_STATUS=$status "$BIN/tovakagent-update-install" --after-pass |
    sed 's/^/  after the pass: /'
}

echo "== isolated root: $ROOT (backend $URL)"
echo "== installed: $("$AGENT" -version | tail -n 1)"
service_start "pass 1: enrolment of a new machine"
echo "  beside the program now: $(ls "$BIN" | grep -E '\.(md5|new|old|release|sig)$' | tr '\n' ' ')"
service_start "pass 2: enabled machine, all six modules"
echo "== installed now: $("$AGENT" -version | tail -n 1); kept: $(ls "$BIN" | grep '\.old$')"
echo "== $AGENT -show-info"
"$AGENT" -show-info | grep -v '^{"level"' | sed 's/^/  /'
echo "== td-agent configuration applied: /etc/td-agent/td-agent.conf"
sed 's/^/  | /' "$ROOT/etc/td-agent/td-agent.conf"

echo "== execution report the backend received (pass 2)"
/usr/bin/python3 - "$ROOT/backend/requests.jsonl" <<'PY'
import json, sys
reports = [r for r in map(json.loads, open(sys.argv[1])) if r["method"] == "POST" and r["path"].endswith("/log/")]
report = json.loads(reports[-1]["body"])
print("  execution %s, machine %s, agent %s" % (report["uuid"], report["machine"], report["agent_version"]))
print("  %-16s %-4s %-4s %8s  %s" % ("submodule", "type", "code", "ms", "message"))
for line in report["submodules"]:
    print("  %-16s %-4s %-4s %8s  %s" % (line["submodule"], line["type"], line["exit_code"], line["duration"],
                                          line["err_message"][:80]))
PY
echo "== host commands the agent ran (stand-in tools)"
sed 's/^/  /' "$CALLS"
: > "$CALLS"
echo "== requests the backend received"
/usr/bin/python3 -c 'import json,sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    print("  %-4s %s%s" % (r["method"], r["path"], "  (client certificate)" if r["client_cert_verified"] else ""))' "$ROOT/backend/requests.jsonl"

echo "== last-pass summary (pass 2): $ETC/last_pass.json"
/usr/bin/python3 - "$ETC/last_pass.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
lines = " ".join("%s/%s=%s" % (l["name"], l["type"], l["exit_code"]) for l in s["report"]["lines"])
for key, value in [("pass", "%s .. %s, %d ms, exit status %d" % (s["start"], s["end"], s["duration_ms"], s["exit_status"])),
                   ("report", "accepted %s, core code %d, lines %s" % (s["report"]["accepted"], s["report"]["core_code"], lines)),
                   ("certificate_not_after", s["certificate_not_after"]), ("program", json.dumps(s["program"])),
                   ("update", json.dumps(s["update"])), ("installer", json.dumps(s["installer"]))]:
    print("  %-22s %s" % (key, value))
PY
echo "== metrics for the node exporter: $PROM/tovakagent.prom (some of them)"
grep -E '^tovakagent_(last_pass_(exit_status|duration_seconds|report_accepted)|last_pass_module_exit_code\{module="(startup|marvolin-agent)"|certificate_not_after|build_info|installer_installs)' \
  "$PROM/tovakagent.prom" | sed 's/^/  /'

if [ "$REMOVAL" = true ]; then
  # The backend now answers that this machine is disabled.
  cat > "$ROOT/backend/routes.json" <<'JSON'
[{"method": "GET", "path": "/agent/agent/conf/", "require_client_cert": true,
  "body_json": {"machine_id": "demo-machine", "enabled": false, "agent_channel": "beta", "active_modules": []}}]
JSON
  service_start "pass 3: the backend disables the machine (full removal)"
  echo "  host commands:"
  sed 's/^/    /' "$CALLS"
  echo "  left of the installation: $(ls -A "$ROOT/opt" 2>/dev/null | tr '\n' ' ')(empty: /opt/tovakagent is gone)"
  echo "  unit files left: $(ls -A "$UNITS" | tr '\n' ' ')(none)"
  echo "  metrics files left: $(ls -A "$PROM" | tr '\n' ' ')(none)"
fi
