#!/usr/bin/env bash
# Interleaved peer benchmark: Olbrek, lighttpd, nginx (one worker process) and Apache (Debian's
# apache2, event MPM) on loopback, all four running side by side, every workload against every
# server in each repetition, the servers in a rotating order. Each figure is divided by
# lighttpd's in the same repetition; the table shows the median of those ratios (and the
# median figure) over the repetitions, with the resident memory, 200 idle keep-alive
# connections, the idle-clients rows (200, 2000 and 9999 held, every server allowing 9999
# connections) and the system calls per request. Prints the table and writes it into
# bench/README.md between the peers markers.
#
#   bench/peers.sh                       # 3 repetitions, 3 s per ab run (about 12 minutes)
#   REPS=1 DURATION=1 bench/peers.sh     # a quick try
#   ROWS=idle bench/peers.sh             # only the idle-clients rows (README left alone)
#   ROWS="load syscalls" bench/peers.sh  # all but them (README left alone)
#   SKIP_BUILD=1 BUILD_DIR=/path/to/build bench/peers.sh   # an existing build's olbrek
#   SERVERS="olbrek lighttpd" bench/peers.sh               # (README left alone)
#   WRITE_README=0 bench/peers.sh        # print only
#   KEEP=1 bench/peers.sh                # keep the scratch directory (configurations, logs)
#   PIN=1 bench/peers.sh                 # servers on CPU 0, ab on CPU 1 (written to its own
#                                        # README block)
#   BASELINE=v1 bench/peers.sh           # also Olbrek as of a git revision, built from it
#                                        # (README left alone)
#   SERVERS="olbrek wine lighttpd" bench/peers.sh   # also the Windows build under Wine
#                                        # (build-win/, or WIN_BUILD_DIR; README left alone)
# On a machine of two cores shared by ab and the servers, the scheduler's placement of ab
# beside a single-threaded server swings that server's figure from run to run by up to a
# half; PIN=1 gives every server one core and the client the other, which steadies them.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"

REPS=${REPS:-3}                        # interleaved repetitions
DURATION=${DURATION:-3}                # seconds per ab run
RUN_LIMIT=$((DURATION + 20))           # hard limit for one ab run
START_LIMIT=15                         # seconds a server gets to start listening
STOP_LIMIT=10                          # seconds a server gets to stop after SIGTERM
IDLE_COUNT=${IDLE_COUNT:-200}          # idle keep-alive connections held at once
IDLE_HOLD=${IDLE_HOLD:-3}              # seconds they are held after their answers
IDLE_LIMIT=${IDLE_LIMIT:-20}           # seconds the answers may take at most
SYSCALL_REQUESTS=${SYSCALL_REQUESTS:-20000}  # keep-alive requests counted under strace
ROWS=${ROWS:-load idle syscalls}       # load: the ab rows, memory, IDLE_COUNT idle connections
                                       # idle: the idle-clients rows; syscalls: strace counts
IDLE_CLIENTS=${IDLE_CLIENTS:-200 2000 9999}  # idle clients held at once, one row group each
IDLE_MAX_CONNECTIONS=${IDLE_MAX_CONNECTIONS:-9999}  # every server's connection limit there
                                       # (Olbrek's "Max Processes" holds at most 4 digits)
IDLE_FDS=${IDLE_FDS:-20000}            # the servers' open-file limit there (ulimit -n)
IDLE_CLIENTS_LIMIT=${IDLE_CLIENTS_LIMIT:-60}  # seconds the answers may take at most
IDLE_PROBES=${IDLE_PROBES:-5}          # tries of a new client while they are held
IDLE_PROBE_LIMIT=${IDLE_PROBE_LIMIT:-5}  # seconds a try waits for its answer at most
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
SERVERS=${SERVERS:-olbrek lighttpd nginx apache}
README=$ROOT/bench/README.md
HOST=127.0.0.1                         # every request goes here and nowhere else
export NGINX_WORKERS=1                 # also for syscalls.sh
PIN=${PIN:-0}
if [ "$PIN" = 1 ]; then
  [ "$(nproc)" -ge 2 ] || { echo "bench: PIN=1 needs two cores" >&2; exit 1; }
  LAUNCH="taskset -c 0"                # every server process, threads and children included
  CLIENT_LAUNCH="taskset -c 1"         # ab and the idle-connection client
  MARK=peers-pinned
