#!/usr/bin/env bash
# Directory-listing benchmark: Olbrek against lighttpd (mod_dirlisting) and nginx
# (autoindex) on loopback, one server at a time, access logs on, for a directory of 50
# entries and one of 2000. Each server is stopped by its process id.
#
#   bench/listing.sh                 # about a minute and a half
#   DURATION=5 bench/listing.sh      # longer runs
#   REPEAT=3 bench/listing.sh        # best of three runs per measurement
#   SKIP_BUILD=1 bench/listing.sh    # use the binary already in build-bench/ (or BUILD_DIR)
#   KEEP=1 bench/listing.sh          # keep the temporary directory
#
# The machine's cores are shared by the client and the server (and whatever else runs):
# read the ratios to lighttpd, not the absolute figures.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

DURATION=${DURATION:-3}
REPEAT=${REPEAT:-1}
RUN_LIMIT=$((DURATION + 20))
START_LIMIT=15
STOP_LIMIT=10
CONCURRENCY=${CONCURRENCY:-8}
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
RESULTS=$ROOT/bench/results-listing.txt
HOST=127.0.0.1
SIZES=(50 2000)
LISTINGS=1

. "$ROOT/bench/lib.sh"

for tool in lighttpd nginx ab ss; do
  command -v "$tool" >/dev/null || die "$tool is missing (bench/run.sh installs the peers)"
done

build_olbrek

WORK=""
SERVER_PID=""
ROWS=$(mktemp)
cleanup() {
  [ -n "$SERVER_PID" ] && stop_server "$SERVER_PID"
  rm -f "$ROWS"
  if [ -n "$WORK" ]; then
    if [ "${KEEP:-0}" = 1 ]; then log "listing bench: kept $WORK"; else rm -rf "$WORK"; fi
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

WORK=$(mktemp -d /tmp/olbrek-listing-bench.XXXXXX)
chmod 755 "$WORK"  # nginx workers run unprivileged
for n in "${SIZES[@]}"; do make_listing_dir "$WORK/docroot/dir$n" "$n"; done
chmod -R a+rX "$WORK/docroot"

# One ab run: requests/s of the best of REPEAT runs (0 when a request failed).
measure() {
  local server=$1 path=$2 mode=$3 best=0 i keep=0
  [ "$mode" = keep-alive ] && keep=1
  for i in $(seq 1 "$REPEAT"); do
    ab_measure "$PORT" "$path" "$CONCURRENCY" "$keep" ""
    if [ "$AB_FAILED" != 0 ] || [ -n "$AB_NOTE" ]; then
      log "  $server $path $mode: failed (failed or non-2xx $AB_FAILED${AB_NOTE:+, $AB_NOTE})"
      AB_RPS=0
    fi
    awk -v a="$AB_RPS" -v b="$best" 'BEGIN { exit !(a + 0 > b + 0) }' && best=$AB_RPS
  done
  printf '%s\t%s\t%s\t%s\n' "$server" "$path" "$mode" "$best" >>"$ROWS"
  log "  $server $path $mode: $best requests/s"
}

for server in olbrek lighttpd nginx; do
  start_server "$server" || exit 1
  warm_up "http://$HOST:$PORT/dir50/" 200
  for n in "${SIZES[@]}"; do
    for mode in close keep-alive; do measure "$server" "/dir$n/" "$mode"; done
  done
  stop_server "$SERVER_PID"
  SERVER_PID=""
done

{
  echo "Directory listings, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores shared by client and servers,"
  echo "ab -c $CONCURRENCY, ${DURATION}s per run, best of $REPEAT, access logs on; vs lttpd = requests/s over lighttpd's"
  echo
  awk -F'\t' '
    { server[NR] = $1; key[NR] = $2 " " $3; rps[NR] = $4
      if ($1 == "lighttpd") base[$2 " " $3] = $4
      if (!(key[NR] in seen)) { seen[key[NR]] = 1; order[++n] = key[NR] } }
    END {
      printf "%-22s %-10s %11s %9s\n", "listing", "server", "requests/s", "vs lttpd"
      for (i = 1; i <= n; i++) {
        for (r = 1; r <= NR; r++) {
          if (key[r] != order[i]) continue
          ratio = (base[order[i]] > 0) ? sprintf("%.2f", rps[r] / base[order[i]]) : "-"
          printf "%-22s %-10s %11.0f %9s\n", order[i], server[r], rps[r], ratio
        }
      }
    }' "$ROWS"
} | tee "$RESULTS"
