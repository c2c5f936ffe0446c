#!/usr/bin/env bash
# CGI benchmark: the hello script (#!/bin/sh, a Content-type line and one line of text) run
# by Olbrek, by lighttpd's mod_cgi and by Apache's mod_cgi (prefork), one server at a time
# on loopback, access logs on, loaded with ab for a few seconds each. Prints requests per
# second and Olbrek's ratio to the others. On a shared machine the figures are noisy.
#
#   bench/cgi.sh                  # 5 s per run, concurrency 8
#   DURATION=3 CONCURRENCY=4 bench/cgi.sh
#   SKIP_BUILD=1 bench/cgi.sh     # use the binary already in build-bench/
#   SERVERS="olbrek lighttpd" bench/cgi.sh
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DURATION=${DURATION:-5}
CONCURRENCY=${CONCURRENCY:-8}
SERVERS=${SERVERS:-"olbrek lighttpd apache"}
RUN_LIMIT=$((DURATION + 20))
START_LIMIT=15
STOP_LIMIT=10
BUILD_DIR=$ROOT/build-bench
HOST=127.0.0.1
HELLO_LENGTH=24   # "Hello from a CGI script" and its line feed

. "$ROOT/bench/lib.sh"  # log, die, free_port, wait_listening, stop_server

for tool in ab ss lighttpd apache2; do
  command -v "$tool" >/dev/null || die "$tool is missing (apt-get install apache2-utils iproute2 lighttpd apache2)"
done

if [ "${SKIP_BUILD:-0}" != 1 ] || [ ! -x "$BUILD_DIR/olbrek" ]; then
  log "bench: building Olbrek (Release) in build-bench/"
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    >/dev/null || die "cmake configure failed"
  cmake --build "$BUILD_DIR" --target olbrek -j2 >/dev/null || die "build failed"
fi


WORK=$(mktemp -d /tmp/olbrek-cgi-bench.XXXXXX)
chmod 755 "$WORK"  # Apache's children run as www-data and read the scripts
SERVER_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && stop_server "$SERVER_PID"
  if [ "${KEEP:-0}" = 1 ]; then log "bench: kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$WORK/cgi-bin"
printf '#!/bin/sh\nprintf '"'"'Content-type: text/plain\\r\\n\\r\\nHello from a CGI script\\n'"'"'\n' \
  >"$WORK/cgi-bin/hello.sh"
chmod 755 "$WORK/cgi-bin/hello.sh"

start_olbrek() {
  local dir=$WORK/olbrek R='HKEY_LOCAL_MACHINE\SOFTWARE\DODEZAR\Olbrek'
  mkdir -p "$dir/logs" "$dir/errors" "$dir/pipes" "$dir/www"
  PORT=$(free_port)
  {
    printf 'REGEDIT4\r\n\r\n[%s]\r\n"DNS Entry"="localhost:%s"\r\n' "$R" "$PORT"
    printf '\r\n[%s\\HTTPD]\r\n"Initial Processes"="%s"\r\n"Max Processes"="256"\r\n' "$R" "$CONCURRENCY"
    printf '"Free Processes"="4"\r\n"Process Time-To-Live"="60"\r\n"Time-To-Live Checking"="2"\r\n'
    printf '"Port"="%s"\r\n"Reverse DNS lookups"="0"\r\n"Index File Name"="index.html"\r\n' "$PORT"
    printf '"Error Path"="errors"\r\n"CGI Pipes"="pipes"\r\n'
    printf '\r\n[%s\\Logs]\r\n"Log Path"="logs"\r\n' "$R"
    printf '\r\n[%s\\Logs\\HTTPD Common]\r\n"Enabled"="1"\r\n' "$R"
    printf '"File Name"="access.log"\r\n"Reverse DNS lookup"="0"\r\n'
    printf '\r\n[%s\\Logs\\HTTPD Count]\r\n"Enabled"="0"\r\n"File Name"="count.ini"\r\n' "$R"
    printf '"Count Files"="1"\r\n"Count Connects"="1"\r\n"Count KBytes"="1"\r\n'
    printf '\r\n[%s\\Logs\\HTTPD Reference]\r\n"Enabled"="0"\r\n"File Name"="reference.ini"\r\n' "$R"
    printf '\r\n[%s\\Directory Mappings]\r\n"Number of Directories"="2"\r\n' "$R"
    printf '\r\n[%s\\Directory Mappings\\/]\r\n"Local Directory"="%s"\r\n' "$R" "$dir/www"
    printf '"Allow Directory Listings"="0"\r\n"Scripting"="None"\r\n'
    printf '"Authorized User"="Anyone"\r\n"Authorized Location"="Anywhere"\r\n'
    printf '\r\n[%s\\Directory Mappings\\/cgi-bin]\r\n"Local Directory"="%s"\r\n' "$R" "$WORK/cgi-bin"
    printf '"Allow Directory Listings"="0"\r\n"Scripting"="CGI"\r\n'
    printf '"Authorized User"="Anyone"\r\n"Authorized Location"="Anywhere"\r\n'
    printf '\r\n[%s\\MIME]\r\n"MIME Types"="0"\r\n' "$R"
    printf '\r\n[%s\\Users]\r\n"Number of Users"="0"\r\n' "$R"
    printf '\r\n[%s\\Groups]\r\n"Number of Groups"="0"\r\n' "$R"
  } >"$dir/olbrek.reg"
  (cd "$dir" && exec "$BUILD_DIR/olbrek" --registry "$dir/olbrek.reg" --headless \
    >/dev/null 2>"$dir/stderr.txt") &
  SERVER_PID=$!
  wait_listening "$PORT" "$SERVER_PID" || die "Olbrek did not start: $(cat "$dir/stderr.txt" "$dir/ERROR.TXT" 2>/dev/null)"
}

