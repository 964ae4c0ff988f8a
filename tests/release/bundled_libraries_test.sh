#!/bin/sh
# scripts/bundled_libraries.sh check against apt sources of the test's own:
# a dpkg status with the installed versions and a local repository (a
# security suite, and a plain one) offering newer ones. apt runs with every
# directory redirected under a temporary one, so the host's state is not read
# or changed.
set -eu
SRC="$(cd "$(dirname "$0")/../.." && pwd)"
T="$(mktemp -d)"
trap 'rm -rf "$T"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

ARCH="$(dpkg --print-architecture)"
mkdir -p "$T/parts" "$T/lists/partial" "$T/cache/archives/partial" "$T/prefs"
stanza() {  # <package> <version> [status]
  printf 'Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: test <test@localhost>\n' "$1" "$2" "$ARCH"
  [ -z "${3:-}" ] || printf 'Status: %s\n' "$3"
  printf 'Description: test package\n\n'
}
suite() {  # <suite> <stanzas on stdin>
  dir="$T/repo/dists/$1/main/binary-$ARCH"
  mkdir -p "$dir"
  cat >"$dir/Packages"
  printf 'Origin: Test\nLabel: Test\nSuite: %s\nCodename: %s\nArchitectures: %s\nComponents: main\n' \
    "$1" "$1" "$ARCH" >"$T/repo/dists/$1/Release"
}
{
  stanza libssl-dev 3.0.19-1~deb12u2 "install ok installed"
  stanza zlib1g-dev 1:1.2.13.dfsg-1+deb12u1 "install ok installed"
  stanza libc6-dev 2.36-9+deb12u15 "install ok installed"
} >"$T/status"
{ stanza libssl-dev 3.0.22-1~deb12u2; stanza zlib1g-dev 1:1.2.13.dfsg-1+deb12u1; } | suite test-security
{ stanza libssl-dev 3.0.20-1~deb12u2; stanza libc6-dev 2.36-9+deb12u15; } | suite test

cat >"$T/apt.conf" <<CONF
Dir::Etc::main "/dev/null";
Dir::Etc::parts "$T/parts";
Dir::Etc::preferences "/dev/null";
Dir::Etc::preferencesparts "$T/prefs";
Dir::Etc::sourceparts "$T/parts";
Dir::State::status "$T/status";
Dir::State::lists "$T/lists";
Dir::Cache "$T/cache";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
Debug::NoLocking "1";
APT::Sandbox::User "root";
APT::Architecture "$ARCH";
CONF
export APT_CONFIG="$T/apt.conf"

sources() {  # <suite...>: the local repository's suites as apt's only sources
  : >"$T/sources.list"
  for s in "$@"; do echo "deb [trusted=yes] file:$T/repo $s main" >>"$T/sources.list"; done
  echo "Dir::Etc::sourcelist \"$T/sources.list\";" >"$T/parts/sources.conf"
  rm -rf "$T/lists"
  mkdir -p "$T/lists/partial"
  apt-get -q update >"$T/update.log" 2>&1 || { cat "$T/update.log" >&2; exit 1; }
}

run() {  # <expected status> <name> <args...>: output in $T/out
  want="$1"
  name="$2"
  shift 2
  status=0
  "$SRC/scripts/bundled_libraries.sh" check "$@" >"$T/out" 2>&1 || status=$?
  [ "$status" -eq "$want" ] || fail "$name: status $status, wanted $want: $(cat "$T/out")"
}
has() {  # <name> <text>
  grep -qF -- "$2" "$T/out" || fail "$1: no '$2' in: $(cat "$T/out")"
}

sources test test-security
run 1 "a newer package in the security archive" libssl-dev zlib1g-dev libc6-dev
has "behind" "libssl-dev 3.0.19-1~deb12u2 is installed, 3.0.22-1~deb12u2 is offered by file:$T/repo test-security/main"
grep -q "zlib1g-dev\|libc6-dev" "$T/out" && fail "current packages named: $(cat "$T/out")"
run 0 "told explicitly" --allow-behind libssl-dev
has "warning" "warning: the release bundles libraries that are not current: libssl-dev 3.0.19-1~deb12u2"
run 0 "current packages" zlib1g-dev libc6-dev
[ ! -s "$T/out" ] || fail "current packages: output $(cat "$T/out")"

sources test
run 1 "no security archive" libc6-dev
has "no security archive" "apt's sources name no security archive"

[ "$failures" -eq 0 ] || exit 1
echo "bundled_libraries_test: passed"
