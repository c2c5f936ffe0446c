#!/usr/bin/env bash
# Image map benchmark: requests per second for a click on the first and on the last of
# 1000 regions of one map file (read anew from the file for every request), beside a small
# static file as the baseline, with wrk on loopback and keep-alive connections.
#
#   bench/imagemap.sh                  # 3 seconds per run
#   DURATION=1 bench/imagemap.sh
#   BUILD_DIR=build-bench bench/imagemap.sh   # another build of olbrek and olbcfg
#   KEEP=1 bench/imagemap.sh           # keep the temporary directory
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DURATION=${DURATION:-3}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-8}
REGIONS=1000
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
HOST=127.0.0.1
START_LIMIT=15   # seconds the server gets to listen
STOP_LIMIT=10    # seconds it gets to stop after SIGTERM

die() { echo "bench: $*" >&2; exit 1; }
command -v wrk >/dev/null || die "wrk is missing (apt-get install wrk)"
[ -x "$BUILD_DIR/olbrek" ] && [ -x "$BUILD_DIR/olbcfg" ] ||
  cmake --build "$BUILD_DIR" --target olbrek olbcfg >/dev/null || die "build failed"

WORK=$(mktemp -d /tmp/olbrek-imagemap-bench.XXXXXX)
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then
    kill -TERM "$SERVER_PID" 2>/dev/null
    for _ in $(seq $((STOP_LIMIT * 10))); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$SERVER_PID" 2>/dev/null
  fi
  [ "${KEEP:-0}" = 1 ] && echo "kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT

# A free port: bind to port 0 and read what the system picked.
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
[ "$PORT" -le 9999 ] 2>/dev/null || PORT=$((8000 + RANDOM % 1900))  # "Port" holds 4 digits

mkdir -p "$WORK/www"
# 1000 rectangles side by side, 10 units wide; the first holds 5,5 and the last 9995,5.
awk -v n=$REGIONS 'BEGIN { print "# benchmark map";
  for (i = 0; i < n; i++) printf "rect /r%d.html %d,0 %d,9\n", i, i * 10, i * 10 + 9 }' \
  >"$WORK/www/big.map"
printf '0123456789' >"$WORK/www/x.txt"
(
  cd "$WORK" || exit 1
  "$BUILD_DIR/olbcfg" init --port "$PORT" --root "$WORK/www" >/dev/null || exit 1
  # Logging stays on, as in the default configuration.
) || die "configuration failed"

(cd "$WORK" && exec "$BUILD_DIR/olbrek" >"$WORK/stdout.txt" 2>&1) &
SERVER_PID=$!
for _ in $(seq $((START_LIMIT * 10))); do
  curl -s -o /dev/null "http://$HOST:$PORT/x.txt" && break
  sleep 0.1
done
curl -s -o /dev/null "http://$HOST:$PORT/x.txt" || die "server did not start"

check() {  # URL, expected Location
  local got
  got=$(curl -s -o /dev/null -w '%{redirect_url}' "http://$HOST:$PORT$1")
  [ "$got" = "$2" ] || die "$1 went to '$got', expected '$2'"
}
check "/big.map?5,5" "http://localhost:$PORT/r0.html"
check "/big.map?9995,5" "http://localhost:$PORT/r999.html"

RPS=0
run() {  # label, path: prints a table line and leaves the figure in RPS
  RPS=$(timeout $((DURATION + 20)) wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" \
          -H "Connection: Keep-Alive" "http://$HOST:$PORT$2" 2>/dev/null |
        awk '/Requests\/sec/ { print $2 }')
  printf '%-34s %12s\n' "$1" "${RPS:-failed}"
  RPS=${RPS:-0}
}

echo "Olbrek image map, $REGIONS regions, wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s, keep-alive"
printf '%-34s %12s\n' "request" "requests/s"
run "static file /x.txt (10 bytes)" "/x.txt"; STATIC=$RPS
run "click on the first region" "/big.map?5,5"; FIRST=$RPS
run "click on the last region" "/big.map?9995,5"; LAST=$RPS
# The whole-machine time per request of the last-region click: both cores over the rate.
awk -v s="$STATIC" -v f="$FIRST" -v l="$LAST" -v cpus="$(nproc)" 'BEGIN {
  if (s > 0 && f > 0 && l > 0)
    printf "first/static %.2f   last/first %.2f   last region: %.0f us of CPU per request at most\n",
           f / s, l / f, 1e6 * cpus / l }'