start_lighttpd() {
  local dir=$WORK/lighttpd
  mkdir -p "$dir/www"
  PORT=$(free_port)
  cat >"$dir/lighttpd.conf" <<EOF
server.modules = ("mod_alias", "mod_cgi", "mod_accesslog")
server.document-root = "$dir/www"
server.bind = "$HOST"
server.port = $PORT
server.pid-file = "$dir/lighttpd.pid"
server.errorlog = "$dir/error.log"
accesslog.filename = "$dir/access.log"
server.max-connections = 1024
alias.url = ("/cgi-bin/" => "$WORK/cgi-bin/")
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = (".sh" => "") }
EOF
  lighttpd -D -f "$dir/lighttpd.conf" >"$dir/stdout.txt" 2>&1 &
  SERVER_PID=$!
  wait_listening "$PORT" "$SERVER_PID" || die "lighttpd did not start: $(cat "$dir"/*.txt "$dir"/*.log 2>/dev/null)"
}

start_apache() {
  local dir=$WORK/apache M=/usr/lib/apache2/modules
  mkdir -p "$dir/www"
  PORT=$(free_port)
  cat >"$dir/httpd.conf" <<EOF
ServerRoot "$dir"
LoadModule mpm_prefork_module $M/mod_mpm_prefork.so
LoadModule authz_core_module $M/mod_authz_core.so
LoadModule alias_module $M/mod_alias.so
LoadModule cgi_module $M/mod_cgi.so
User www-data
Group www-data
ServerName localhost
Listen $HOST:$PORT
PidFile "$dir/httpd.pid"
Mutex file:$dir default
ErrorLog "$dir/error.log"
LogFormat "%h %l %u %t \"%r\" %>s %b" common
CustomLog "$dir/access.log" common
StartServers $CONCURRENCY
MinSpareServers $CONCURRENCY
MaxSpareServers $((CONCURRENCY * 2))
MaxRequestWorkers 256
KeepAlive Off
DocumentRoot "$dir/www"
ScriptAlias /cgi-bin/ "$WORK/cgi-bin/"
<Directory "$WORK/cgi-bin">
  Require all granted
</Directory>
EOF
  # A group of its own: at shutdown Apache signals its whole process group.
  setsid apache2 -D FOREGROUND -f "$dir/httpd.conf" >"$dir/stdout.txt" 2>&1 &
  SERVER_PID=$!
  wait_listening "$PORT" "$SERVER_PID" || die "apache2 did not start: $(cat "$dir"/*.txt "$dir"/*.log 2>/dev/null)"
}

# One ab run: prints requests per second (0 when the run failed or answered wrongly).
measure() {
  local port=$1 out rps failed non2xx doclen
  ab -q -n 100 -c 2 "http://$HOST:$port/cgi-bin/hello.sh" >/dev/null 2>&1  # warm-up
  out=$(timeout "$RUN_LIMIT" ab -q -r -t "$DURATION" -n 1000000 -c "$CONCURRENCY" \
    "http://$HOST:$port/cgi-bin/hello.sh" 2>&1)
  rps=$(awk '/^Requests per second:/ {print $4}' <<<"$out")
  failed=$(awk '/^Failed requests:/ {print $3}' <<<"$out")
  non2xx=$(awk '/^Non-2xx responses:/ {print $3}' <<<"$out")
  doclen=$(awk '/^Document Length:/ {print $3}' <<<"$out")
  if [ -z "$rps" ] || [ "${doclen:-0}" != "$HELLO_LENGTH" ] || [ "${non2xx:-0}" != 0 ]; then
    log "bench: bad run (length ${doclen:-?}, failed ${failed:-?}, non-2xx ${non2xx:-0})"
    rps=0
  fi
  [ "${failed:-0}" != 0 ] && log "bench: ${failed} failed requests"
  echo "${rps:-0}"
}

declare -A RPS
for server in $SERVERS; do
  "start_$server"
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
