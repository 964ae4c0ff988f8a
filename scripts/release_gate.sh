#!/bin/sh
# The release gate: the packaged program, with the environment cleared (as
# systemd starts it), in roots that have none of this machine's libraries:
#   empty        only the program, its state, /etc/hosts and a CA bundle
#   pki          the same, the CA bundle only under /etc/pki/tls/certs/
#   bullseye     a Debian 11 minbase root
#   bullseye-nss a Debian 11 root whose nsswitch.conf names systemd's NSS
#                modules (libnss-systemd and libnss-myhostname installed)
#   sandbox      the empty root with /dev/urandom, in a sandbox that refuses
#                getrandom (ENOSYS) and clone3 (EPERM), through the tests'
#                own seccomp wrapper
# In each (through chroot): -version answers, and a pass resolves the update
# endpoint's name updates.gate.test through the root's /etc/hosts, verifies
# the server against the root's CA bundle, fetches the checksum file from the
# fake backend on 127.0.0.1 and ends by itself.
# The package is built with its endpoints at that name (scripts/test_package.sh);
# the Debian 11 roots are made once with debootstrap from the registry in
# apt's configuration and kept under the build directory.
# Run as root.
#   RELEASE_GATE_DIR   build directory (default build/gate)
#   RELEASE_GATE_PORT  the fake backend's port, compiled into the package (default 47913)
set -eu
cd "$(dirname "$0")/.."
SRC="$(pwd)"
DIR="${RELEASE_GATE_DIR:-build/gate}"
PORT="${RELEASE_GATE_PORT:-47913}"
HOST=updates.gate.test
case "$DIR" in /*) ;; *) DIR="$SRC/$DIR" ;; esac
START=$(date +%s)
step() { echo "== $* (at $(($(date +%s) - START)) s)"; }
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if [ "$(id -u)" -ne 0 ]; then
  echo "release_gate.sh: must run as root (chroot, debootstrap)" >&2
  exit 1
fi
scripts/setup.sh package container >&2
. scripts/debian_mirror.sh

step "building the package (Release; endpoints https://$HOST:$PORT)"
DEB="$(scripts/test_package.sh "$PORT" | tail -n 1)"
[ -f "$DEB" ] || { echo "FAIL: scripts/test_package.sh built no package" >&2; exit 1; }
echo "package: $DEB"
WORK="$DIR/work"
rm -rf "$WORK"
mkdir -p "$WORK/backend/pki"
dpkg-deb -x "$DEB" "$WORK/package"
PROGRAM="$WORK/package/opt/tovakagent/bin/tovakagent-updater.bin"

# --- the Debian 11 roots, made once ---
bullseye_root() {  # <name> <packages to include, comma-separated or empty>
  cache="$DIR/debian-bullseye-$1"
  if [ ! -f "$cache/.complete" ] || [ "$(cat "$cache/.complete")" != "$2" ]; then
    mirror="$(debian_mirror)"
    [ -n "$mirror" ] || { echo "FAIL: no Debian source in apt's configuration" >&2; exit 1; }
    step "debootstrap --variant=minbase bullseye ($1) from $mirror (once; kept in $cache)" >&2
    rm -rf "$cache" "$cache.tmp"
    debootstrap --variant=minbase ${2:+--include="$2"} bullseye "$cache.tmp" "$mirror" >"$DIR/debootstrap-$1.log" 2>&1 ||
      { tail -n 30 "$DIR/debootstrap-$1.log" >&2; echo "FAIL: debootstrap" >&2; exit 1; }
    echo "$2" >"$cache.tmp/.complete"
    mv "$cache.tmp" "$cache"
  fi
  echo "$cache"
}
MINBASE="$(bullseye_root minbase "")"
NSS="$(bullseye_root nss libnss-systemd,libnss-myhostname)"

# --- the fake backend, its certificate naming the gate's host ---
/usr/bin/python3 testing/pki.py ca "$WORK/backend/pki"
/usr/bin/python3 testing/pki.py server "$WORK/backend/pki" --name "$HOST" --name 127.0.0.1
BACKEND=""
finish() {
  status=$?
  if [ -n "$BACKEND" ]; then
    kill "$BACKEND" 2>/dev/null || true
    wait "$BACKEND" 2>/dev/null || true
  fi
  [ "$status" -eq 0 ] && rm -rf "$WORK/roots"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# The channel serves the packaged program, published as an operator does.
openssl genpkey -algorithm ed25519 -out "$WORK/backend/release.key" 2>/dev/null
rm -rf "$WORK/releases"
scripts/release.sh --key "$WORK/backend/release.key" --channel beta --release 1 "$PROGRAM" "$WORK/releases" \
  >"$WORK/release.out" || { cat "$WORK/release.out" >&2; exit 1; }
/usr/bin/python3 testing/fake_backend.py --dir "$WORK/backend" --port "$PORT" --demo --update-dir "$WORK/releases" \
  >"$WORK/backend.out" 2>&1 &
BACKEND=$!
for _ in $(seq 100); do
  [ -f "$WORK/backend/ready.json" ] && break
  kill -0 "$BACKEND" 2>/dev/null || { cat "$WORK/backend.out" >&2; exit 1; }
  sleep 0.1
done
[ -f "$WORK/backend/ready.json" ] || { echo "FAIL: the fake backend did not start" >&2; exit 1; }
CA="$WORK/backend/pki/ca.pem"

# --- one root: the program, its machine state, the host name, the CA bundle ---
make_root() {  # <root> <copy of, or empty> <CA bundle path inside the root>
  root="$WORK/roots/$(basename "$1")"
  rm -rf "$root"
  mkdir -p "$WORK/roots"
  if [ -n "$2" ]; then cp -a "$2" "$root"; else mkdir -p "$root/etc"; fi
  install -d -m 0755 "$root/opt/tovakagent/bin" "$root/opt/tovakagent/log"
  install -d -m 0700 "$root/opt/tovakagent/etc"
  install -d -m 1777 "$root/tmp"
  install -m 0755 "$PROGRAM" "$root/opt/tovakagent/bin/"
  printf '{"MachineID":"gate-machine"}' >"$root/opt/tovakagent/etc/.machine_state"
  echo "127.0.0.1 $HOST" >>"$root/etc/hosts"
  install -D -m 0644 "$CA" "$root$3"
  echo "$root"
}

CHROOT="$(command -v chroot)"
TIMEOUT="$(command -v timeout)"
CHECKSUM_PATH=/linux/tovakagent/beta/tovakagent-updater.bin.md5
try_root() {  # <name> <root> [<wrapper the chroot runs under>]
  name="$1"
  root="$2"
  wrap="${3:-}"
  step "$name"
  # shellcheck disable=SC2086
  version="$(env -i $wrap "$CHROOT" "$root" /opt/tovakagent/bin/tovakagent-updater.bin -version 2>&1)" ||
    { fail "$name: -version exited $?: $version"; return; }
  case "$version" in *"Version: "*) ;; *) fail "$name: -version printed '$version'"; return ;; esac
  before="$(grep -c . "$WORK/backend/requests.jsonl" 2>/dev/null || true)"
  status=0
  # shellcheck disable=SC2086
  env -i "$TIMEOUT" 300 $wrap "$CHROOT" "$root" /opt/tovakagent/bin/tovakagent-updater.bin >"$WORK/$name.out" 2>&1 || status=$?
  # A pass ends by itself with its own status: 0, 1 or 2; a signal or the
  # time limit is the gate's failure.
  case "$status" in 0 | 1 | 2) ;; *) fail "$name: the pass ended with status $status"; tail -n 20 "$WORK/$name.out" >&2 ;; esac
  # The request reached the server only if the name resolved and the server's
  # certificate verified against the root's bundle.
  fetched="$(tail -n +"$((${before:-0} + 1))" "$WORK/backend/requests.jsonl" 2>/dev/null |
    /usr/bin/python3 -c '
import json, sys
for line in sys.stdin:
    entry = json.loads(line)
    if entry["method"] == "GET" and entry["path"] == sys.argv[1] and entry["headers"].get("Host", "").startswith(sys.argv[2]):
        print("yes")
        break' "$CHECKSUM_PATH" "$HOST")"
  [ "$fetched" = yes ] || { fail "$name: the checksum file was not fetched from https://$HOST:$PORT"; tail -n 20 "$WORK/$name.out" >&2; }
  # Nothing to download: the published checksum is this program's.
  [ ! -e "$root/opt/tovakagent/bin/tovakagent-updater.bin.new" ] || fail "$name: a program was downloaded"
  grep -q Cacao "$root/opt/tovakagent/log/tovakagent-updater.bin.log" 2>/dev/null ||
    fail "$name: the pass did not reach its end (no \"Cacao\" in its log)"
  echo "$name: $(echo "$version" | grep 'Version: '); pass status $status"
}

try_root empty "$(make_root empty "" /etc/ssl/certs/ca-certificates.crt)"
try_root pki "$(make_root pki "" /etc/pki/tls/certs/ca-bundle.crt)"
try_root bullseye "$(make_root bullseye "$MINBASE" /etc/ssl/certs/ca-certificates.crt)"
root="$(make_root bullseye-nss "$NSS" /etc/ssl/certs/ca-certificates.crt)"
grep -q '^hosts:.*myhostname' "$root/etc/nsswitch.conf" && grep -q '^passwd:.*systemd' "$root/etc/nsswitch.conf" ||
  fail "bullseye-nss: nsswitch.conf does not name systemd's modules: $(grep -E '^(passwd|hosts):' "$root/etc/nsswitch.conf" | tr '\n' ' ')"
try_root bullseye-nss "$root"
cc -O2 -Wall -Werror -o "$WORK/refuse_syscalls" tests/support/refuse_syscalls.c
root="$(make_root sandbox "" /etc/ssl/certs/ca-certificates.crt)"
# Without getrandom the kernel's random source is its device.
mkdir -p "$root/dev"
mknod -m 0666 "$root/dev/urandom" c 1 9
try_root sandbox "$root" "$WORK/refuse_syscalls"

if [ "$failures" -ne 0 ]; then
  echo "release gate: $failures check(s) failed; backend: $WORK/backend, roots: $WORK/roots" >&2
  exit 1
fi
step "release gate passed"
