#!/bin/sh
# The Debian package on a booted Debian 12 or Debian 11 (the release is the
# argument: bookworm, the default, or bullseye): builds the .deb (Release,
# pointed at the fake backend on this host's loopback), makes a minimal root
# of that release once with debootstrap (kept under the build directory), boots a copy of it
# with systemd-nspawn sharing the host's network, and tries the package there
# as an administrator would:
#   install (the timer is active); a start before provisioning is skipped;
#   enrolment, then an enabled pass; a published update installed by the
#   unit's ExecStopPost right after the pass that downloaded it (its
#   ExecStartPre installs nothing); a crashing update rolled back by its ExecStopPost
#   (when the installer has that); a failed pass's error in journalctl -p err;
#   the operator's commands on PATH, and an override file that moves the
#   machine to another backend; full removal ordered by the backend, after
#   which dpkg's purge left behind takes the package off dpkg's list; remove
#   and purge of a fresh install whose last pass failed leave nothing behind,
#   systemd's failed units included.
# Run as root. Every server and the container stop by their pid at the end.
#   scripts/systemd_test.sh [bookworm|bullseye]
#   SYSTEMD_TEST_DIR   build directory (default build/systemd-test)
#   SYSTEMD_TEST_PORT  the fake backend's port, compiled into the package (default 47913)
set -eu
cd "$(dirname "$0")/.."
SRC="$(pwd)"
SUITE="${1:-bookworm}"
case "$SUITE" in
  bookworm | bullseye) ;;
  *) echo "systemd_test.sh: unknown release '$SUITE' (bookworm or bullseye)" >&2; exit 2 ;;
