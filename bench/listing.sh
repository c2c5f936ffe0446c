#!/usr/bin/env bash
# Directory-listing benchmark: Olbrek against lighttpd (mod_dirlisting) and nginx
# (autoindex) on loopback, one server at a time, access logs on, for a directory of 50
# entries and one of 2000. Each server is stopped by its process id.
#
#   bench/listing.sh                 # about a minute and a half
#   DURATION=5 bench/listing.sh      # longer runs
#   REPEAT=3 bench/listing.sh        # best of three runs per measurement
#   SKIP_BUILD=1 bench/listing.sh    # use the binary already in build-bench/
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
BUILD_DIR=$ROOT/build-bench
RESULTS=$ROOT/bench/results-listing.txt
HOST=127.0.0.1
SIZES=(50 2000)

. "$ROOT/bench/lib.sh"  # log, die, free_port, wait_listening, stop_server

for tool in lighttpd nginx ab ss; do
  command -v "$tool" >/dev/null || die "$tool is missing (bench/run.sh installs the peers)"
done

if [ "${SKIP_BUILD:-0}" != 1 ] || [ ! -x "$BUILD_DIR/olbrek" ]; then
  log "listing bench: building Olbrek (Release) in build-bench/"
  mkdir -p "$BUILD_DIR"
  out=$BUILD_DIR/listing-build.log
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    >"$out" 2>&1 && cmake --build "$BUILD_DIR" --target olbrek -j2 >>"$out" 2>&1 ||
    { tail -n 30 "$out" >&2; die "build failed"; }
fi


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
for n in "${SIZES[@]}"; do
  d=$WORK/docroot/dir$n
  mkdir -p "$d"
  for i in $(seq 1 "$n"); do
    if [ $((i % 10)) = 0 ]; then
      mkdir -p "$d/folder-$i"
    else
      head -c $(( (i * 997) % 5000 )) /dev/zero >"$d/file-$i.txt"
    fi
  done
done
chmod -R a+rX "$WORK/docroot"

start_olbrek() {
  local dir=$WORK/olbrek R='HKEY_LOCAL_MACHINE\SOFTWARE\DODEZAR\Olbrek'
  mkdir -p "$dir/logs" "$dir/errors" "$dir/pipes"
  PORT=$(free_port)
  {
    printf 'REGEDIT4\r\n\r\n[%s]\r\n"DNS Entry"="localhost:%s"\r\n' "$R" "$PORT"
    printf '\r\n[%s\\HTTPD]\r\n"Initial Processes"="8"\r\n"Max Processes"="256"\r\n' "$R"
    printf '"Free Processes"="4"\r\n"Process Time-To-Live"="60"\r\n"Time-To-Live Checking"="2"\r\n'
    printf '"Port"="%s"\r\n"Reverse DNS lookups"="0"\r\n"Index File Name"="index.html"\r\n' "$PORT"
    printf '"Error Path"="errors"\r\n"CGI Pipes"="pipes"\r\n'
    printf '\r\n[%s\\Logs]\r\n"Log Path"="logs"\r\n' "$R"
    printf '\r\n[%s\\Logs\\HTTPD Common]\r\n"Enabled"="1"\r\n"File Name"="access.log"\r\n' "$R"
    printf '"Reverse DNS lookup"="0"\r\n'
    printf '\r\n[%s\\Logs\\HTTPD Count]\r\n"Enabled"="0"\r\n"File Name"="count.ini"\r\n' "$R"
    printf '"Count Files"="1"\r\n"Count Connects"="1"\r\n"Count KBytes"="1"\r\n'
    printf '\r\n[%s\\Logs\\HTTPD Reference]\r\n"Enabled"="0"\r\n"File Name"="reference.ini"\r\n' "$R"
    printf '\r\n[%s\\Directory Mappings]\r\n"Number of Directories"="1"\r\n' "$R"
    printf '\r\n[%s\\Directory Mappings\\/]\r\n"Local Directory"="%s"\r\n' "$R" "$WORK/docroot"
    printf '"Allow Directory Listings"="1"\r\n"Scripting"="None"\r\n'
    printf '"Authorized User"="Anyone"\r\n"Authorized Location"="Anywhere"\r\n'
    printf '\r\n[%s\\MIME]\r\n"MIME Types"="0"\r\n' "$R"
    printf '\r\n[%s\\Users]\r\n"Number of Users"="0"\r\n' "$R"
    printf '\r\n[%s\\Groups]\r\n"Number of Groups"="0"\r\n' "$R"
  } >"$dir/olbrek.reg"
  (cd "$dir" && exec "$BUILD_DIR/olbrek" --registry "$dir/olbrek.reg" --headless \
    >/dev/null 2>"$dir/stderr.txt") &
  SERVER_PID=$!
  wait_listening "$PORT" "$SERVER_PID" || die "Olbrek did not start: $(cat "$dir/stderr.txt")"
}

