#!/usr/bin/env bash
# Throughput benchmark: Olbrek against lighttpd and nginx on loopback, each started alone,
# loaded with ab and wrk for a few seconds per run, then stopped by its process id.
# Prints a table and, when all three servers ran, writes it to bench/results-latest.txt.
#
#   bench/run.sh                 # everything (about four minutes)
#   DURATION=2 bench/run.sh      # shorter runs
#   REPEAT=3 bench/run.sh        # best of three runs per measurement
#   SERVERS="olbrek lighttpd" bench/run.sh
#   SKIP_BUILD=1 bench/run.sh    # use the binary already in build-bench/ (or BUILD_DIR)
#   KEEP=1 bench/run.sh          # keep the temporary directory (configurations, logs)
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

DURATION=${DURATION:-5}          # seconds per measured run
REPEAT=${REPEAT:-1}              # runs per measurement; the best one is kept
RUN_LIMIT=$((DURATION + 20))     # hard limit for one client run (timeout)
START_LIMIT=15                   # seconds a server gets to start listening
STOP_LIMIT=10                    # seconds a server gets to stop after SIGTERM
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
RESULTS=$ROOT/bench/results-latest.txt
HOST=127.0.0.1                   # every request goes here and nowhere else

. "$ROOT/bench/lib.sh"

# ---------------------------------------------------------------- measurement
# One row of the raw results: server scenario rps mbps failed note
ROWS=$(mktemp)
MEMROWS=$(mktemp)
WORK=""
SERVER_PID=""

cleanup() {
  [ -n "$SERVER_PID" ] && stop_server "$SERVER_PID"
  rm -f "$ROWS" "$MEMROWS"
  if [ -n "$WORK" ]; then
    if [ "${KEEP:-0}" = 1 ]; then log "bench: kept $WORK"; else rm -rf "$WORK"; fi
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

record() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$ROWS"; }

# Every measurement runs REPEAT times; the row keeps the best rate (the run least disturbed
# by whatever else shares the cores) and the failures of all runs added up.
# Latency: the 99th percentile of the best run and the longest request of all runs, in ms.
best_rps=0 best_mbps=0 best_p99=0 all_max=0 all_failed=0 all_notes=""
keep_best() {
  local rps=$1 mbps=$2 failed=$3 note=$4 p99=${5:-0} max=${6:-0}
  if awk -v a="$rps" -v b="$best_rps" 'BEGIN { exit !(a + 0 > b + 0) }'; then
    best_rps=$rps best_mbps=$mbps best_p99=$p99
  fi
  awk -v a="$max" -v b="$all_max" 'BEGIN { exit !(a + 0 > b + 0) }' && all_max=$max
  all_failed=$((all_failed + failed))
  [ -n "$note" ] && [[ "$all_notes" != *"$note"* ]] && all_notes="${all_notes:+$all_notes; }$note"
}

# ab_once PORT PATH CONCURRENCY KEEPALIVE(0/1) EXPECTED_LENGTH
ab_once() {
  ab_measure "$@"
  keep_best "$AB_RPS" "$AB_MIBS" "$AB_FAILED" "$AB_NOTE" "${AB_P99:-0}" "${AB_MAX:-0}"
}

# wrk_once PORT PATH CONCURRENCY [HEADER]
wrk_once() {
  local port=$1 path=$2 conc=$3 header=${4:-}
  local out args=(-t 1 -c "$conc" -d "${DURATION}s" --latency)
  [ -n "$header" ] && args+=(-H "$header")
  out=$(timeout "$RUN_LIMIT" wrk "${args[@]}" "http://$HOST:$port$path" 2>&1)
  local rc=$?
  local rps transfer mbps non2xx errors detail p99 max note=""
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  transfer=$(awk '/^Transfer\/sec:/ {print $2}' <<<"$out")
  mbps=$(awk -v t="$transfer" 'BEGIN {
    v = t + 0; u = t; sub(/^[0-9.]+/, "", u)
    if (u == "GB") v *= 1024; else if (u == "KB") v /= 1024; else if (u == "B") v /= 1048576
    printf "%.2f", v }')
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $NF}' <<<"$out")
  # "Socket errors: connect 0, read 0, write 0, timeout 0"
  errors=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' <<<"$out")
  detail=$(awk '/Socket errors:/ {sub(/^ *Socket errors: */, ""); print}' <<<"$out")
  [ -n "$detail" ] && note="socket errors: $detail"
  # Durations such as 850.00us, 1.20ms, 2.00s, 1.00m, in ms.
  p99=$(awk '$1 == "99%" { print ms($2) } function ms(t, v) { v = t + 0
    if (t ~ /us$/) return v / 1000; if (t ~ /ms$/) return v; if (t ~ /m$/) return v * 60000
    if (t ~ /s$/) return v * 1000; return v }' <<<"$out")
  max=$(awk '$1 == "Latency" && $2 != "Distribution" { print ms($4) } function ms(t, v) { v = t + 0
    if (t ~ /us$/) return v / 1000; if (t ~ /ms$/) return v; if (t ~ /m$/) return v * 60000
    if (t ~ /s$/) return v * 1000; return v }' <<<"$out")
  if [ $rc -ne 0 ] || [ -z "$rps" ]; then
    note="${note:+$note; }wrk exit $rc"
    rps=0 mbps=0
  fi
  keep_best "$rps" "$mbps" $(( ${non2xx:-0} + ${errors:-0} )) "$note" "${p99:-0}" "${max:-0}"
}