else
  MARK=peers
fi
LISTINGS=1

. "$ROOT/bench/lib.sh"

# Workloads measured with ab: id|unit|label|path|concurrency|keep-alive|expected length|scheme
# (https: TLS 1.3 to the server's HTTPS port, the same certificate for every server; ab
# never resumes a session, so each new connection is a full handshake)
WORKLOADS=(
  "ka8|req/s|1 KiB keep-alive, ab -k c8|/1k.txt|8|1|1024"
  "ka32|req/s|1 KiB keep-alive, ab -k c32|/1k.txt|32|1|1024"
  "new32|req/s|1 KiB new connections, ab c32|/1k.txt|32|0|1024"
  "big8|MiB/s|100 KiB keep-alive, ab -k c8|/100k.txt|8|1|102400"
  "cgi8|req/s|CGI hello script, ab c8|/cgi-bin/hello.sh|8|0|$HELLO_LENGTH"
  "list8|req/s|50-entry listing, ab -k c8|/dir50/|8|1|"
  "tls_ka8|req/s|HTTPS 1 KiB keep-alive, ab -k c8|/1k.txt|8|1|1024|https"
  "tls_new32|req/s|HTTPS 1 KiB full handshakes (new connections), ab c32|/1k.txt|32|0|1024|https"
)

has_row() { [[ " $ROWS " == *" $1 "* ]]; }
for row in $ROWS; do
  case $row in load | idle | syscalls) ;; *) die "unknown row $row in ROWS (load, idle, syscalls)" ;; esac
done

install_missing apache2:apache2 python3:python3 strace:strace
[[ " $SERVERS " == *" olbrek "* ]] && build_olbrek

