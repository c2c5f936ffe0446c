#!/usr/bin/env bash
# CGI benchmark: the hello script (#!/bin/sh, a Content-type line and one line of text) run
# by Olbrek, by lighttpd's mod_cgi and by Apache's mod_cgi (prefork), one server at a time
# on loopback, access logs on, loaded with ab for a few seconds each. Prints requests per
# second and Olbrek's ratio to the others. On a shared machine the figures are noisy.
#
#   bench/cgi.sh                  # 5 s per run, concurrency 8
#   DURATION=3 CONCURRENCY=4 bench/cgi.sh
#   SKIP_BUILD=1 bench/cgi.sh     # use the binary already in build-bench/ (or BUILD_DIR)
#   SERVERS="olbrek lighttpd" bench/cgi.sh
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DURATION=${DURATION:-5}
CONCURRENCY=${CONCURRENCY:-8}
SERVERS=${SERVERS:-"olbrek lighttpd apache"}
RUN_LIMIT=$((DURATION + 20))
START_LIMIT=15
STOP_LIMIT=10
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
HOST=127.0.0.1
APACHE_MPM=prefork

. "$ROOT/bench/lib.sh"

for tool in ab ss lighttpd apache2; do
  command -v "$tool" >/dev/null || die "$tool is missing (apt-get install apache2-utils iproute2 lighttpd apache2)"
done
[[ " $SERVERS " == *" olbrek "* ]] && build_olbrek

WORK=$(mktemp -d /tmp/olbrek-cgi-bench.XXXXXX)
chmod 755 "$WORK"  # Apache's children run as www-data and read the scripts
SERVER_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && stop_server "$SERVER_PID"
  if [ "${KEEP:-0}" = 1 ]; then log "bench: kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$WORK/docroot"
CGI_DIR=$WORK/cgi-bin
write_hello_script "$CGI_DIR"

# One ab run: prints requests per second (0 when the run failed or answered wrongly).
measure() {
  local port=$1
  warm_up "http://$HOST:$port/cgi-bin/hello.sh" 100
  ab_measure "$port" /cgi-bin/hello.sh "$CONCURRENCY" 0 "$HELLO_LENGTH"
  if [ -n "$AB_NOTE" ] || [ "$AB_FAILED" != 0 ]; then
    log "bench: bad run (failed or non-2xx $AB_FAILED${AB_NOTE:+, $AB_NOTE})"
    AB_RPS=0
  fi
  echo "$AB_RPS"
}

declare -A RPS
for server in $SERVERS; do
  start_server "$server" || exit 1
  RPS[$server]=$(measure "$PORT")
  stop_server "$SERVER_PID"
  SERVER_PID=""
  log "  $server: ${RPS[$server]} req/s"
done

printf '\nCGI hello script, ab -c %s, %s s per server, access logs on (noisy on a shared machine)\n' \
  "$CONCURRENCY" "$DURATION"
printf '%-10s %12s\n' server "req/s"
for server in $SERVERS; do printf '%-10s %12s\n' "$server" "${RPS[$server]}"; done
if [ -n "${RPS[olbrek]:-}" ]; then
  for other in lighttpd apache; do
    [ -n "${RPS[$other]:-}" ] || continue
    awk -v a="${RPS[olbrek]}" -v b="${RPS[$other]}" -v o="$other" \
      'BEGIN { if (b > 0) printf "olbrek / %-8s %6.2f\n", o, a / b }'
  done
fi