# measure SERVER SCENARIO NOTE TOOL ARGS...
measure() {
  local server=$1 scenario=$2 note=$3 tool=$4 i
  shift 4
  best_rps=0 best_mbps=0 best_p99=0 all_max=0 all_failed=0 all_notes=$note
  for i in $(seq 1 "$REPEAT"); do
    "$tool" "$@"
    sleep 1
  done
  record "$server" "$scenario" "$best_rps" "$best_mbps" "$all_failed" "$best_p99" "$all_max" "$all_notes"
  log "  $server  $scenario: $best_rps req/s, $best_mbps MB/s, failed $all_failed, p99 $best_p99 ms, max $all_max ms${all_notes:+ ($all_notes)}"
}

# The scenarios every server runs, on the same files.
run_common() {
  local server=$1 port=$2 wrk_header=${3:-} wrk_note=${4:-} c
  warm_up "http://$HOST:$port/1k.txt" 200 -k
  for c in 1 8 64; do
    measure "$server" "1 close c=$c 1K" "" ab_once "$port" /1k.txt "$c" 0 1024
  done
  for c in 8 64; do
    measure "$server" "2 keep-alive c=$c 1K" "" ab_once "$port" /1k.txt "$c" 1 1024
  done
  measure "$server" "3 close c=8 100K" "" ab_once "$port" /100k.txt 8 0 102400
  measure "$server" "3 keep-alive c=8 100K" "" ab_once "$port" /100k.txt 8 1 102400
  measure "$server" "4 logs keep-alive c=8 1K" "" ab_once "$port" /1k.txt 8 1 1024
  measure "$server" "5 wrk c=64 1K" "$wrk_note" wrk_once "$port" /1k.txt 64 "$wrk_header"
  measure "$server" "5 wrk c=64 100K" "$wrk_note" wrk_once "$port" /100k.txt 64 "$wrk_header"
}


memory() {
  local server=$1 kib
  kib=$(rss_kib "$SERVER_PID")
  printf '%s\t%s\n' "$server" "$kib" >>"$MEMROWS"
  log "  $server  resident memory after load: $kib KiB"
}