WORK=""
BASELINE=${BASELINE:-}
RAW=""
IDLE_PID=""
declare -A PIDS PORTS TLS_PORTS TLS_CHOICE
cleanup() {
  local s
  [ -n "$IDLE_PID" ] && kill -TERM "$IDLE_PID" 2>/dev/null
  for s in "${!PIDS[@]}"; do
    [ -n "${PIDS[$s]}" ] && stop_server "${PIDS[$s]}"
  done
  if [ -n "$WORK" ]; then
    if [ "${KEEP:-0}" = 1 ]; then log "bench: kept $WORK"; else rm -rf "$WORK"; fi
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

WORK=$(mktemp -d /tmp/olbrek-peers.XXXXXX)
chmod 755 "$WORK"   # nginx and Apache serve as unprivileged users and read the docroot
RAW=$WORK/raw.tsv
: >"$RAW"
mkdir -p "$WORK/docroot"
head -c 1024 /dev/zero | tr '\0' 'a' >"$WORK/docroot/1k.txt"
head -c 102400 /dev/zero | tr '\0' 'b' >"$WORK/docroot/100k.txt"
make_listing_dir "$WORK/docroot/dir50" 50
make_tls_pair "$WORK"
CGI_DIR=$WORK/cgi-bin
write_hello_script "$CGI_DIR"
chmod -R a+rX "$WORK/docroot" "$CGI_DIR"

# Olbrek as of another revision, measured beside the current one: its sources are taken
# from git into the scratch directory and built there; the repository is left as it is.
if [ -n "$BASELINE" ]; then
  BASELINE_REV=$(git -C "$ROOT" rev-parse --short --verify "$BASELINE^{commit}" 2>/dev/null) ||
    die "BASELINE=$BASELINE is not a revision of this repository"
  mkdir -p "$WORK/baseline-src"
  git -C "$ROOT" archive "$BASELINE_REV" | tar -x -C "$WORK/baseline-src" ||
    die "cannot export revision $BASELINE_REV"
  BASELINE_BUILD=$WORK/baseline-build
  ROOT=$WORK/baseline-src BUILD_DIR=$BASELINE_BUILD SKIP_BUILD=0 build_olbrek
  SERVERS="${SERVERS/olbrek/olbrek baseline}"
  [[ " $SERVERS " == *" baseline "* ]] || SERVERS="baseline $SERVERS"
fi

# record REP WORKLOAD SERVER VALUE FAILED NOTE; VALUE is a number, "failed" or "n/a".
record() { printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$RAW"; }

alive() { [ -n "${PIDS[$1]:-}" ] && kill -0 "${PIDS[$1]}" 2>/dev/null; }
# Why a server is not there: it did not start, or it has ended since.
absent() { [ -z "${PIDS[$1]:-}" ] && echo "did not start" || echo "has ended"; }

start_all() {
  local s
  for s in "$@"; do
    TLS_PORT=""
    if start_server "$s"; then
      PIDS[$s]=$SERVER_PID PORTS[$s]=$PORT TLS_PORTS[$s]=$TLS_PORT
    else
      PIDS[$s]="" TLS_PORTS[$s]=""
    fi
    SERVER_PID=""
  done
}

stop_all() {
  local s
  for s in "$@"; do
    [ -n "${PIDS[$s]:-}" ] && stop_server "${PIDS[$s]}"
    PIDS[$s]=""
  done
}

# One ab workload on one server: its rate (row ID) and the server's CPU time per completed
# request in microseconds (row cpu_ID), from the server's utime + stime before and after.
run_workload() {
  local rep=$1 spec=$2 s=$3 id unit label path conc keep expect scheme port value ticks cpu
  IFS='|' read -r id unit label path conc keep expect scheme <<<"$spec"
  # nginx runs no CGI; the Windows build runs no shell script.
  if [ "$id" = cgi8 ] && { [ "$s" = nginx ] || [ "$s" = wine ]; }; then
    record "$rep" "$id" "$s" n/a 0 ""
    record "$rep" "cpu_$id" "$s" n/a 0 ""
    return
  fi
  if ! alive "$s"; then
    record "$rep" "$id" "$s" failed 0 "$(absent "$s")"
    record "$rep" "cpu_$id" "$s" failed 0 "$(absent "$s")"
    return
  fi
  port=${PORTS[$s]}
  if [ "${scheme:-http}" = https ]; then
    # Apache and the Windows build serve no HTTPS here.
    if [ -z "${TLS_PORTS[$s]:-}" ]; then
      record "$rep" "$id" "$s" n/a 0 ""
      record "$rep" "cpu_$id" "$s" n/a 0 ""
      return
    fi
    port=${TLS_PORTS[$s]}
  fi
  ticks=$(cpu_ticks "${PIDS[$s]}")
  AB_SCHEME=${scheme:-http} ab_measure "$port" "$path" "$conc" "$keep" "$expect"
  ticks=$(( $(cpu_ticks "${PIDS[$s]}") - ticks ))
  value=$AB_RPS
  [ "$unit" = MiB/s ] && value=$AB_MIBS
  awk -v v="$value" 'BEGIN { exit !(v + 0 > 0) }' || value=failed
  cpu=failed
  [ "$value" != failed ] && [ "$AB_COMPLETE" -gt 0 ] &&
    cpu=$(awk -v t="$ticks" -v hz="$CLK_TCK" -v n="$AB_COMPLETE" 'BEGIN {printf "%.2f", t * 1e6 / hz / n}')
  record "$rep" "$id" "$s" "$value" "$AB_FAILED" "$AB_NOTE"
  record "$rep" "cpu_$id" "$s" "$cpu" 0 ""
  log "  rep $rep  $s  $label: $value $unit, failed $AB_FAILED${AB_NOTE:+ ($AB_NOTE)}, server CPU $cpu µs per request"
  sleep 1
}

# IDLE_COUNT keep-alive connections, each answered once and then held idle; records how
# many were answered and the server's resident memory while they are held.
idle_connections() {
  local rep=$1 s=$2 i answered kib open note="" out
  out=$WORK/idle-$s-$rep.txt
  if ! alive "$s"; then
    record "$rep" idle_ok "$s" failed 0 "$(absent "$s")"
    record "$rep" idle_rss "$s" failed 0 "$(absent "$s")"
    return
  fi
  timeout $((IDLE_LIMIT + IDLE_HOLD + 10)) ${CLIENT_LAUNCH:-} python3 "$ROOT/bench/idle.py" "$HOST" "${PORTS[$s]}" \
    /1k.txt "$IDLE_COUNT" "$IDLE_HOLD" "$IDLE_LIMIT" >"$out" 2>&1 &
  IDLE_PID=$!
  for i in $(seq 1 $(( (IDLE_LIMIT + 5) * 10 ))); do
    grep -q '^answered' "$out" && break
    kill -0 "$IDLE_PID" 2>/dev/null || break
    sleep 0.1
  done
  answered=$(awk '$1 == "answered" {print $2}' "$out")
  [ -n "$answered" ] && kib=$(rss_kib "${PIDS[$s]}")
  wait "$IDLE_PID"
  IDLE_PID=""
  open=$(awk '$1 == "open" {print $2}' "$out")
  if [ -z "$answered" ]; then
    note="holder failed: $(tail -n 1 "$out")"
    record "$rep" idle_ok "$s" failed 0 "$note"
    record "$rep" idle_rss "$s" failed 0 "$note"
    return
  fi
  [ "${open:-0}" != "$answered" ] && note="${open:-?} of $answered still open after ${IDLE_HOLD}s"
  record "$rep" idle_ok "$s" "$answered" $((IDLE_COUNT - answered)) "$note"
  record "$rep" idle_rss "$s" "$kib" 0 ""
  log "  rep $rep  $s  idle: $answered of $IDLE_COUNT answered, $kib KiB${note:+ ($note)}"
}

# Idle clients: N keep-alive connections held at once (each answered once) while the server
# allows IDLE_MAX_CONNECTIONS; records how many were answered within IDLE_CLIENTS_LIMIT
# seconds (idle_ok_N), the resident memory of the server's processes while they are held
# (idle_rss_N) and the median time a new client waits for its answer meanwhile (idle_wait_N,
# in ms; "failed" when most tries had no answer within IDLE_PROBE_LIMIT seconds).
idle_clients() {
  local rep=$1 n=$2 s=$3 i answered kib open still probes waits median note="" out limit
  out=$WORK/idle-clients-$s-$n-$rep.txt
  if ! alive "$s"; then
    for i in ok rss wait; do record "$rep" "idle_${i}_$n" "$s" failed 0 "$(absent "$s")"; done
    return
  fi
  limit=$((IDLE_CLIENTS_LIMIT + IDLE_HOLD + IDLE_PROBES * (IDLE_PROBE_LIMIT + 1) + 30))
  timeout "$limit" ${CLIENT_LAUNCH:-} python3 "$ROOT/bench/idle.py" "$HOST" "${PORTS[$s]}" \
    /1k.txt "$n" "$IDLE_HOLD" "$IDLE_CLIENTS_LIMIT" "$IDLE_PROBES" "$IDLE_PROBE_LIMIT" \
    >"$out" 2>&1 &
  IDLE_PID=$!
  for i in $(seq 1 $(( (IDLE_CLIENTS_LIMIT + 5) * 10 ))); do
    grep -q '^answered' "$out" && break
    kill -0 "$IDLE_PID" 2>/dev/null || break
    sleep 0.1
  done
  answered=$(awk '$1 == "answered" {print $2}' "$out")
  [ -n "$answered" ] && kib=$(rss_kib "${PIDS[$s]}")
  wait "$IDLE_PID"
  IDLE_PID=""
  if [ -z "$answered" ]; then
    note="holder failed: $(tail -n 1 "$out")"
    for i in ok rss wait; do record "$rep" "idle_${i}_$n" "$s" failed 0 "$note"; done
    return
  fi
  open=$(awk '$1 == "open" {print $2}' "$out")
  still=$(awk '$1 == "still_open" {print $2}' "$out")
  [ "$answered" != "$n" ] && note="(not answered: $(awk '$1 == "unanswered" {$1 = ""; print substr($0, 2)}' "$out"))"
  [ "${open:-0}" != "$answered" ] &&
    note="${note:+$note; }${open:-?} of $answered still open after ${IDLE_HOLD}s"
  record "$rep" "idle_ok_$n" "$s" "$answered" $((n - answered)) "$note"
  record "$rep" "idle_rss_$n" "$s" "$kib" 0 ""
  # The median try; a try without an answer counts as the longest.
  probes=$(awk '$1 == "probe"' "$out" | wc -l)
  waits=$(awk '$1 == "probe" {print ($2 == "none" ? "inf" : $2)}' "$out" | sort -g | tr '\n' ' ')
  median=$(tr ' ' '\n' <<<"$waits" | awk -v n="$probes" 'NR == int(n / 2) + 1 { print; exit }')
  note=""
  [ "${still:-0}" != "${open:-0}" ] && note="${still:-?} of ${open:-?} held still open after the new client's tries"
  if [ -z "$median" ] || [ "$median" = inf ]; then
    record "$rep" "idle_wait_$n" "$s" failed 0 \
      "the new client had no answer within ${IDLE_PROBE_LIMIT}s in $(grep -c '^probe none' "$out") of $probes tries${note:+; $note}"
  else
    record "$rep" "idle_wait_$n" "$s" "$median" 0 "$note"
  fi
  log "  rep $rep  $s  $n idle clients: $answered answered, $kib KiB, new client: ${waits:-no tries}ms${note:+ ($note)}"
}

# The idle-clients rows of one repetition: for each count the servers (not Apache nor the
# Windows build, which are not configured for it) start afresh allowing IDLE_MAX_CONNECTIONS
# connections with IDLE_FDS open files, each holds the clients in turn, and they stop.
idle_clients_rows() {
  local rep=$1 n s i list=()
  shift
  for s in "$@"; do
    case $s in
      apache | wine) for n in $IDLE_CLIENTS; do
          for i in ok rss wait; do record "$rep" "idle_${i}_$n" "$s" n/a 0 ""; done
        done ;;
      *) list+=("$s") ;;
    esac
  done
  for n in $IDLE_CLIENTS; do
    MAX_CONNECTIONS=$IDLE_MAX_CONNECTIONS SERVER_FDS=$IDLE_FDS start_all "${list[@]}"
    for s in "${list[@]}"; do
      alive "$s" && warm_up "http://$HOST:${PORTS[$s]}/1k.txt" 100 -k
      idle_clients "$rep" "$n" "$s"
    done
    stop_all "${list[@]}"
  done
}

