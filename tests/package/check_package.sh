#!/bin/sh
# Builds the Debian package from a configured and built tree and checks what
# it holds: the file list with modes, the control fields (no library among the
# self-contained programs' dependencies, and the host tools the code runs), the
# maintainer scripts' calls, a purge of an unpacked copy, systemd-analyze verify
# and security on the service, the manual pages and lintian --pedantic. Exit 77 (skipped) when
# not root or a tool is missing.
#   check_package.sh <build dir> <expected Debian version>
set -u
BUILD="$1"
VERSION="$2"

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIPPED: the package check runs as root (scripts/setup.sh package installs its tools)"
  exit 77
fi
for tool in cpack dpkg-deb dpkg-shlibdeps readelf systemd-analyze lintian deb-systemd-helper man; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is missing; run scripts/setup.sh package"
    exit 77
  fi
done

WORK="$(mktemp -d /tmp/tovak-package-XXXXXX)"
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

(cd "$BUILD" && cpack -G DEB -B "$WORK/out" >"$WORK/cpack.log" 2>&1) || {
  cat "$WORK/cpack.log"
  echo "FAIL: cpack"
  exit 1
}
DEB="$(ls "$WORK"/out/*.deb)"
echo "package: $DEB"

# --- file list: exactly these entries, with these modes and owners ---
# /opt is not listed: it is base-files', and dpkg would delete it with the package.
dpkg-deb -c "$DEB" | awk '{ print $1, $2, $6 }' | LC_ALL=C sort >"$WORK/contents"
LC_ALL=C sort >"$WORK/expected" <<'LIST'
drwxr-xr-x root/root ./opt/tovakagent/
drwxr-xr-x root/root ./opt/tovakagent/bin/
-rwxr-xr-x root/root ./opt/tovakagent/bin/tovakagent-update-install
-rwxr-xr-x root/root ./opt/tovakagent/bin/tovakagent-updater.bin
drwx------ root/root ./opt/tovakagent/etc/
drwxr-xr-x root/root ./opt/tovakagent/log/
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/systemd/
drwxr-xr-x root/root ./usr/lib/systemd/system/
-rw-r--r-- root/root ./usr/lib/systemd/system/tovak-agent-updater.service
-rw-r--r-- root/root ./usr/lib/systemd/system/tovak-agent-updater.timer
drwxr-xr-x root/root ./usr/sbin/
lrwxrwxrwx root/root ./usr/sbin/tovakagent-update-install
lrwxrwxrwx root/root ./usr/sbin/tovakagent-updater.bin
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/tovakagent-updater/
-rw-r--r-- root/root ./usr/share/doc/tovakagent-updater/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/tovakagent-updater/SECURITY.md.gz
-rw-r--r-- root/root ./usr/share/doc/tovakagent-updater/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tovakagent-updater/copyright
-rw-r--r-- root/root ./usr/share/doc/tovakagent-updater/tovakagent-alerts.yml
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/tovakagent-updater
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man8/
-rw-r--r-- root/root ./usr/share/man/man8/tovakagent-update-install.8.gz
-rw-r--r-- root/root ./usr/share/man/man8/tovakagent-updater.bin.8.gz
LIST
diff -u "$WORK/expected" "$WORK/contents" >"$WORK/contents.diff" || { cat "$WORK/contents.diff"; fail "file list"; }

# --- control fields ---
field() { dpkg-deb -f "$DEB" "$1"; }
[ "$(field Package)" = tovakagent-updater ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version: $(field Version), expected $VERSION"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = admin ] || fail "Section: $(field Section)"
field Description | grep -q "one pass at a time; an update installer" || fail "Description: $(field Description)"
DEPENDS="$(field Depends)"
echo "Depends: $DEPENDS"
# The programs are self-contained: no interpreter, no shared library, so
# Depends names no library (dpkg-shlibdeps finds none).
case "$DEPENDS" in *"init-system-helpers (>="*) ;; *) fail "Depends lacks init-system-helpers" ;; esac
for lib in libc6 libcurl libssl libstdc++6 zlib1g libnghttp2; do
  case "$DEPENDS" in *"$lib"*) fail "Depends names the library $lib: $DEPENDS" ;; esac
