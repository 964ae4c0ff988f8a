#!/bin/sh
# Installs what is needed, builds the test build and runs every test suite:
# plain (unit, end-to-end with the fault table and the short crash loop, fuzz
# regression replay), under AddressSanitizer+UBSan,
# the whole unit suite under ThreadSanitizer, a release build of every
# target (the programs self-contained) with the Debian package check, the
# release gate (the packaged program in an empty root, a root with its CA
# bundle under /etc/pki, two Debian 11 roots and a sandbox refusing getrandom
# and clone3), and the package installed,
# used and purged on a booted Debian 12 and a booted Debian 11 in containers.
# Warnings are errors.
set -eu
cd "$(dirname "$0")/.."
JOBS="${JOBS:-2}"
# Most test cases wait (on the fake backend, on scaled retry and stall
# timers, on child programs) rather than compute: run more at once than there
# are cores.
TEST_JOBS="${TEST_JOBS:-4}"

START=$(date +%s)
stage() { echo "== $1 (at $(($(date +%s) - START)) s)"; }

scripts/setup.sh

configure() {  # <build dir> <cmake args...>
  dir="$1"; shift
  cmake -S . -B "$dir" -DTOVAK_WERROR=ON "$@" >/dev/null
}

build_and_test() {  # <build dir> <sanitizer> <target> <ctest args...>
  dir="$1"; sanitize="$2"; target="$3"; shift 3
  configure "$dir" -DCMAKE_BUILD_TYPE=Debug -DTOVAK_TEST_HOOKS=ON -DTOVAK_UNITY=ON -DTOVAK_SANITIZE="$sanitize"
  cmake --build "$dir" -j "$JOBS" --target "$target"
  (cd "$dir" && ctest --output-on-failure -j "$TEST_JOBS" "$@")
}

stage "fake backend self-tests"
/usr/bin/python3 -m unittest discover -s testing

stage "tests"
build_and_test build/test "" all -LE package

stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
build_and_test build/asan address all -LE "package|bench"

stage "unit tests under ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1" build_and_test build/tsan thread unit_tests -L unit

stage "release build and the Debian package check"
scripts/setup.sh package
# A release bundles the newest -dev packages apt's sources offer (the
# release build refuses older ones).
scripts/bundled_libraries.sh upgrade
configure build/release -DCMAKE_BUILD_TYPE=Release -DTOVAK_UNITY=ON
cmake --build build/release -j "$JOBS"
(cd build/release && ctest --output-on-failure -L package)

stage "the release gate: the packaged program in roots without this machine's libraries"
scripts/release_gate.sh

stage "the Debian package on a booted Debian 12 (systemd-nspawn)"
scripts/systemd_test.sh bookworm

stage "the Debian package on a booted Debian 11 (systemd-nspawn)"
scripts/systemd_test.sh bullseye
stage "all tests passed"