# ---------------------------------------------------------------- the repetitions
loadavg() { cut -d' ' -f1 /proc/loadavg; }
LOAD_START=$(loadavg)
read -r -a ALL <<<"$SERVERS"
for rep in $(seq 1 "$REPS"); do
  # Rotating order: repetition 1 starts with the first server, repetition 2 with the second...
  ORDER=()
  for i in "${!ALL[@]}"; do ORDER+=("${ALL[$(( (i + rep - 1) % ${#ALL[@]} ))]}"); done
  log "bench: repetition $rep of $REPS, order ${ORDER[*]}"
  has_row idle && idle_clients_rows "$rep" "${ORDER[@]}"
  has_row load || continue
  start_all "${ORDER[@]}"
  for s in "${ORDER[@]}"; do
    alive "$s" || continue
    warm_up "http://$HOST:${PORTS[$s]}/1k.txt" 500 -k
    warm_up "http://$HOST:${PORTS[$s]}/dir50/" 50 -k
    [ "$s" != nginx ] && warm_up "http://$HOST:${PORTS[$s]}/cgi-bin/hello.sh" 10
    if [ -n "${TLS_PORTS[$s]:-}" ]; then
      OPENSSL_CONF=$TLS_CLIENT_CONF warm_up "https://$HOST:${TLS_PORTS[$s]}/1k.txt" 200 -k -f TLS1.3
      [ -n "${TLS_CHOICE[$s]:-}" ] || TLS_CHOICE[$s]=$(tls_choice "${TLS_PORTS[$s]}")
    fi
  done
  for spec in "${WORKLOADS[@]}"; do
    for s in "${ORDER[@]}"; do run_workload "$rep" "$spec" "$s"; done
  done
  for s in "${ORDER[@]}"; do
    if alive "$s"; then record "$rep" rss_load "$s" "$(rss_kib "${PIDS[$s]}")" 0 ""
    else record "$rep" rss_load "$s" failed 0 "$(absent "$s")"; fi
  done
  for s in "${ORDER[@]}"; do idle_connections "$rep" "$s"; done
  stop_all "${ORDER[@]}"
