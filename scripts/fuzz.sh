#!/bin/sh
# Builds the libFuzzer targets with clang 16 (ASan+UBSan) in build/fuzz and runs
# each for a bounded time: scripts/fuzz.sh [seconds per target, default 60]
# [target...]. The past findings in fuzz/regressions/<target>/ are run first;
# the sample inputs in fuzz/corpus/<target>/ is read, never written; what the fuzzer learns
# goes to build/fuzz/corpus/<target>/. The input of every new finding is saved
# in fuzz/regressions/<target>/, which the normal test suite replays.
# Exit status 1 when any target found something.
set -eu
cd "$(dirname "$0")/.."
SECONDS_EACH="${1:-60}"
[ "$#" -gt 0 ] && shift
JOBS="${JOBS:-2}"
BUILD=build/fuzz

scripts/setup.sh fuzz

TARGETS="$*"
if [ -z "$TARGETS" ]; then
  # One target per fuzz/<target>.cpp, as fuzz/CMakeLists.txt builds them.
  TARGETS=$(for f in fuzz/*.cpp; do basename "$f" .cpp; done | grep -v '^replay_main$')
fi

# clang 16: the first Debian clang whose std::source_location works with libstdc++.
CXX_FUZZ="${CXX_FUZZ:-clang++-16}"
launcher=""
command -v ccache >/dev/null && launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
# shellcheck disable=SC2086
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$CXX_FUZZ" $launcher \
  -DTOVAK_TEST_HOOKS=ON -DTOVAK_SANITIZE=address -DTOVAK_FUZZ=ON >/dev/null
# shellcheck disable=SC2046
cmake --build "$BUILD" -j "$JOBS" --target $(for t in $TARGETS; do printf 'fuzz_%s ' "$t"; done)

# Stack traces of findings with function names and lines.
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}"
found=""
for t in $TARGETS; do
  mkdir -p "$BUILD/corpus/$t" "$BUILD/logs" "fuzz/regressions/$t"
  log="$BUILD/logs/$t.log"
  : >"$log"
  # Past findings run once as they are (some are large and slow: they are
  # not mutated). Then every crash, leak, time-out or memory blow-up is
  # written as fuzz/regressions/<target>/<kind>-<sha1>.
  set -- $(find "fuzz/regressions/$t" -type f ! -name '.*')
  if { [ "$#" -eq 0 ] || UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$BUILD/fuzz/fuzz_$t" \
      -timeout=10 -rss_limit_mb=2048 "$@" >>"$log" 2>&1; } &&
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$BUILD/fuzz/fuzz_$t" \
      -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="fuzz/regressions/$t/" \
      "$BUILD/corpus/$t" "fuzz/corpus/$t" >>"$log" 2>&1; then
    echo "$t: $(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}') runs, no finding"
  else
    echo "$t: FINDING (log: $log)"
    grep -E 'ERROR: |SUMMARY: |Test unit written to|fuzz property violated' "$log" | head -n 8
    found="$found $t"
  fi
done

if [ -n "$found" ]; then
  echo "findings in:$found"
  exit 1
fi
echo "no findings"