start_lighttpd() {
  local dir=$WORK/lighttpd
  mkdir -p "$dir"
  PORT=$(free_port)
  cat >"$dir/lighttpd.conf" <<EOF
server.modules = ("mod_accesslog", "mod_dirlisting")
server.document-root = "$WORK/docroot"
server.bind = "$HOST"
server.port = $PORT
server.pid-file = "$dir/lighttpd.pid"
server.errorlog = "$dir/error.log"
accesslog.filename = "$dir/access.log"
dir-listing.activate = "enable"
server.max-keep-alive-requests = 1000000
server.max-connections = 1024
EOF
  lighttpd -D -f "$dir/lighttpd.conf" >"$dir/stdout.txt" 2>&1 &
  SERVER_PID=$!
  wait_listening "$PORT" "$SERVER_PID" || die "lighttpd did not start: $(cat "$dir"/*.txt "$dir"/*.log 2>/dev/null)"
}

start_nginx() {
  local dir=$WORK/nginx
  mkdir -p "$dir/tmp"
  PORT=$(free_port)
  cat >"$dir/nginx.conf" <<EOF
daemon off;
worker_processes 2;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log $dir/access.log;
  keepalive_requests 1000000;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen $HOST:$PORT;
    root $WORK/docroot;
    autoindex on;
  }
}
EOF
  nginx -p "$dir" -c "$dir/nginx.conf" >"$dir/stdout.txt" 2>&1 &
  SERVER_PID=$!
  wait_listening "$PORT" "$SERVER_PID" || die "nginx did not start: $(cat "$dir"/*.txt "$dir"/*.log 2>/dev/null)"
}

# One ab run: requests/s of the best of REPEAT runs (0 when a request failed).
measure() {
  local server=$1 path=$2 mode=$3 best=0 i out rps failed non2xx flags=(-q -r -t "$DURATION" -n 2000000 -c "$CONCURRENCY")
  [ "$mode" = keep-alive ] && flags+=(-k)
  for i in $(seq 1 "$REPEAT"); do
    out=$(timeout "$RUN_LIMIT" ab "${flags[@]}" "http://$HOST:$PORT$path" 2>&1)
    rps=$(awk '/^Requests per second:/ {print $4}' <<<"$out")
    failed=$(awk '/^Failed requests:/ {print $3}' <<<"$out")
    non2xx=$(awk '/^Non-2xx responses:/ {print $3}' <<<"$out")
    if [ -z "$rps" ] || [ "${failed:-0}" != 0 ] || [ -n "$non2xx" ]; then
      log "  $server $path $mode: failed ($(tail -n 1 <<<"$out"))"
      rps=0
    fi
    awk -v a="$rps" -v b="$best" 'BEGIN { exit !(a + 0 > b + 0) }' && best=$rps
  done
  printf '%s\t%s\t%s\t%s\n' "$server" "$path" "$mode" "$best" >>"$ROWS"
  log "  $server $path $mode: $best requests/s"
}

for server in olbrek lighttpd nginx; do
  "start_$server"
  ab -q -n 200 -c 4 "http://$HOST:$PORT/dir50/" >/dev/null 2>&1  # warm-up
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