done

# ---------------------------------------------------------------- system calls
if has_row syscalls; then
  log "bench: system calls per request ($SYSCALL_REQUESTS keep-alive requests, ab -k c8, under strace)"
  # (Not the Windows build: strace sees Wine's calls, not the program's.)
  SYS_SERVERS=$(for s in "${ALL[@]}"; do [ "$s" != baseline ] && [ "$s" != wine ] && printf '%s ' "$s"; done)
  SKIP_BUILD=1 BUILD_DIR=$BUILD_DIR SERVERS="${SYS_SERVERS% }" REQUESTS=$SYSCALL_REQUESTS \
    CONCURRENCY=8 "$ROOT/bench/syscalls.sh" >"$WORK/syscalls.txt" 2>"$WORK/syscalls.err"
  cat "$WORK/syscalls.txt" >&2
  for s in "${ALL[@]}"; do
    if [ "$s" = baseline ] || [ "$s" = wine ]; then record 1 sys "$s" n/a 0 ""; continue; fi
    v=$(awk -v s="$s" '$1 == s {print $2}' "$WORK/syscalls.txt")
    case $v in
      '' | failed) record 1 sys "$s" failed 0 "$(tail -n 1 "$WORK/syscalls.err")" ;;
      *) record 1 sys "$s" "$v" 0 "" ;;
    esac
  done
