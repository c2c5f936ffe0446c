#!/usr/bin/env bash
# Builds everything twice (plain, and with the address and undefined-behaviour sanitizers,
# which also holds the fuzz targets) and runs every test in both builds, then each fuzz
# target for a few seconds. The last line sums up all of it.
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
  # Most tests wait on sockets and child processes, so twice as many as cores run at once.
  (cd "$dir" && ctest --output-on-failure -j"$((jobs * 2))" --timeout 600) 2>&1 | tee "$log"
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
# The sanitizer build is made with clang when it is installed: the same tree then also holds
# the libFuzzer targets (OLBREK_FUZZ), so that nothing is built a third time. Without clang
# it is made with the default compiler and the fuzzing step is skipped.
asan=(-DCMAKE_BUILD_TYPE=Debug -DOLBREK_SANITIZE=ON -DOLBREK_WERROR=ON)
fuzz=0
if command -v clang++ >/dev/null; then
  asan+=(-DCMAKE_CXX_COMPILER=clang++ -DOLBREK_FUZZ=ON)
  fuzz=1
fi
# A tree made with the other compiler is started afresh.
if [ -f build-asan/CMakeCache.txt ]; then
  had=0
  grep -q '^OLBREK_FUZZ:BOOL=ON' build-asan/CMakeCache.txt && had=1
  [ "$had" -eq "$fuzz" ] || rm -rf build-asan
fi
echo "== sanitizer build (build-asan/)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions=$PWD/tests/lsan-suppressions.txt:print_suppressions=0 \
  run_suite build-asan "${asan[@]}" || status=1

# ---- fuzzing: a short bounded run of every libFuzzer target (clang only) ----
# Each target starts from its seed corpus in tests/fuzz/corpus/<name>/ and runs for
# FUZZ_SECONDS (default 4), as many targets at once as there are cores; what it finds new
# goes to a scratch corpus in build-asan/found/, so the tracked seeds never change. A crash
# leaves its input in build-asan/artifacts/. FUZZ_SECONDS=0 skips the step.
run_fuzz() {
  local seconds=${FUZZ_SECONDS:-4}
  [ "$seconds" -gt 0 ] || return 0
  if [ "$fuzz" -eq 0 ]; then
    echo "fuzz: clang++ not found, skipped"
    return 0
  fi
  # Absolute paths: the targets run in a temporary directory of their own.
  local out=$PWD/build-asan seeds=$PWD/tests/fuzz/corpus
  mkdir -p "$out/artifacts" "$out/found"
  local names=() target name
  for target in "$out"/fuzz_*; do
    [ -x "$target" ] || continue
    name=${target#"$out"/fuzz_}
    names+=("$name")
    mkdir -p "$out/found/$name"
    rm -f "$out/fuzz-$name.status"
    # -max_total_time bounds the run; timeout is the backstop should the target hang.
    (
      timeout $((seconds + 60)) "$target" "$out/found/$name" "$seeds/$name" \
        -max_total_time="$seconds" -max_len=65536 -timeout=10 \
        -artifact_prefix="$out/artifacts/$name-" >"$out/fuzz-$name.log" 2>&1
      echo "$?" >"$out/fuzz-$name.status"
    ) &
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  done
  wait
  local fuzz_failed=0
  for name in "${names[@]}"; do
    if [ "$(cat "$out/fuzz-$name.status" 2>/dev/null)" = 0 ]; then
      echo "fuzz: $name ok ($(grep -Eo 'Done [0-9]+ runs' "$out/fuzz-$name.log"))"
      passed=$((passed + 1))
    else
      echo "fuzz: $name FAILED, see build-asan/fuzz-$name.log and build-asan/artifacts/"
      tail -n 30 "$out/fuzz-$name.log"
      failed=$((failed + 1))
      fuzz_failed=1
    fi
  done
  return "$fuzz_failed"
}
echo "== fuzzing (build-asan/)"
run_fuzz || status=1

# The same sources built for Windows with MinGW-w64, and the programs tried under Wine.
run_windows() {
  echo "== Windows build (build-win/)"
  if ! scripts/build-windows.sh --werror; then
    echo "windows: the cross build FAILED"
    failed=$((failed + 1))
    return 1
  fi
  passed=$((passed + 1))
  echo "== Windows programs under Wine"
  if timeout 600 scripts/wine-smoke.sh build-win; then
    passed=$((passed + 1))
  else
    echo "windows: the smoke test under Wine FAILED"
    failed=$((failed + 1))
    return 1
  fi
  echo "== the Windows window under Wine on a virtual display"
  if timeout 600 tests/wintools/window_smoke.sh build-win; then
    passed=$((passed + 1))
  else
    echo "windows: the window's smoke test under Wine FAILED"
    failed=$((failed + 1))
    return 1
  fi
  echo "== the Windows setup program under Wine (a prefix of its own)"
  if timeout 600 tests/wintools/installer_smoke.sh build-win; then
    passed=$((passed + 1))
  else
    echo "windows: the setup program's test under Wine FAILED"
    failed=$((failed + 1))
    return 1
  fi
  echo "== the black-box suite against the Windows programs under Wine"
  local log=build-win/wine-blackbox.txt
  timeout 1200 scripts/wine-blackbox.sh build build-win 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E '^wine black-box: [0-9]+ passed, [0-9]+ failed' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    passed=$((passed + $(sed -E 's/^wine black-box: ([0-9]+) passed.*/\1/' <<<"$line")))
    failed=$((failed + $(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")))
  fi
  if [ "$rc" -ne 0 ]; then
    echo "windows: the black-box suite under Wine FAILED"
    [ -n "$line" ] && [ "$(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")" -gt 0 ] ||
      failed=$((failed + 1))
    return 1
  fi
}
run_windows || status=1

# The Debian package: built and checked by lintian, then installed, served, removed and purged
# in a scratch root (never this machine's own system).
run_package() {
  echo "== the Debian package (build-pkg/)"
  if ! timeout 600 scripts/package.sh --werror; then
    echo "package: the build or lintian FAILED"
    failed=$((failed + 1))
    return 1
  fi
  passed=$((passed + 1))
  if [ "$(id -u)" != 0 ]; then
    echo "package: the install test needs root (chroot), skipped"
    return 0
  fi
  if timeout 900 scripts/package-test.sh; then
    passed=$((passed + 1))
  else
    echo "package: the install test FAILED"
    failed=$((failed + 1))
    return 1
  fi
}
run_package || status=1
[ "$failed" -eq 0 ] || status=1
[ "$passed" -gt 0 ] || status=1
echo "tests: $passed passed, $failed failed"
exit "$status"
