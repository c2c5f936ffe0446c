#!/usr/bin/env bash
# Builds everything twice (plain, and with the address and undefined-behaviour sanitizers)
# and runs every test in both builds. The last line sums up both runs.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh || exit 1
jobs=$(nproc 2>/dev/null || echo 2)
passed=0
failed=0
status=0
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null || return 1
  cmake --build "$dir" -j"$jobs" || return 1
  local log="$dir/ctest-output.txt"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600) 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$log" | tail -n 1)
  if [ -n "$line" ]; then
    local total fail
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    fail=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
    passed=$((passed + total - fail))
    failed=$((failed + fail))
  fi
  return "$rc"
}
echo "== plain build (build/)"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOLBREK_WERROR=ON || status=1
echo "== sanitizer build (build-asan/)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DOLBREK_SANITIZE=ON -DOLBREK_WERROR=ON || status=1
[ "$failed" -eq 0 ] || status=1
[ "$passed" -gt 0 ] || status=1
echo "tests: $passed passed, $failed failed"
exit "$status"