fi

# ---------------------------------------------------------------- report
first_line() { "$@" 2>&1 | head -n 1; }
machine() {
  local cpu mem
  cpu=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
  mem=$(awk '/^MemTotal:/ {printf "%.0f GiB", $2 / 1048576}' /proc/meminfo)
  echo "${cpu:-unknown CPU}, $(nproc) cores, $mem RAM, Linux $(uname -r)"
}
olbrek_version() {
  local commit
  commit=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)
  [ -n "$(git -C "$ROOT" status --porcelain --untracked-files=no 2>/dev/null)" ] &&
    commit="$commit with local changes"
  if [ "${SKIP_BUILD:-0}" = 1 ]; then
    echo "Olbrek binary from $BUILD_DIR (source tree at $commit)"
  else
    echo "Olbrek $commit (Release)"
  fi
}

# The versions of the servers measured and of the clients, separated by "; ".
versions() {
  local s list=()
  for s in "${ALL[@]}"; do
    case $s in
      lighttpd | nginx | apache)
        command -v "${s/apache/apache2}" >/dev/null || { list+=("$s not installed"); continue; } ;;
    esac
    case $s in
      olbrek) list+=("$(olbrek_version), common log only") ;;
      baseline) list+=("for comparison Olbrek $BASELINE_REV (Release), the same configuration") ;;
      wine) list+=("the Windows build (build-win/olbrek.exe) under $(first_line wine --version), the same configuration, its wineserver's CPU counted with it") ;;
      lighttpd) list+=("$(first_line lighttpd -v | cut -d' ' -f1)") ;;
      nginx) list+=("$(first_line nginx -v | sed 's/.*: //') with 1 worker process") ;;
      apache) list+=("$(first_line apache2 -v | sed 's/.*: //; s/ .*//') event MPM (Debian's process and thread numbers)") ;;
    esac
  done
  list+=("$(first_line ab -V | sed 's/This is //; s/ <.*//')")
  list+=("Python $(python3 -c 'import platform; print(platform.python_version())')")
  local IFS=';'
  echo "${list[*]}" | sed 's/;/; /g'
}

