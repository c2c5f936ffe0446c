#!/bin/bash
# Runs the black-box suite of the Linux build (build/bb_*) against the Windows programs under
# Wine: the fixture starts build-win/olbrek.exe through wine instead of build/olbrek. Tests of
# the Linux build's own behaviour (signals, symbolic links, execute bits, the terminal
# console) skip themselves there; tests/blackbox/windows_build_test.cpp holds the Windows
# forms (programs and batch files as scripts, the system's registry).
#   scripts/wine-blackbox.sh [LINUX_BUILD_DIR [WINDOWS_BUILD_DIR]]
# Every test runs (about a minute and a half on two cores); GTEST_FILTER narrows it. Exit
# status 0 when every test that ran passed. WINEPREFIX defaults to a prefix of this script's
# own under /tmp.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
linux_build=$(cd "${1:-$here/build}" && pwd)
win_build=$(cd "${2:-$here/build-win}" && pwd)
for program in olbrek.exe olbcfg.exe olbwin.exe; do
  [ -f "$win_build/$program" ] || { echo "wine-blackbox: no $win_build/$program"; exit 1; }
done
export WINEPREFIX=${WINEPREFIX:-/tmp/olbrek-wine-blackbox}
export WINEDEBUG=-all
export OLBREK_TEST_WINE_DIR=$win_build
out=$(mktemp -d /tmp/olbrek-wine-blackbox-XXXXXX)
finish() {
  local prefix
  for prefix in "$out"/prefix-*; do
    [ -d "$prefix" ] && WINEPREFIX=$prefix wineserver -k 2>/dev/null
  done
  wineserver -k 2>/dev/null
  rm -rf "$out"
}
trap finish EXIT

# One prefix is made once; each test program runs in a copy of its own (hard links but for
# the registry's files, made at once) with a wineserver of its own kept running, so that each server starts in well under
# a second. One wineserver for programs that run side by side is not enough: it fails now and
# then when a Ctrl-C meets another program's start, and takes every program of the prefix
# with it.
wineboot -i >/dev/null 2>&1
wineserver -w 2>/dev/null

jobs=${WINE_JOBS:-$(nproc 2>/dev/null || echo 2)}
filter=${GTEST_FILTER:-*}
start=$(date +%s)
for test in "$linux_build"/bb_*; do
  [ -x "$test" ] || continue
  name=$(basename "$test")
  prefix=$out/prefix-$name
  cp -al "$WINEPREFIX" "$prefix"
  # The registry's files are written in place: each copy gets its own.
  for reg in "$prefix"/*.reg; do
    rm -f "$reg"
    cp -p "$WINEPREFIX/$(basename "$reg")" "$reg"
  done
  (
    export WINEPREFIX=$prefix
    wineserver -p 2>/dev/null
    # A first program brings the copy up to date, before any server is timed.
    wine cmd /c exit >/dev/null 2>&1
    timeout 900 "$test" --gtest_filter="$filter" >"$out/$name.log" 2>&1
    echo "$?" >"$out/$name.status"
  ) &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
done
wait

passed=0 failed=0 skipped=0 status=0
for log in "$out"/bb_*.log; do
  name=$(basename "$log" .log)
  p=$(grep -Eo '^\[  PASSED  \] [0-9]+' "$log" | grep -Eo '[0-9]+$' || true)
  f=$(grep -Eo '^\[  FAILED  \] [0-9]+ test' "$log" | grep -Eo '[0-9]+' || true)
  s=$(grep -Eo '^\[  SKIPPED \] [0-9]+ test' "$log" | grep -Eo '[0-9]+' || true)
  passed=$((passed + ${p:-0}))
  failed=$((failed + ${f:-0}))
  skipped=$((skipped + ${s:-0}))
  if [ "$(cat "$out/$name.status")" != 0 ]; then
    # The emulator itself fails now and then (its server has been seen to crash, taking the
    # prefix's programs with it): the failed cases run once more, alone, and the first
    # failure is shown either way. A case that fails twice fails the suite.
    cases=$(grep -E '^\[  FAILED  \] [A-Za-z][A-Za-z0-9_/]*\.[A-Za-z0-9_/]+' "$log" |
      sed -E 's/^\[  FAILED  \] ([^ ]+).*/\1/' | sort -u | tr '\n' ':')
    if [ -n "$cases" ] && [ "${WINE_RERUN:-1}" = 1 ]; then
      (
        export WINEPREFIX=$out/prefix-$name
        timeout 900 "$linux_build/$name" --gtest_filter="${cases%:}" >"$out/$name.again" 2>&1
      ) && again_status=0 || again_status=$?
      if [ "$again_status" = 0 ]; then
        echo "---- $name under Wine failed once and passed when run again (${cases%:}):"
        tail -n 40 "$log"
        passed=$((passed + ${f:-0}))
        failed=$((failed - ${f:-0}))
        continue
      fi
    fi
    status=1
    echo "---- $name under Wine FAILED:"
    grep -E '^\[  FAILED  \] [A-Za-z]' "$log" | sort -u
    cat "$log" | tail -n 80
  fi
done
echo "wine black-box: $passed passed, $failed failed, $skipped skipped (of them) in $(($(date +%s) - start)) s"
# A Ctrl-C that Wine lost is sent again by the fixture; how often is worth seeing.
again=$(cat "$out"/bb_*.log | grep -c 'it is sent again' || true)
[ "${again:-0}" -gt 0 ] && echo "wine black-box: stops whose Ctrl-C was sent again: $again"
exit "$status"
