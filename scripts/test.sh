#!/bin/sh
# Installs what is needed, builds the test build and runs every test suite:
# plain, under AddressSanitizer+UBSan, and the threaded parts under ThreadSanitizer.
set -eu
cd "$(dirname "$0")/.."
JOBS="${JOBS:-2}"

scripts/setup.sh

build_and_test() {  # <build dir> <sanitizer> <ctest args...>
  dir="$1"; sanitize="$2"; shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DTOVAK_TEST_HOOKS=ON -DTOVAK_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" "$@")
}

echo "== fake backend self-tests"
/usr/bin/python3 -m unittest discover -s testing

echo "== tests"
build_and_test build/test ""

echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
build_and_test build/asan address

echo "== threaded parts under ThreadSanitizer"
# Suites whose code runs on several threads at once.
THREADED="Logger*:AgentLog*:RotatingFile*:Sandbox*:Shell*:ErrorTracking*:HttpClient*"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DTOVAK_TEST_HOOKS=ON -DTOVAK_SANITIZE=thread >/dev/null
cmake --build build/tsan -j "$JOBS" --target unit_tests
TSAN_OPTIONS="suppressions=$(pwd)/tests/tsan.supp" build/tsan/tests/unit_tests --gtest_filter="$THREADED" >build/tsan/threaded.log 2>&1 || { cat build/tsan/threaded.log; exit 1; }
grep -E '^\[  (PASSED|FAILED)' build/tsan/threaded.log

echo "== release build"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$JOBS" --target tovakagent-updater.bin
echo "all tests passed"