report() {
  local labels
  labels=$(for spec in "${WORKLOADS[@]}"; do IFS='|' read -r id unit label _ <<<"$spec"
    printf '%s|%s|%s\n' "$id" "$unit" "$label"; done)
  labels+=$(for spec in "${WORKLOADS[@]}"; do IFS='|' read -r id unit label _ <<<"$spec"
    printf '\ncpu_%s|µs|server CPU per request: %s' "$id" "$label"; done)
  if has_row load; then
    labels+=$'\n'"rss_load|MiB|resident memory after the load rows"
    labels+=$'\n'"idle_ok|answered|$IDLE_COUNT idle keep-alive connections accepted"
    labels+=$'\n'"idle_rss|MiB|resident memory holding them"
  else
    labels=""
  fi
  local n
  if has_row idle; then
    for n in $IDLE_CLIENTS; do
      labels+=$'\n'"idle_ok_$n|answered|$n idle clients (servers allow $IDLE_MAX_CONNECTIONS), answered within ${IDLE_CLIENTS_LIMIT} s"
      labels+=$'\n'"idle_rss_$n|MiB|resident memory of the server's processes holding $n"
      labels+=$'\n'"idle_wait_$n|ms|a new client's wait for its answer while $n are held (median of $IDLE_PROBES)"
    done
  fi
  has_row syscalls &&
    labels+=$'\n'"sys|calls|system calls per 1 KiB keep-alive request (strace -f -c, $SYSCALL_REQUESTS requests, c8)"
  labels=${labels#$'\n'}
  echo "Run of $(date -u '+%Y-%m-%d %H:%M UTC'): repetitions $REPS (interleaved), ${DURATION} s per ab run, loopback $HOST, access logs on."
  echo
  local placement="client and servers share the cores"
  [ "$PIN" = 1 ] && placement="every server on CPU 0 and the client on CPU 1 (taskset)"
  echo "- Machine: $(machine); $placement; load average $LOAD_START" \
    "before the run, $(loadavg) after it (other work on the machine shows up as noise)."
  echo "- $(versions)."
  local s choices=()
  for s in "${ALL[@]}"; do
    [ -n "${TLS_CHOICE[$s]:-}" ] && choices+=("$s ${TLS_CHOICE[$s]}")
  done
  if [ ${#choices[@]} -gt 0 ]; then
    local IFS=';'
    echo "- HTTPS rows: one certificate (ECDSA P-256) for every server; what a TLS 1.3 client" \
      "gets: $(echo "${choices[*]}" | sed 's/;/; /g'); Apache is not configured for HTTPS."
  fi
  echo "- Cell: median over the repetitions of the server's figure divided by lighttpd's in the" \
    "same repetition; in brackets the server's median figure. Above 1 is better for rates," \
    "worse for CPU per request, memory and system calls. \"!\" marks failed requests (see below)."
  echo
  awk -F'\t' -v servers="$SERVERS" -v labels="$labels" -v count="$IDLE_COUNT" \
    -v baseline="${BASELINE_REV:-}" '
    function median(list, n,   a, i, j, t) {
      n = split(list, a, " ")
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) {
        t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function fmt(v, unit) {
      if (unit == "MiB") return sprintf("%.1f", v / 1024)
      if (unit == "calls" || unit == "µs") return sprintf("%.1f", v)
      if (unit == "ms") return sprintf("%.2f", v)
      if (v >= 10000) return sprintf("%.1fk", v / 1000)
      return sprintf("%.0f", v)
    }
    # Notes of one server in one repetition with the same text are listed once, with
    # the workloads they concern.
    { value[$1, $2, $3] = $4; reps[$1] = 1
      if ($5 > 0 || $6 != "") {
        bad[$2, $3] = 1
        text = ($5 > 0 ? $5 " failed or non-2xx" : "") ($5 > 0 && $6 != "" ? " " : "") $6
        key = "repetition " $1 ", " $3 ": " text
        if (!(key in where)) order[++nnotes] = key
        where[key] = where[key] (where[key] == "" ? "" : ", ") $2 } }
    END {
      ns = split(servers, srv, " "); nl = split(labels, lines, "\n")
      head = "| workload | unit |"; rule = "|---|---|"
      for (k = 1; k <= ns; k++) {
        name = srv[k]
        if (name == "nginx") name = "nginx (1 worker)"
        if (name == "apache") name = "Apache (event)"
        if (name == "baseline") name = "olbrek " baseline
        head = head " " name " |"; rule = rule "---|" }
      print head; print rule
      for (l = 1; l <= nl; l++) {
        split(lines[l], f, "|"); id = f[1]; unit = f[2]
        row = "| " f[3] " | " unit " |"
        for (k = 1; k <= ns; k++) {
          s = srv[k]; vals = ""; ratios = ""; na = 0; low = ""
          for (r in reps) {
            v = value[r, id, s]; b = value[r, id, "lighttpd"]
            if (v == "n/a") { na = 1; continue }
            if (v == "" || v == "failed") continue
            vals = vals " " v
            if (low == "" || v + 0 < low) low = v + 0
            if (b != "" && b != "failed" && b + 0 > 0) ratios = ratios " " v / b
          }
          flag = ((id, s) in bad) ? " !" : ""
          if (vals == "") cell = na ? "n/a" : "failed"
          else if (id == "idle_ok") cell = low "/" count
          else if (id ~ /^idle_ok_/) cell = low "/" substr(id, 9)
          else if (ratios == "") cell = "- (" fmt(median(vals), unit) ")"
          else cell = sprintf("%.2f (%s)", median(ratios), fmt(median(vals), unit))
          row = row " " cell flag " |"
        }
        print row
      }
      if (nnotes) {
        print ""
        for (i = 1; i <= nnotes; i++) print "- ! " order[i] " (" where[order[i]] ")"
      }
    }' "$RAW"
}

TABLE=$WORK/table.md
report >"$TABLE"
echo
cat "$TABLE"
[ "${KEEP:-0}" = 1 ] && log "bench: raw figures in $RAW"

# Into the README between the markers, when all four servers ran.
if [ "${WRITE_README:-1}" = 1 ] && [ "$SERVERS" = "olbrek lighttpd nginx apache" ] &&
  [ "$ROWS" = "load idle syscalls" ]; then
  if grep -q "^<!-- $MARK:begin -->\$" "$README" && grep -q "^<!-- $MARK:end -->\$" "$README"; then
    awk -v table="$TABLE" -v begin="<!-- $MARK:begin -->" -v end="<!-- $MARK:end -->" '
      $0 == begin { print; while ((getline line < table) > 0) print line; skip = 1; next }
      $0 == end { skip = 0 }
      !skip' "$README" >"$WORK/README.md" && cat "$WORK/README.md" >"$README"
    log "bench: table written to bench/README.md"
  else
    log "bench: no $MARK markers in bench/README.md; table not written"
  fi
fi
