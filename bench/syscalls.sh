#!/usr/bin/env bash
# System calls per request: each server runs under `strace -f -c` while ab sends a fixed
# number of 1 KiB keep-alive requests; prints the calls per request and the busiest calls.
#
#   bench/syscalls.sh                      # Olbrek, lighttpd, nginx; 2000 requests, c=4
#   REQUESTS=5000 CONCURRENCY=8 SERVERS="olbrek lighttpd apache" bench/syscalls.sh
#   SKIP_BUILD=1 bench/syscalls.sh         # use the binary already in build-bench/ (or BUILD_DIR)
# A server that does not start, or whose requests fail, shows "failed".
# strace slows every server down; only the counts mean something, not the times.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
REQUESTS=${REQUESTS:-2000}
CONCURRENCY=${CONCURRENCY:-4}
SERVERS=${SERVERS:-olbrek lighttpd nginx}
START_LIMIT=30
STOP_LIMIT=10
RUN_LIMIT=${RUN_LIMIT:-300}   # seconds the traced ab run may take at most
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
HOST=127.0.0.1
. "$ROOT/bench/lib.sh"

command -v strace >/dev/null || die "strace is not installed"
[[ " $SERVERS " == *" olbrek "* ]] && build_olbrek

WORK=$(mktemp -d /tmp/olbrek-syscalls.XXXXXX)
SERVER_PID=""
TRACED=""
cleanup() {
  [ -n "$TRACED" ] && kill -TERM "$TRACED" 2>/dev/null
  [ -n "$SERVER_PID" ] && stop_server "$SERVER_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
chmod 755 "$WORK"
mkdir -p "$WORK/docroot"
head -c 1024 /dev/zero | tr '\0' 'a' >"$WORK/docroot/1k.txt"
chmod 644 "$WORK/docroot/1k.txt"

printf '%-10s %10s  %s\n' server "calls/req" "busiest calls (per request)"
for server in $SERVERS; do
  out=$WORK/$server.strace
  LAUNCH="strace -f -c -o $out"
  if ! start_server "$server"; then
    printf '%-10s %10s\n' "$server" failed
    continue
  fi
  # Olbrek asks for keep-alive in the HTTP/1.0 way; the others keep ab's connections anyway.
  timeout "$RUN_LIMIT" ab -q -k -c "$CONCURRENCY" -n "$REQUESTS" -H "Connection: Keep-Alive" \
    "http://$HOST:$PORT/1k.txt" >"$WORK/$server.ab" 2>&1
  ok=1
  grep -q "^Complete requests: *$REQUESTS" "$WORK/$server.ab" &&
    grep -q "^Failed requests: *0" "$WORK/$server.ab" &&
    ! grep -q "^Non-2xx responses:" "$WORK/$server.ab" || { log "bench: $server: requests failed"; ok=0; }
  # The server itself is strace's child: stopping it lets strace write its summary.
  TRACED=$(pgrep -P "$SERVER_PID" | head -n 1)
  [ -n "$TRACED" ] && kill -TERM "$TRACED"
  stop_server "$SERVER_PID"
  SERVER_PID=""
  TRACED=""
  if [ $ok = 0 ]; then
    printf '%-10s %10s\n' "$server" failed
    continue
  fi
  awk -v n="$REQUESTS" -v s="$server" '
    $NF == "total" { total = $4 }
    $1 ~ /^[0-9.]+$/ && $NF != "total" { calls[$NF] = $4 }
    END {
      line = ""
      for (k = 0; k < 6; k++) {
        best = ""; max = -1
        for (c in calls) if (calls[c] + 0 > max) { max = calls[c] + 0; best = c }
        if (best == "" || max / n < 0.05) break
        line = line sprintf("%s %.2f  ", best, max / n)
        delete calls[best]
      }
      printf "%-10s %10.1f  %s\n", s, total / n, line
    }' "$out"
done
