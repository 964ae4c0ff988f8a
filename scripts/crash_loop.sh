#!/bin/bash
# Crash loop: PASSES agent passes (default 300) against the fake backend, each
# killed with SIGKILL at a random moment; then every state and certificate
# file must hold a whole content it was given and the next passes must work.
# Then as many signed releases installed (and every other one rolled back) by
# the update installer, each run killed at a random moment: the program must
# always be a whole, executable release. Builds the test-hooks end-to-end
# tests in build/crash-loop. Bounded to 15 minutes each.
#
#   scripts/crash_loop.sh [PASSES]
set -euo pipefail
cd "$(dirname "$0")/.."

passes="${1:-300}"
build=build/crash-loop
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTOVAK_TEST_HOOKS=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j2 --target e2e_tests installer_tests
TOVAK_CRASH_LOOP_PASSES="$passes" timeout 900 "$build/tests/e2e_tests" --gtest_filter='CrashLoop.*'
TOVAK_CRASH_LOOP_INSTALLS="$passes" timeout 900 "$build/tests/installer/installer_tests" --gtest_filter='InstallCrashLoop.*'