# ---------------------------------------------------------------- report
report() {
  local date cores
  date=$(date -u '+%Y-%m-%d %H:%M UTC')
  cores=$(nproc)
  {
    echo "Olbrek benchmark, $date, $cores cores (client and servers share them), ${DURATION}s per run, loopback $HOST"
    echo "MB/s = MiB/s received by the client, headers included; failed = ab failed + non-2xx, wrk socket errors + non-2xx/3xx"
    echo "p99 ms = 99th percentile of the best run; max ms = longest request of all runs; vs lttpd = requests/s over lighttpd's"
    echo
    awk -F'\t' '
      { key[NR] = $1 SUBSEP $2; server[NR] = $1; scen[NR] = $2; rps[NR] = $3; mb[NR] = $4
        failed[NR] = $5; p99[NR] = $6; mx[NR] = $7; note[NR] = $8
        if ($1 == "lighttpd") base[$2] = $3
        if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 } }
      END {
        printf "%-26s %-14s %10s %8s %6s %8s %8s %7s  %s\n", "scenario", "server", "requests/s", "MB/s", "failed", "p99 ms", "max ms", "vs lttpd", "note"
        for (i = 1; i <= n; i++) {
          for (r = 1; r <= NR; r++) {
            if (scen[r] != order[i]) continue
            ratio = (order[i] in base && base[order[i]] > 0) ? sprintf("%.2f", rps[r] / base[order[i]]) : "-"
            flag = (failed[r] > 0) ? "FAILED REQUESTS " : ""
            printf "%-26s %-14s %10.0f %8.2f %6d %8.1f %8.0f %7s  %s%s\n", scen[r], server[r], rps[r], mb[r], failed[r], p99[r], mx[r], ratio, flag, note[r]
          }
          print ""
        }
      }' "$ROWS"
    echo "resident memory after load (VmRSS, all processes of the server):"
    awk -F'\t' '{ printf "  %-18s %8d KiB\n", $1, $2 }' "$MEMROWS"
  } | if [ "$SERVERS" = "olbrek lighttpd nginx" ]; then tee "$RESULTS"; else cat; fi
}

# ---------------------------------------------------------------- main
SERVERS=${SERVERS:-olbrek lighttpd nginx}
wants() { [[ " $SERVERS " == *" $1 "* ]]; }

install_missing
if wants olbrek; then
  build_olbrek
  [ -x "$BUILD_DIR/olbrek" ] || die "no $BUILD_DIR/olbrek"
fi

WORK=$(mktemp -d /tmp/olbrek-bench.XXXXXX)
chmod 755 "$WORK"           # nginx workers run as an unprivileged user and read the docroot
mkdir -p "$WORK/docroot"
head -c 1024 /dev/zero | tr '\0' 'a' >"$WORK/docroot/1k.txt"
head -c 102400 /dev/zero | tr '\0' 'b' >"$WORK/docroot/100k.txt"
chmod 644 "$WORK/docroot"/*.txt

if wants olbrek; then
  log "bench: Olbrek (common log only)"
  start_olbrek olbrek 0 || exit 1
  run_common olbrek "$PORT" "Connection: Keep-Alive" "HTTP/1.0 keep-alive asked by -H"
  memory olbrek
  stop_server "$SERVER_PID"; SERVER_PID=""

  log "bench: Olbrek (common, count and reference logs)"
  start_olbrek olbrek-all-logs 1 || exit 1
  warm_up "http://$HOST:$PORT/1k.txt" 200 -k
  measure "olbrek+3 logs" "4 logs keep-alive c=8 1K" "" ab_once "$PORT" /1k.txt 8 1 1024
  memory "olbrek+3 logs"
  stop_server "$SERVER_PID"; SERVER_PID=""
fi

if wants lighttpd; then
  log "bench: lighttpd"
  start_lighttpd || exit 1
  run_common lighttpd "$PORT"
  memory lighttpd
  stop_server "$SERVER_PID"; SERVER_PID=""
fi

if wants nginx; then
  log "bench: nginx"
  start_nginx || exit 1
  run_common nginx "$PORT"
  memory nginx
  stop_server "$SERVER_PID"; SERVER_PID=""
fi

report
