#!/usr/bin/env bash
# Helpers the benchmark scripts share: ports, waiting for a server, stopping it by its
# process id, resident memory, and starting Olbrek, lighttpd and nginx on a docroot.
# The caller sets WORK (a scratch directory with docroot/), BUILD_DIR (holding olbrek),
# HOST, START_LIMIT and STOP_LIMIT. LAUNCH, when set, is put before each server command
# (for example "strace -f -c -o FILE").

log() { printf '%s\n' "$*" >&2; }
die() { log "bench: $*"; exit 1; }

free_port() {
  local p i
  for i in $(seq 1 200); do
    # The server's "Port" setting holds at most four digits.
    p=$((2000 + RANDOM % 8000))
    ss -Htln "sport = :$p" 2>/dev/null | grep -q . || { echo "$p"; return 0; }
  done
  die "no free port found"
}

# Waits until something listens on the port, without connecting to it (no probe request
# ends up in any access log). Fails when the process ends first or time runs out.
wait_listening() {
  local port=$1 pid=$2 i
  for i in $(seq 1 $((START_LIMIT * 10))); do
    ss -Htln "sport = :$port" 2>/dev/null | grep -q . && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

stop_server() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 1 $((STOP_LIMIT * 10))); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
    sleep 0.1
  done
  log "bench: pid $pid did not stop in ${STOP_LIMIT}s, killing it"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

# Resident memory in KiB of a process and its direct children (nginx workers).
rss_kib() {
  local pid=$1 total=0 p v
  for p in "$pid" $(ps -o pid= --ppid "$pid" 2>/dev/null); do
    v=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}


# ---------------------------------------------------------------- servers
# Olbrek configuration: the test defaults, the benchmark's docroot, a bigger pool, and the
# count and reference logs on or off.
write_olbrek_registry() {
  local file=$1 port=$2 docroot=$3 extra_logs=$4
  local R='HKEY_LOCAL_MACHINE\SOFTWARE\DODEZAR\Olbrek'
  {
    printf 'REGEDIT4\r\n'
    printf '\r\n[%s]\r\n"DNS Entry"="localhost:%s"\r\n' "$R" "$port"
    printf '\r\n[%s\\HTTPD]\r\n' "$R"
    printf '"Initial Processes"="8"\r\n"Max Processes"="256"\r\n"Free Processes"="4"\r\n'
    printf '"Process Time-To-Live"="60"\r\n"Time-To-Live Checking"="2"\r\n'
    printf '"Port"="%s"\r\n"Reverse DNS lookups"="0"\r\n"Index File Name"="index.html"\r\n' "$port"
    printf '"Error Path"="errors"\r\n"CGI Pipes"="pipes"\r\n'
    printf '\r\n[%s\\Logs]\r\n"Log Path"="logs"\r\n' "$R"
    printf '\r\n[%s\\Logs\\HTTPD Common]\r\n"Enabled"="1"\r\n' "$R"
    printf '"File Name"="access.log"\r\n"Reverse DNS lookup"="0"\r\n'
    printf '\r\n[%s\\Logs\\HTTPD Count]\r\n"Enabled"="%s"\r\n"File Name"="count.ini"\r\n' "$R" "$extra_logs"
    printf '"Count Files"="1"\r\n"Count Connects"="1"\r\n"Count KBytes"="1"\r\n'
    printf '\r\n[%s\\Logs\\HTTPD Reference]\r\n"Enabled"="%s"\r\n' "$R" "$extra_logs"
    printf '"File Name"="reference.ini"\r\n'
    printf '\r\n[%s\\Directory Mappings]\r\n"Number of Directories"="1"\r\n' "$R"
    printf '\r\n[%s\\Directory Mappings\\/]\r\n"Local Directory"="%s"\r\n' "$R" "$docroot"
    printf '"Allow Directory Listings"="0"\r\n"Scripting"="None"\r\n'
    printf '"Authorized User"="Anyone"\r\n"Authorized Location"="Anywhere"\r\n'
    printf '\r\n[%s\\MIME]\r\n"MIME Types"="3"\r\n' "$R"
    printf '\r\n[%s\\MIME\\html]\r\n"MIME Description"="text/html"\r\n' "$R"
    printf '\r\n[%s\\MIME\\txt]\r\n"MIME Description"="text/plain"\r\n' "$R"
    printf '\r\n[%s\\MIME\\gif]\r\n"MIME Description"="image/gif"\r\n' "$R"
    printf '\r\n[%s\\Users]\r\n"Number of Users"="0"\r\n' "$R"
    printf '\r\n[%s\\Groups]\r\n"Number of Groups"="0"\r\n' "$R"
  } >"$file"
}

# start_olbrek NAME EXTRA_LOGS(0/1): sets SERVER_PID and PORT
start_olbrek() {
  local name=$1 extra=$2 dir
  dir=$WORK/$name
  mkdir -p "$dir/logs" "$dir/errors" "$dir/pipes"
  PORT=$(free_port)
  write_olbrek_registry "$dir/olbrek.reg" "$PORT" "$WORK/docroot" "$extra"
  # Headless, every access-log line is echoed to standard output: it goes to /dev/null here.
  (cd "$dir" && exec ${LAUNCH:-} "$BUILD_DIR/olbrek" --registry "$dir/olbrek.reg" --headless \
    >/dev/null 2>"$dir/stderr.txt") &
  SERVER_PID=$!
  wait_listening "$PORT" "$SERVER_PID" ||
    die "Olbrek did not start: $(cat "$dir/stderr.txt" "$dir/ERROR.TXT" 2>/dev/null)"
}

start_lighttpd() {
  local dir=$WORK/lighttpd
  mkdir -p "$dir"
  PORT=$(free_port)
  cat >"$dir/lighttpd.conf" <<EOF
server.modules = ("mod_accesslog")
server.document-root = "$WORK/docroot"
server.bind = "$HOST"
server.port = $PORT
server.pid-file = "$dir/lighttpd.pid"
server.errorlog = "$dir/error.log"
accesslog.filename = "$dir/access.log"
server.max-keep-alive-requests = 1000000
server.max-keep-alive-idle = 30
server.max-connections = 1024
mimetype.assign = (".txt" => "text/plain", ".html" => "text/html")
EOF
  ${LAUNCH:-} lighttpd -D -f "$dir/lighttpd.conf" >"$dir/stdout.txt" 2>&1 &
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
  types { text/plain txt; text/html html; }
  access_log $dir/access.log;
  sendfile on;
  keepalive_timeout 30;
  keepalive_requests 1000000;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen $HOST:$PORT;
    root $WORK/docroot;
  }
}
EOF
  ${LAUNCH:-} nginx -p "$dir" -c "$dir/nginx.conf" >"$dir/stdout.txt" 2>&1 &
  SERVER_PID=$!
  wait_listening "$PORT" "$SERVER_PID" || die "nginx did not start: $(cat "$dir"/*.txt "$dir"/*.log 2>/dev/null)"
}