done
dpkg-deb -x "$DEB" "$WORK/programs"
for program in "$WORK"/programs/opt/tovakagent/bin/*; do
  elf="$(readelf -W --program-headers --dynamic "$program" 2>&1)"
  case "$elf" in *INTERP* | *"(NEEDED)"*) fail "$(basename "$program") has an interpreter or a NEEDED entry" ;; esac
done
SOURCE="$(cd "$(dirname "$0")/../.." && pwd)"
/usr/bin/python3 "$SOURCE/tests/package/check_dependencies.py" "$DEB" "$SOURCE" || fail "dependencies of the host tools"

# --- maintainer scripts: their calls, recorded by stand-in helpers ---
dpkg-deb -e "$DEB" "$WORK/control"
mkdir "$WORK/bin"
for helper in deb-systemd-helper deb-systemd-invoke systemctl; do
  cat >"$WORK/bin/$helper" <<STUB
#!/bin/sh
echo "$helper \$*" >>"$WORK/calls"
# Not yet installed, enabled once asked to be.
case "\$*" in "debian-installed "*) exit 1 ;; esac
exit 0
STUB
  chmod +x "$WORK/bin/$helper"
done
# The scripts' files go to a stand-in root (dpkg's DPKG_ROOT), never to this host's.
CALLS_ROOT="$WORK/calls-root"
TEXTFILE="$CALLS_ROOT/var/lib/prometheus/node-exporter"
mkdir -p "$TEXTFILE"
calls_of() { # <script> <argument>...
  : >"$WORK/calls"
  script="$1"
  shift
  DPKG_ROOT="$CALLS_ROOT" PATH="$WORK/bin:$PATH" sh "$WORK/control/$script" "$@" || fail "$script $* exited $?"
  grep -v '^systemctl --system daemon-reload$' "$WORK/calls" | tr '\n' ';'
}
systemd_running() { [ -d /run/systemd/system ]; }
expect_calls() { # <what> <expected> <actual>
  [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}
TIMER=tovak-agent-updater.timer
# Starting and stopping happen only where systemd runs.
start=""
stop=""
if systemd_running; then
  start="deb-systemd-helper --quiet is-enabled $TIMER;deb-systemd-invoke restart $TIMER;"
  stop="deb-systemd-invoke stop $TIMER tovak-agent-updater.service;"
fi
expect_calls "postinst configure (install)" \
  "deb-systemd-helper debian-installed $TIMER;deb-systemd-helper enable $TIMER;$start" \
  "$(calls_of postinst configure)"
# postinst marks the machine in the textfile directory: the exact file, mode 0644.
grep -l '@TOVAK' "$WORK/control/postinst" "$WORK/control/postrm" && fail "a maintainer script is not configured"
marker="$(printf '%s\n' \
  '# HELP tovakagent_package_installed 1 while the tovakagent-updater package is installed (its postinst writes this file).' \
  '# TYPE tovakagent_package_installed gauge' 'tovakagent_package_installed 1')"
[ "$(cat "$TEXTFILE/tovakagent-package.prom" 2>&1)" = "$marker" ] || fail "postinst's marker: $(cat "$TEXTFILE/tovakagent-package.prom" 2>&1)"
[ "$(stat -c %a "$TEXTFILE/tovakagent-package.prom" 2>&1)" = 644 ] || fail "postinst's marker is not of mode 644"
textfile_left() { (cd "$TEXTFILE" && find . -mindepth 1 | LC_ALL=C sort | tr '\n' ' '); }
expect_calls "files postinst leaves" "./tovakagent-package.prom " "$(textfile_left)"
echo made >"$TEXTFILE/tovakagent.prom"
echo made >"$TEXTFILE/other.prom"
expect_calls "prerm remove" "$stop" "$(calls_of prerm remove)"
expect_calls "postrm remove" "deb-systemd-helper disable $TIMER;" "$(calls_of postrm remove)"
# A removed agent's metrics and marker are gone; the exporter's other files stay.
expect_calls "files postrm remove leaves" "./other.prom " "$(textfile_left)"
expect_calls "prerm upgrade" "" "$(calls_of prerm upgrade 1.0)"
expect_calls "postrm upgrade" "" "$(calls_of postrm upgrade 1.0)"
# The machine's identity goes only with a purge, never with an upgrade or removal.
awk '/^if \[ "\$1" = purge \]; then/ { inside = 1 } inside && /^fi/ { inside = 0 } /rm -rf/ && !inside { print }' \
  "$WORK/control/postrm" | grep . && fail "postrm deletes files outside its purge branch"

# --- purge: an unpacked copy with what the agent makes at run time (all of
# /opt/tovakagent must go, and nothing else) ---
# The scripts run against a stand-in root (dpkg's DPKG_ROOT), so this host is
# never touched.
PURGE="$WORK/purge"
mkdir -p "$PURGE/opt/keep-me" "$PURGE/Applications/tovakagent/log" "$PURGE/opt/tovakagent/bin" \
  "$PURGE/opt/tovakagent/etc/startup" "$PURGE/opt/tovakagent/log" "$PURGE/var/lib/prometheus/node-exporter"
for made in opt/tovakagent/etc/.machine_state opt/tovakagent/etc/agent.key opt/tovakagent/etc/startup/.startup_state \
  opt/tovakagent/log/tovakagent-updater.bin.log Applications/tovakagent/log/system-monitor.log \
  opt/tovakagent/bin/tovakagent-updater.bin.md5 opt/tovakagent/bin/tovakagent-updater.bin.new \
  opt/tovakagent/bin/tovakagent-updater.bin.old opt/tovakagent/bin/.tovakagent-updater.bin.new.tmp.0123456789abcdef \
  var/lib/prometheus/node-exporter/tovakagent.prom var/lib/prometheus/node-exporter/tovakagent-package.prom; do
  echo made >"$PURGE/$made"
done
: >"$WORK/calls"
DPKG_ROOT="$PURGE" PATH="$WORK/bin:$PATH" sh "$WORK/control/postrm" purge || fail "postrm purge exited $?"
left="$(cd "$PURGE" && find . | LC_ALL=C sort | tr '\n' ' ')"
expect_calls "files left by a purge" \
  ". ./opt ./opt/keep-me ./var ./var/lib ./var/lib/prometheus ./var/lib/prometheus/node-exporter " "$left"

# --- systemd-analyze verify, on the units as installed ---
dpkg-deb -x "$DEB" "$WORK/root"
UNITS="$WORK/root/usr/lib/systemd/system"
# The units they depend on (sysinit.target, ...) come from this host's systemd,
# copied; Documentation= is checked against the package's own manual page.
cp -an /usr/lib/systemd/system/. "$UNITS/"
if ! MANPATH="$WORK/root/usr/share/man" systemd-analyze verify --root="$WORK/root" \
       "$UNITS/tovak-agent-updater.service" "$UNITS/tovak-agent-updater.timer" >"$WORK/verify.log" 2>&1; then
  cat "$WORK/verify.log"
  fail "systemd-analyze verify"
fi

# --- the service's exposure: at most 4.0 ---
exposure="$(systemd-analyze security --offline=true --root="$WORK/root" tovak-agent-updater.service 2>&1 |
  sed -n 's/.*Overall exposure level for tovak-agent-updater.service: \([0-9.]*\).*/\1/p')"
echo "systemd-analyze security: exposure $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e + 0 <= 4.0) }' || fail "service exposure '$exposure' is above 4.0"

# --- manual pages: every one formats without a warning ---
for page in "$WORK"/root/usr/share/man/man8/*.8.gz; do
  warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "man --warnings $(basename "$page"): $warnings"
done

# --- lintian --pedantic: nothing but the overridden tags ---
lintian --pedantic --fail-on error,warning,info,pedantic --tag-display-limit 0 "$DEB" >"$WORK/lintian.log" 2>&1 ||
  { cat "$WORK/lintian.log"; fail "lintian"; }
cat "$WORK/lintian.log"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package checks passed"