esac
DIR="${SYSTEMD_TEST_DIR:-build/systemd-test}"
PORT="${SYSTEMD_TEST_PORT:-47913}"
case "$DIR" in /*) ;; *) DIR="$SRC/$DIR" ;; esac
START=$(date +%s)
step() { echo "== $* (at $(($(date +%s) - START)) s)"; }
die() {
  echo "FAIL: $*" >&2
  exit 1
}

if [ "$(id -u)" -ne 0 ]; then
  echo "systemd_test.sh: must run as root (debootstrap, systemd-nspawn)" >&2
  exit 1
fi
scripts/setup.sh package container >&2

# Packages of the minimal root: the base system with systemd as PID 1, and the
# package's dependencies (dpkg -i installs nothing else; the programs are
# self-contained, so no library is among them).
INCLUDE="systemd,systemd-sysv,dbus,ca-certificates,init-system-helpers,dmidecode,psmisc"

. scripts/debian_mirror.sh

# --- the package ---
HOST=updates.gate.test
step "building the package (Release; backend https://$HOST:$PORT)"
DEB="$(scripts/test_package.sh "$PORT" | tail -n 1)"
[ -f "$DEB" ] || die "scripts/test_package.sh built no package"
echo "package: $DEB"

# --- the minimal root, made once ---
CACHE="$DIR/debian-$SUITE"
if [ ! -f "$CACHE/.complete" ] || [ "$(cat "$CACHE/.complete")" != "$INCLUDE" ]; then
  MIRROR="$(debian_mirror)"
  [ -n "$MIRROR" ] || die "no Debian source in apt's configuration"
  step "debootstrap $SUITE from $MIRROR (once; kept in $CACHE)"
  rm -rf "$CACHE" "$CACHE.tmp"
  mkdir -p "$DIR"
  debootstrap --variant=minbase --include="$INCLUDE" "$SUITE" "$CACHE.tmp" "$MIRROR" >"$DIR/debootstrap-$SUITE.log" 2>&1 ||
    { tail -n 30 "$DIR/debootstrap-$SUITE.log" >&2; die "debootstrap"; }
  echo "$INCLUDE" >"$CACHE.tmp/.complete"
  mv "$CACHE.tmp" "$CACHE"
fi

# --- a fresh copy of it for this run, the backend's directory, the clean-up ---
RUN="$DIR/run-$SUITE"
WORK="$DIR/work-$SUITE"
rm -rf "$RUN" "$WORK"
cp -a "$CACHE" "$RUN"
rm -f "$RUN/.complete"
echo systemd-test >"$RUN/etc/hostname"
echo "127.0.0.1 $HOST" >>"$RUN/etc/hosts"
mkdir -p "$WORK/backend/pki"
# The fake backend's certificate names the package's endpoint and its own address.
/usr/bin/python3 testing/pki.py ca "$WORK/backend/pki"
/usr/bin/python3 testing/pki.py server "$WORK/backend/pki" --name "$HOST" --name 127.0.0.1 --name localhost
NSPAWN=""
BACKEND=""
# Stops one process of ours by its pid: SIGTERM, again every 5 s (a container
# still booting may miss it), SIGKILL after 60 s.
stop_pid() {
  for i in $(seq 120); do
    kill -0 "$1" 2>/dev/null || break
    [ $((i % 10)) -eq 1 ] && kill "$1" 2>/dev/null
    sleep 0.5
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
finish() {
  status=$?
  [ -z "$BACKEND" ] || stop_pid "$BACKEND"
  # systemd-nspawn hands SIGTERM to the container's systemd as a shutdown request.
  [ -z "$NSPAWN" ] || stop_pid "$NSPAWN"
  if [ "$status" -eq 0 ]; then
    rm -rf "$RUN"
  else
    echo "container root kept for a look: $RUN; backend: $WORK/backend" >&2
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- boot ---
step "booting the container"
systemd-nspawn --quiet --directory="$RUN" --boot --register=no --keep-unit --console=pipe \
  --machine=tovak-systemd-test </dev/null >"$WORK/console.log" 2>&1 &
NSPAWN=$!
# The container's PID 1 is nspawn's child (named systemd before it runs it).
INIT=""
state=""
for _ in $(seq 600); do
  kill -0 "$NSPAWN" 2>/dev/null || { cat "$WORK/console.log" >&2; die "systemd-nspawn ended"; }
  child="$(ps -o pid= --ppid "$NSPAWN" | tr -d ' ' | head -n 1)"
  if [ -n "$child" ] && [ "$(ps -o comm= -p "$child")" = systemd ]; then
    INIT="$child"
    # No answer or "offline" until systemd runs there with its bus; --wait
    # then waits for the boot to end.
    state="$(timeout 120 nsenter --target "$INIT" --all systemctl is-system-running --wait 2>/dev/null || true)"
    case "$state" in "" | offline) ;; *) break ;; esac
  fi
  sleep 0.2
done
[ -n "$INIT" ] || die "no systemd in the container"
inside() { nsenter --target "$INIT" --all env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
case "$state" in running | degraded) echo "container: $state" ;; *) die "the container's systemd is '$state'" ;; esac

SERVICE=tovak-agent-updater.service
TIMER=tovak-agent-updater.timer
AGENT_LOG="$RUN/opt/tovakagent/log/tovakagent-updater.bin.log"
# One start of the service, as the timer makes it; prints systemctl's status.
start_pass() {
  code=0
  # Passes follow each other faster here than systemd's start rate limit allows.
  inside systemctl reset-failed "$SERVICE" 2>/dev/null || true
  timeout 600 nsenter --target "$INIT" --all systemctl start "$SERVICE" 2>/dev/null || code=$?
  echo "$code"
}
property() { inside systemctl show -P "$1" "$SERVICE"; }
logged() { [ -f "$AGENT_LOG" ] && grep -F -- "$1" "$AGENT_LOG" >/dev/null; }
md5_of() { md5sum "$1" | cut -d' ' -f1; }
# Files of the system a package could leave behind.
snapshot() {
  (cd "$RUN" && find opt Applications usr/lib/systemd/system etc/systemd usr/share/doc/tovakagent-updater \
    usr/share/man/man8 usr/share/lintian/overrides 2>/dev/null | LC_ALL=C sort)
}
# Purge removes the metrics file: "prepare" gives the container the node
# exporter's textfile directory (owned by another user, as Debian's is) before
# a pass writes the file there; "check" wants it gone, the directory kept.
purge_removes_metrics() {
  textfile="$RUN/var/lib/prometheus/node-exporter"
  case "$1" in
    prepare)
      mkdir -p "$textfile"
      chown -R 65534:65534 "$RUN/var/lib/prometheus"
      ;;
    check)
      [ -d "$textfile" ] || die "purge deleted the textfile directory"
      [ ! -e "$textfile/tovakagent.prom" ] && [ ! -L "$textfile/tovakagent.prom" ] ||
        die "dpkg -P left tovakagent.prom in the textfile directory"
      ls -A "$textfile" | grep -q . && die "dpkg -P left files in the textfile directory: $(ls -A "$textfile")"
      echo "purge removed the metrics file"
      ;;
  esac
}
provision() {
  printf '{"MachineID":"demo-machine"}' >"$WORK/machine_state"
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$WORK/agent.key" 2>/dev/null
  install -m 0600 "$WORK/machine_state" "$RUN/opt/tovakagent/etc/.machine_state"
  install -m 0600 "$WORK/agent.key" "$RUN/opt/tovakagent/etc/agent.key"
}
routes() { printf '%s' "$1" >"$WORK/backend/routes.json.tmp" && mv "$WORK/backend/routes.json.tmp" "$WORK/backend/routes.json"; }

# --- install ---
BEFORE="$(snapshot)"
cp "$DEB" "$RUN/root/tovakagent-updater.deb"
step "dpkg -i"
inside dpkg -i /root/tovakagent-updater.deb >"$WORK/dpkg-install.log" 2>&1 || { cat "$WORK/dpkg-install.log" >&2; die "dpkg -i"; }
[ "$(inside systemctl is-active "$TIMER" || true)" = active ] || die "the timer is not active after dpkg -i"
[ "$(inside systemctl is-enabled "$TIMER" || true)" = enabled ] || die "the timer is not enabled after dpkg -i"
echo "timer: active and enabled"
# From here on the passes are started one at a time by this script.
inside systemctl stop "$TIMER"

step "a start before provisioning is skipped"
[ "$(start_pass)" = 0 ] || die "the unprovisioned start failed"
# The unit's properties may be gone by now (an inactive unit is unloaded): the journal says it.
# systemd 252 (Debian 12) names the condition; systemd 247 (Debian 11) only says it was skipped.
SKIPPED="$(inside journalctl --no-pager -o cat -u "$SERVICE" |
  grep -E "was skipped because of an unmet condition check \(ConditionPathExists=/opt/tovakagent/etc/\.machine_state\)|^Condition check resulted in .* being skipped\.$" || true)"
[ -n "$SKIPPED" ] || die "the journal does not show the start skipped by its condition"
[ ! -e "$AGENT_LOG" ] || die "the agent ran before provisioning"
echo "$SKIPPED" | tail -n 1

step "provisioning; the fake backend on 127.0.0.1:$PORT"
provision
mkdir -p "$RUN/usr/local/share/tovak-test" "$RUN/etc/systemd/system/$SERVICE.d"
/usr/bin/python3 testing/fake_backend.py --dir "$WORK/backend" --port "$PORT" --demo \
  --machine-key "$RUN/opt/tovakagent/etc/agent.key" >"$WORK/backend.out" 2>&1 &
BACKEND=$!
for _ in $(seq 300); do
  [ -f "$WORK/backend/ready.json" ] && break
  kill -0 "$BACKEND" 2>/dev/null || { cat "$WORK/backend.out" >&2; die "the fake backend ended"; }
  sleep 0.1
done
[ -f "$WORK/backend/ready.json" ] || die "the fake backend did not start"
# The test CA, trusted by the service only (SSL_CERT_FILE).
cp "$WORK/backend/pki/ca.pem" "$RUN/usr/local/share/tovak-test/ca.pem"
printf '[Service]\nEnvironment=SSL_CERT_FILE=/usr/local/share/tovak-test/ca.pem\n' \
  >"$RUN/etc/systemd/system/$SERVICE.d/test-ca.conf"
inside systemctl daemon-reload

step "pass 1: enrolment"
[ "$(start_pass)" = 0 ] || die "the enrolment pass failed: status $(property ExecMainStatus)"
logged "Machine activated!!!" || die "no activation in the agent log"
grep -q '"Enabled":true' "$RUN/opt/tovakagent/etc/.machine_state" || die "the machine is not enabled on disk"
[ -s "$RUN/opt/tovakagent/etc/agent.pem" ] || die "no client certificate"
echo "enrolled: $(cat "$RUN/opt/tovakagent/etc/.machine_state")"

step "pass 2: enabled"
[ "$(start_pass)" = 0 ] || die "the enabled pass failed: status $(property ExecMainStatus)"
logged "Agent configuration: " || die "the enabled pass fetched no configuration"
# dmidecode (a dependency) is in place; its tables exist only where the
# firmware has them (not on every virtual machine): only then is the inventory
# complete, and it is sent with the enrolment pass.
inside sh -c 'command -v dmidecode' >/dev/null || die "dmidecode is not installed"
DMI=false
[ -r /sys/firmware/dmi/tables/DMI ] && DMI=true
/usr/bin/python3 - "$WORK/backend/requests.jsonl" "$DMI" <<'PY' || die "the enabled pass's report or inventory"
import json, sys
requests = [json.loads(line) for line in open(sys.argv[1])]
reports = [json.loads(r["body"]) for r in requests if r["method"] == "POST" and r["path"].endswith("/log/")]
assert reports, "no execution report"
lines = reports[-1]["submodules"]
print("report: " + ", ".join("%s %s" % (l["submodule"], l["exit_code"]) for l in lines))
assert [l["submodule"] for l in lines][:3] == ["tovakagent-core", "startup", "hello-world"], lines
assert lines[2]["exit_code"] == 0, lines[2]
if sys.argv[2] == "true":
    assert any(r["method"] == "PUT" and r["path"].endswith("/startupinfo/linux/") for r in requests), "no inventory"
else:
    print("no firmware tables on this host: the inventory cannot be complete (%s)" % lines[1]["err_message"])
PY

step "an update published on the channel, installed by ExecStopPost after the pass that downloaded it"
BIN="$RUN/opt/tovakagent/bin"
ORIGINAL_MD5="$(md5_of "$BIN/tovakagent-updater.bin")"
# The same program with other bytes at its end: another checksum, the same behaviour.
cp "$BIN/tovakagent-updater.bin" "$WORK/backend/published.bin"
printf '\npublished for the container test\n' >>"$WORK/backend/published.bin"
PUBLISHED_MD5="$(md5_of "$WORK/backend/published.bin")"
update_routes() { # <program file in the backend's directory> <md5>
  routes "[{\"method\": [\"GET\", \"HEAD\"], \"path_regex\": \"/linux/tovakagent/[^/]+/tovakagent-updater\\\\.bin\\\\.md5\",
  \"body_json\": {\"FileName\": \"tovakagent-updater.bin\", \"MD5\": \"$2\"}},
 {\"method\": [\"GET\", \"HEAD\"], \"path_regex\": \"/linux/tovakagent/[^/]+/tovakagent-updater\\\\.bin\", \"body_file\": \"$1\"}]"
}
update_routes published.bin "$PUBLISHED_MD5"
[ "$(start_pass)" = 0 ] || die "the pass that downloads the update failed"
[ "$(md5_of "$BIN/tovakagent-updater.bin")" = "$PUBLISHED_MD5" ] || die "ExecStopPost did not install the update"
[ ! -e "$BIN/tovakagent-updater.bin.new" ] || die "the installed download is still there"
[ "$(md5_of "$BIN/tovakagent-updater.bin.old")" = "$ORIGINAL_MD5" ] || die "the previous program was not kept"
[ "$(start_pass)" = 0 ] || die "the new program's first pass failed"
inside journalctl --no-pager -o cat -u "$SERVICE" | grep -F "Kept version " || die "the journal does not show the new program kept"
echo "installed: $PUBLISHED_MD5 (previous kept as .old)"

step "a published program that crashes on its first pass is rolled back by ExecStopPost"
VERSION_LINE="$(inside /opt/tovakagent/bin/tovakagent-updater.bin -version)"
# Answers -version like the agent, crashes on a pass.
printf '#!/bin/sh\nif [ "${1:-}" = -version ]; then printf "%%s" "%s"; exit 0; fi\nkill -SEGV $$\n' \
  "$VERSION_LINE" >"$WORK/backend/crashing.bin"
update_routes crashing.bin "$(md5_of "$WORK/backend/crashing.bin")"
start_pass >/dev/null # downloads and installs it
code="$(start_pass)"  # crashes, rolled back
[ "$code" != 0 ] || die "the crashing program's pass did not fail"
[ "$(md5_of "$BIN/tovakagent-updater.bin")" = "$PUBLISHED_MD5" ] || die "ExecStopPost did not roll back"
inside journalctl --no-pager -o cat -u "$SERVICE" | grep -F "Rolled back to " || die "the journal does not show the rollback"
# The refused program is still published: it is never installed again.
start_pass >/dev/null
[ "$(md5_of "$BIN/tovakagent-updater.bin")" = "$PUBLISHED_MD5" ] || die "the rolled-back program was installed again"
echo "rolled back to $PUBLISHED_MD5, and the crashing program stays refused"
update_routes published.bin "$PUBLISHED_MD5"

# A release published with the release tool and served as plain files, the
# channel's directory exactly as an update endpoint holds it; the machine has
# a signing key for this step only.
publish_with_release_tool() {
  step "a release published with scripts/release.sh, installed after the pass that fetched it"
  openssl genpkey -algorithm ed25519 -out "$WORK/release.key" 2>/dev/null
  openssl pkey -in "$WORK/release.key" -pubout -out "$RUN/opt/tovakagent/etc/update-signing.pem"
  cp "$BIN/tovakagent-updater.bin" "$WORK/release.bin"
  printf '\nrelease 2 for the container test\n' >>"$WORK/release.bin"
  scripts/release.sh --key "$WORK/release.key" --channel beta --release 2 "$WORK/release.bin" "$WORK/backend/releases" \
    >"$WORK/release.out" || die "release.sh: $(cat "$WORK/release.out")"
  routes '[{"method": ["GET", "HEAD"], "path_prefix": "/linux/tovakagent/", "dir": "releases"}]'
  start_pass >/dev/null # downloads it with its statement and signature, then installs it
  [ -f "$BIN/tovakagent-updater.bin.release" ] || die "the release statement was not downloaded"
  [ "$(md5_of "$BIN/tovakagent-updater.bin")" = "$(md5_of "$WORK/release.bin")" ] ||
    die "ExecStopPost did not install the published release"
  [ "$(start_pass)" = 0 ] || die "the release's first pass failed"
  inside journalctl --no-pager -o cat -u "$SERVICE" | grep -F "(release 2, signature verified" | tail -n 1 ||
    die "the journal does not show the signed release installed"
  rm -f "$RUN/opt/tovakagent/etc/update-signing.pem"
}
publish_with_release_tool

step "a failed pass's error in journalctl -p err"
# The backend refuses the execution report: the pass logs an error and fails.
routes '[{"method": "POST", "path_regex": "/agent/agent/[^/]+/log/", "status": 500, "body": "report store down"}]'
[ "$(start_pass)" != 0 ] || die "the pass did not fail"
ERRORS="$(inside journalctl --no-pager -o cat -p err -u "$SERVICE")"
echo "$ERRORS" | grep -F '"level":"error","msg":"Error submitting execution logs' | grep -q '^{"agent_module"' ||
  { echo "$ERRORS" >&2; die "journalctl -p err does not show the pass's error line"; }
# journald took the priority prefix off: the lines are exactly the log's.
inside journalctl --no-pager -o cat -u "$SERVICE" | grep '^<[0-9]>' && die "a priority prefix reached the journal text"
INFOS="$(inside journalctl --no-pager -o cat -p info -u "$SERVICE" | grep -c '"level":"info"' || true)"
ERR_INFOS="$(echo "$ERRORS" | grep -c '"level":"info"' || true)"
[ "$INFOS" -gt 0 ] && [ "$ERR_INFOS" -eq 0 ] || die "info lines: $INFOS at info, $ERR_INFOS at err"
echo "$ERRORS" | grep -F "Error submitting execution logs" | head -n 1 | cut -c 1-300

step "the operator's commands, and an override file that moves the machine"
STATUS_CODE=0
inside tovakagent-updater.bin -status >"$WORK/status.out" 2>&1 || STATUS_CODE=$?
[ "$STATUS_CODE" = 1 ] || { cat "$WORK/status.out" >&2; die "-status after a failed pass: status $STATUS_CODE"; }
grep -q '^enrolled: *yes' "$WORK/status.out" || { cat "$WORK/status.out" >&2; die "-status does not say enrolled"; }
inside tovakagent-update-install --version | grep -q '^tovakagent-update-install ' || die "the installer's --version"
STRAY=0
inside tovakagent-updater.bin status >/dev/null 2>&1 || STRAY=$?
[ "$STRAY" = 2 ] || die "a stray word gave status $STRAY, not 2"
# The same fake backend under another name and path: every backend call of the pass must go there.
mkdir -p "$RUN/etc/tovakagent"
printf 'backend_url = https://127.0.0.1:%s/moved\n' "$PORT" >"$RUN/etc/tovakagent/agent.conf"
chmod 0644 "$RUN/etc/tovakagent/agent.conf"
inside tovakagent-updater.bin -show-config | grep -F "backend_url = https://127.0.0.1:$PORT/moved  [/etc/tovakagent/agent.conf line 1]" ||
  die "-show-config does not show the override"
SEEN=$(wc -l <"$WORK/backend/requests.jsonl")
start_pass >/dev/null
/usr/bin/python3 - "$WORK/backend/requests.jsonl" "$SEEN" <<'PY' || die "the override did not move the backend calls"
import json, sys
new = [json.loads(line) for line in open(sys.argv[1])][int(sys.argv[2]):]
moved = [r for r in new if r["path"].startswith("/moved/agent/")]
stayed = [r["path"] for r in new if r["path"].startswith("/agent/")]
assert moved and not stayed, (len(moved), stayed)
print("the pass called the moved backend %d times, the built-in one never" % len(moved))
PY
rm -rf "$RUN/etc/tovakagent"

step "the backend disables the machine: full removal"
routes '[{"method": "GET", "path": "/agent/agent/conf/", "require_client_cert": true,
  "body_json": {"machine_id": "demo-machine", "enabled": false, "agent_channel": "beta", "active_modules": []}}]'
[ "$(start_pass)" = 0 ] || die "the removal pass failed: status $(property ExecMainStatus)"
for gone in /opt/tovakagent /usr/lib/systemd/system/$SERVICE /usr/lib/systemd/system/$TIMER; do
  [ ! -e "$RUN$gone" ] || die "$gone is still there after full removal"
done
[ "$(inside systemctl is-enabled "$TIMER" 2>/dev/null || true)" != enabled ] || die "the timer is still enabled"
echo "units and /opt/tovakagent deleted"
# The purge the removal left behind runs 30 s after the pass; wait until
# dpkg has finished it (its status passes through half-installed on the way).
for _ in $(seq 120); do
  case "$(inside dpkg-query -W -f='${db:Status-Status}' tovakagent-updater 2>/dev/null || true)" in
    "" | not-installed) break ;;
  esac
  sleep 1
done
LISTED="$(inside dpkg-query -W -f='${db:Status-Status}' tovakagent-updater 2>/dev/null || true)"
case "$LISTED" in "" | not-installed) ;; *) inside journalctl --no-pager -u tovakagent-updater-purge >&2; die "dpkg still lists the package: $LISTED" ;; esac
echo "dpkg no longer lists the package"
inside dpkg -P tovakagent-updater >"$WORK/dpkg-purge-removed.log" 2>&1 || { cat "$WORK/dpkg-purge-removed.log" >&2; die "dpkg -P after full removal"; }
! grep -i -e fail -e error "$WORK/dpkg-purge-removed.log" || die "a later dpkg -P printed an error"
inside systemctl list-units --failed --all --plain --no-legend | grep -e tovak -e tovakagent && die "failed units after full removal"
rm -rf "$RUN/etc/systemd/system/$SERVICE.d"
inside systemctl daemon-reload

step "remove and purge of a fresh install"
routes '[]'
inside dpkg -i /root/tovakagent-updater.deb >"$WORK/dpkg-install2.log" 2>&1 || { cat "$WORK/dpkg-install2.log" >&2; die "dpkg -i again"; }
inside systemctl stop "$TIMER"
provision
mkdir -p "$RUN/etc/systemd/system/$SERVICE.d"
printf '[Service]\nEnvironment=SSL_CERT_FILE=/usr/local/share/tovak-test/ca.pem\n' \
  >"$RUN/etc/systemd/system/$SERVICE.d/test-ca.conf"
inside systemctl daemon-reload
purge_removes_metrics prepare
[ "$(start_pass)" = 0 ] || die "the pass of the fresh install failed"
[ -f "$RUN/var/lib/prometheus/node-exporter/tovakagent.prom" ] || die "the pass wrote no metrics file"
[ -d "$RUN/Applications/tovakagent/log" ] || die "the agent made no /Applications/tovakagent/log"
# The last pass fails: the service is left failed until the package goes.
routes '[{"method": "POST", "path_regex": "/agent/agent/[^/]+/log/", "status": 500, "body": "report store down"}]'
[ "$(start_pass)" != 0 ] || die "the last pass before removal did not fail"
[ "$(inside systemctl is-failed "$SERVICE" || true)" = failed ] || die "the failed pass left the service $(inside systemctl is-failed "$SERVICE" || true)"
rm -rf "$RUN/etc/systemd/system/$SERVICE.d"
inside dpkg -r tovakagent-updater >"$WORK/dpkg-remove.log" 2>&1 || { cat "$WORK/dpkg-remove.log" >&2; die "dpkg -r"; }
[ -f "$RUN/opt/tovakagent/etc/.machine_state" ] || die "dpkg -r deleted the machine's identity"
[ ! -e "$RUN/opt/tovakagent/bin/tovakagent-updater.bin" ] || die "dpkg -r left the program"
[ ! -e "$RUN/var/lib/prometheus/node-exporter/tovakagent.prom" ] || die "dpkg -r left tovakagent.prom: a removed agent still reports"
inside dpkg -P tovakagent-updater >"$WORK/dpkg-purge.log" 2>&1 || { cat "$WORK/dpkg-purge.log" >&2; die "dpkg -P"; }
purge_removes_metrics check
inside systemctl daemon-reload
FAILED="$(inside systemctl list-units --failed --all --plain --no-legend | grep tovak || true)"
[ -z "$FAILED" ] || die "systemd still lists failed units after purge: $FAILED"
echo "systemd lists no failed unit of the agent"
AFTER="$(snapshot)"
[ "$BEFORE" = "$AFTER" ] || {
  echo "$BEFORE" >"$WORK/before"
  echo "$AFTER" >"$WORK/after"
  diff -u "$WORK/before" "$WORK/after" >&2
  die "dpkg -P left something behind"
}
[ -d "$RUN/opt" ] || die "dpkg -P deleted /opt"
echo "nothing left behind; /opt stays"

step "systemd container test passed on $SUITE"
