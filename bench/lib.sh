#!/usr/bin/env bash
# Helpers the benchmark scripts share: installing the peers, building Olbrek, ports, waiting
# for a server, stopping it by its process id, resident memory, one ab run, and starting
# Olbrek, lighttpd, nginx and Apache (event MPM) on a docroot.
# The caller sets ROOT (the source tree), WORK (a scratch directory with docroot/),
# BUILD_DIR (holding olbrek), HOST, START_LIMIT and STOP_LIMIT. Optional:
#   LAUNCH          put before each server command (for example "strace -f -c -o FILE")
#   CLIENT_LAUNCH   put before each measured ab run (for example "taskset -c 1")
#   LISTINGS=1      directory listings on
#   CGI_DIR=DIR     the scripts in DIR served as CGI under /cgi-bin/ (not by nginx)
#   NGINX_WORKERS   nginx worker processes (2 unless set)
#   TLS_CERT, TLS_KEY  a certificate and its key (make_tls_pair): Olbrek, lighttpd and nginx
#                   also serve HTTPS on a second port, TLS_PORT after their start
#   AB_SCHEME       https: ab_measure asks over TLS 1.3 (http unless set)
#   MAX_CONNECTIONS connections each server allows at once: Olbrek's "Max Processes",
#                   lighttpd's server.max-connections, nginx's worker_connections (unless
#                   set: 256 for Olbrek, 1024 for the others)
#   SERVER_FDS      the limit on open files (ulimit -n) of the shell that starts Olbrek,
#                   lighttpd and nginx, also given to lighttpd (server.max-fds) and nginx
#                   (worker_rlimit_nofile); unless set, the limit they inherit
# A start_* function sets SERVER_PID and PORT, or reports the failure and returns 1.
log() { printf '%s\n' "$*" >&2; }
die() { log "bench: $*"; exit 1; }

free_port() {
  local p i
  for i in $(seq 1 200); do
    # The server's "Port" setting holds at most four digits.
    p=$((2000 + RANDOM % 8000))
    listening "$p" || { echo "$p"; return 0; }
  done
  die "no free port found"
}

# A free port other than $1 (a server's second port, picked before the first is bound).
other_free_port() {
  local p
  p=$(free_port)
  while [ "$p" = "$1" ]; do p=$(free_port); done
  echo "$p"
}

# wait_for PID TEST [ARGS...]: polls TEST every 0.1 s while the process lives, START_LIMIT
# seconds at most.
wait_for() {
  local pid=$1 i
  shift
  for i in $(seq 1 $((START_LIMIT * 10))); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

listening() { ss -Htln "sport = :$1" 2>/dev/null | grep -q .; }

# Waits until something listens on the port, without connecting to it (no probe request
# ends up in any access log). Fails when the process ends first or time runs out.
wait_listening() { wait_for "$2" listening "$1"; }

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

# CPU time in clock ticks (utime + stime, fields 14 and 15 of /proc/PID/stat; all threads of
# a process included) of a process and its direct children (nginx and Apache workers), summed.
# The times of ended children (CGI scripts the server waited for: cutime, cstime) are not
# counted. CLK_TCK ticks make a second.
# A server under Wine also counts the CPU of its prefix's wineserver (listed in
# $WORK/helpers-PID), which carries out much of what the system would.
cpu_ticks() {
  local pid=$1 total=0 p v
  for p in "$pid" $(ps -o pid= --ppid "$pid" 2>/dev/null) $(cat "$WORK/helpers-$pid" 2>/dev/null); do
    # The command name in brackets may hold spaces: count the fields after it.
    v=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13}')
    total=$((total + ${v:-0}))
  done
  echo "$total"
}
CLK_TCK=$(getconf CLK_TCK)

# Resident memory in KiB of a process and its direct children (nginx and Apache workers).
rss_kib() {
  local pid=$1 total=0 p v
  for p in "$pid" $(ps -o pid= --ppid "$pid" 2>/dev/null); do
    v=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}


# ---------------------------------------------------------------- packages and build
# install_missing [COMMAND:PACKAGE ...]: the tools every script needs, and each extra
# package whose command is missing. INSTALL=0 installs nothing and only lists what is
# missing (the servers missing then fail to start and show as "failed").
install_missing() {
  local need=() pair
  for pair in lighttpd:lighttpd nginx:nginx-light ab:apache2-utils wrk:wrk cmake:cmake \
    ninja:ninja-build g++:g++ ss:iproute2 ps:procps "$@"; do
    command -v "${pair%%:*}" >/dev/null || need+=("${pair#*:}")
  done
  local package
  for package in libcrypt-dev libssl-dev openssl lighttpd-mod-openssl; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      need+=("$package")
  done
  [ ${#need[@]} -eq 0 ] && return 0
  if [ "${INSTALL:-1}" = 0 ]; then
    log "bench: missing ${need[*]} (INSTALL=0: not installed)"
    return 0
  fi
  log "bench: installing ${need[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq || die "apt-get update failed"
  if ! DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}"; then
    # Older releases have no nginx-light: take the plain package instead.
    need=("${need[@]/nginx-light/nginx}")
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" ||
      die "apt-get install failed"
  fi
}

# Builds olbrek and olbcfg in Release into BUILD_DIR, unless SKIP_BUILD=1 and the binary is
# there already.
build_olbrek() {
  if [ "${SKIP_BUILD:-0}" = 1 ] && [ -x "$BUILD_DIR/olbrek" ]; then
    return 0
  fi
  log "bench: building Olbrek (Release) in $BUILD_DIR"
  local out=$BUILD_DIR/bench-build.log
  mkdir -p "$BUILD_DIR"
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_FLAGS="" >"$out" 2>&1 || { cat "$out" >&2; die "cmake configure failed"; }
  cmake --build "$BUILD_DIR" --target olbrek olbcfg -j2 >>"$out" 2>&1 && return 0
  tail -n 40 "$out" >&2
  die "build failed (full output in $out)"
}

# ---------------------------------------------------------------- one ab run
# ab_measure PORT PATH CONCURRENCY KEEPALIVE(0/1) EXPECTED_LENGTH [REQUESTS]
# Runs ab for DURATION seconds (or REQUESTS requests), bounded by RUN_LIMIT, and sets
# AB_RPS, AB_MIBS (MiB/s received, headers included), AB_FAILED (failed + non-2xx),
# AB_P99 and AB_MAX (ms), AB_COMPLETE (ab's "Complete requests") and AB_NOTE (empty when
# all went well). A run that did not end well has AB_RPS 0.
ab_measure() {
  local port=$1 path=$2 conc=$3 keep=$4 expect=$5 requests=${6:-}
  local out rc flags=(-q -r -c "$conc")
  if [ -n "$requests" ]; then flags+=(-n "$requests"); else flags+=(-t "$DURATION" -n 2000000); fi
  [ "$keep" = 1 ] && flags+=(-k)
  local client=()
  [ "${AB_SCHEME:-http}" = https ] && flags+=(-f TLS1.3) && client=(env "OPENSSL_CONF=$TLS_CLIENT_CONF")
  out=$(timeout "$RUN_LIMIT" ${CLIENT_LAUNCH:-} "${client[@]}" ab "${flags[@]}" "${AB_SCHEME:-http}://$HOST:$port$path" 2>&1)
  rc=$?
  local kbps complete failed non2xx doclen
  AB_RPS=$(awk '/^Requests per second:/ {print $4}' <<<"$out")
  kbps=$(awk '/^Transfer rate:/ {print $3}' <<<"$out")
  complete=$(awk '/^Complete requests:/ {print $3}' <<<"$out")
  failed=$(awk '/^Failed requests:/ {print $3}' <<<"$out")
  non2xx=$(awk '/^Non-2xx responses:/ {print $3}' <<<"$out")
  doclen=$(awk '/^Document Length:/ {print $3}' <<<"$out")
  AB_P99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  AB_MAX=$(awk '$1 == "100%" {print $2}' <<<"$out")
  AB_NOTE=""
  if [ $rc -ne 0 ] || [ -z "$AB_RPS" ]; then
    AB_NOTE="ab exit $rc: $(tail -n 1 <<<"$out" | tr '\t' ' ')"
    AB_RPS=0 kbps=0
  fi
  [ -n "$doclen" ] && [ -n "$expect" ] && [ "$doclen" != "$expect" ] &&
    AB_NOTE="$AB_NOTE length $doclen != $expect"
  [ "${complete:-0}" = 0 ] && AB_NOTE="$AB_NOTE no request completed"
  # "(Connect: 0, Receive: 0, Length: 2, Exceptions: 0)" under "Failed requests:"
  [ "${failed:-0}" != 0 ] &&
    AB_NOTE="$AB_NOTE $(awk '/^Failed requests:/ { getline; sub(/^ */, ""); print; exit }' <<<"$out")"
  AB_NOTE=${AB_NOTE# }
  AB_MIBS=$(awk -v k="${kbps:-0}" 'BEGIN {printf "%.2f", k / 1024}')
  AB_FAILED=$(( ${failed:-0} + ${non2xx:-0} ))
  AB_COMPLETE=${complete:-0}
}

# warm_up URL REQUESTS [ab options...]: unmeasured requests before a measurement, bounded.
warm_up() {
  local url=$1 n=$2
  shift 2
  timeout "$RUN_LIMIT" ab -q -n "$n" -c 2 "$@" "$url" >/dev/null 2>&1
}

# Raises the limit on open files to SERVER_FDS in the (sub)shell that is about to start a
# server; nothing when it is not set.
raise_fds() {
  [ -n "${SERVER_FDS:-}" ] || return 0
  ulimit -n "$SERVER_FDS" 2>/dev/null || log "bench: cannot raise the open-file limit to $SERVER_FDS"
}

# ---------------------------------------------------------------- site
# The CGI hello script: a Content-type line and "Hello from a CGI script" (24 bytes of body).
HELLO_LENGTH=24
write_hello_script() {
  mkdir -p "$1"
  printf '#!/bin/sh\nprintf '"'"'Content-type: text/plain\\r\\n\\r\\nHello from a CGI script\\n'"'"'\n' \
    >"$1/hello.sh"
  chmod 755 "$1/hello.sh"
}

# make_listing_dir DIR N: N entries, one in ten a subdirectory, files of assorted sizes.
make_listing_dir() {
  local d=$1 n=$2 i
  mkdir -p "$d"
  for i in $(seq 1 "$n"); do
    if [ $((i % 10)) = 0 ]; then
      mkdir -p "$d/folder-$i"
    else
      head -c $(( (i * 997) % 5000 )) /dev/zero >"$d/file-$i.txt"
    fi
  done
}

# ---------------------------------------------------------------- servers
# Reports a server that did not come up, with what it wrote, and stops what is left of it.
# make_tls_pair DIR: one certificate (ECDSA P-256, for localhost and 127.0.0.1, 30 days) and
# its key for every server, in DIR; sets TLS_CERT and TLS_KEY. The clients over TLS (ab,
# openssl s_client) read the empty OpenSSL configuration TLS_CLIENT_CONF instead of this
# machine's, so that they offer the library's own defaults (X25519 first, as browsers do)
# whatever the system's file prefers.
make_tls_pair() {
  TLS_CERT=$1/cert.pem TLS_KEY=$1/key.pem TLS_CLIENT_CONF=$1/client-openssl.cnf
  : >"$TLS_CLIENT_CONF"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
    -keyout "$TLS_KEY" -out "$TLS_CERT" >/dev/null 2>&1 || die "openssl cannot make the certificate"
  chmod 600 "$TLS_KEY"
}

# The protocol, cipher and key exchange a TLS 1.3 client like ab gets from the HTTPS port,
# "TLSv1.3 TLS_AES_256_GCM_SHA384 (X25519, 253 bits)".
tls_choice() {
  OPENSSL_CONF=$TLS_CLIENT_CONF timeout 10 openssl s_client -connect "$HOST:$1" -tls1_3 </dev/null 2>/dev/null |
    awk '/^New, / {p = $2; c = $5} /^(Server|Peer) Temp Key:/ {sub(/^[^:]*: /, ""); k = $0}
      END {sub(/,$/, "", p); print p, c, "(" k ")"}'
}

start_failed() {
  local name=$1 dir=$2
  log "bench: $name did not start: $(cat "$dir"/*.txt "$dir"/*.log "$dir/ERROR.TXT" 2>/dev/null | tail -n 20)"
  stop_server "$SERVER_PID"
  SERVER_PID=""
  return 1
}

# Olbrek configuration: the test defaults, the benchmark's docroot, a bigger pool, the count
# and reference logs on or off, listings and the CGI mapping as asked.
write_olbrek_registry() {
  local file=$1 port=$2 docroot=$3 extra_logs=$4
  local R='HKEY_LOCAL_MACHINE\SOFTWARE\DODEZAR\Olbrek' mappings=1
  [ -n "${CGI_DIR:-}" ] && mappings=2
  {
    printf 'REGEDIT4\r\n'
    printf '\r\n[%s]\r\n"DNS Entry"="localhost:%s"\r\n' "$R" "$port"
    printf '\r\n[%s\\HTTPD]\r\n' "$R"
    printf '"Initial Processes"="8"\r\n"Max Processes"="%s"\r\n"Free Processes"="4"\r\n' \
      "${MAX_CONNECTIONS:-256}"
    printf '"Process Time-To-Live"="60"\r\n"Time-To-Live Checking"="2"\r\n'
    printf '"Port"="%s"\r\n"Reverse DNS lookups"="0"\r\n"Index File Name"="index.html"\r\n' "$port"
    printf '"Error Path"="errors"\r\n"CGI Pipes"="pipes"\r\n'
    [ -n "${TLS_PORT:-}" ] &&
      printf '"HTTPS Port"="%s"\r\n"Certificate File"="%s"\r\n"Key File"="%s"\r\n' \
        "$TLS_PORT" "$TLS_CERT" "$TLS_KEY"
    printf '\r\n[%s\\Logs]\r\n"Log Path"="logs"\r\n' "$R"
    printf '\r\n[%s\\Logs\\HTTPD Common]\r\n"Enabled"="1"\r\n' "$R"
    printf '"File Name"="access.log"\r\n"Reverse DNS lookup"="0"\r\n'
    printf '\r\n[%s\\Logs\\HTTPD Count]\r\n"Enabled"="%s"\r\n"File Name"="count.ini"\r\n' "$R" "$extra_logs"
    printf '"Count Files"="1"\r\n"Count Connects"="1"\r\n"Count KBytes"="1"\r\n'
    printf '\r\n[%s\\Logs\\HTTPD Reference]\r\n"Enabled"="%s"\r\n' "$R" "$extra_logs"
    printf '"File Name"="reference.ini"\r\n'
    printf '\r\n[%s\\Directory Mappings]\r\n"Number of Directories"="%s"\r\n' "$R" "$mappings"
    printf '\r\n[%s\\Directory Mappings\\/]\r\n"Local Directory"="%s"\r\n' "$R" "$docroot"
    printf '"Allow Directory Listings"="%s"\r\n"Scripting"="None"\r\n' "${LISTINGS:-0}"
    printf '"Authorized User"="Anyone"\r\n"Authorized Location"="Anywhere"\r\n'
    if [ -n "${CGI_DIR:-}" ]; then
      printf '\r\n[%s\\Directory Mappings\\/cgi-bin]\r\n"Local Directory"="%s"\r\n' "$R" "$CGI_DIR"
      printf '"Allow Directory Listings"="0"\r\n"Scripting"="CGI"\r\n'
      printf '"Authorized User"="Anyone"\r\n"Authorized Location"="Anywhere"\r\n'
    fi
    printf '\r\n[%s\\MIME]\r\n"MIME Types"="3"\r\n' "$R"
    printf '\r\n[%s\\MIME\\html]\r\n"MIME Description"="text/html"\r\n' "$R"
    printf '\r\n[%s\\MIME\\txt]\r\n"MIME Description"="text/plain"\r\n' "$R"
    printf '\r\n[%s\\MIME\\gif]\r\n"MIME Description"="image/gif"\r\n' "$R"
    printf '\r\n[%s\\Users]\r\n"Number of Users"="0"\r\n' "$R"
    printf '\r\n[%s\\Groups]\r\n"Number of Groups"="0"\r\n' "$R"
  } >"$file"
}

# start_olbrek NAME EXTRA_LOGS(0/1)
start_olbrek() {
  local name=$1 extra=$2 dir
  dir=$WORK/$name
  mkdir -p "$dir/logs" "$dir/errors" "$dir/pipes"
  PORT=$(free_port)
  TLS_PORT=""
  [ -n "${TLS_CERT:-}" ] && TLS_PORT=$(other_free_port "$PORT")
  write_olbrek_registry "$dir/olbrek.reg" "$PORT" "$WORK/docroot" "$extra"
  # Headless, every access-log line is echoed to standard output: it goes to /dev/null here.
  (cd "$dir" && raise_fds && exec ${LAUNCH:-} "$BUILD_DIR/olbrek" --registry "$dir/olbrek.reg" --headless \
    >/dev/null 2>"$dir/stderr.txt") &
  SERVER_PID=$!
  wait_listening "$PORT" "$SERVER_PID" || start_failed Olbrek "$dir" || return 1
  [ -z "$TLS_PORT" ] || wait_listening "$TLS_PORT" "$SERVER_PID" || start_failed Olbrek "$dir"
}

# The Windows build (WIN_BUILD_DIR, default build-win/) under Wine, configured as Olbrek is,
# in a prefix of its own whose wineserver is started first and counted with the server.
start_wine() {
  local dir=$WORK/wine win=${WIN_BUILD_DIR:-$ROOT/build-win}
  [ -f "$win/olbrek.exe" ] || { log "bench: no $win/olbrek.exe (scripts/build-windows.sh)"; return 1; }
  mkdir -p "$dir/logs" "$dir/errors" "$dir/pipes"
  export WINEPREFIX=$WORK/wine-prefix WINEDEBUG=-all
  wineboot -i >/dev/null 2>&1
  wineserver -k 2>/dev/null
  ${LAUNCH:-} wineserver -p 2>/dev/null
  PORT=$(free_port)
  TLS_PORT=""  # the Windows build has no HTTPS
  write_olbrek_registry "$dir/olbrek.reg" "$PORT" "$WORK/docroot" 0
  (cd "$dir" && exec ${LAUNCH:-} wine "$win/olbrek.exe" --registry olbrek.reg --headless \
    >/dev/null 2>"$dir/stderr.txt") &
  SERVER_PID=$!
  pgrep -n -x wineserver >"$WORK/helpers-$SERVER_PID"
  wait_listening "$PORT" "$SERVER_PID" || start_failed "Olbrek under Wine" "$dir"
}

start_lighttpd() {
  local dir=$WORK/lighttpd modules='"mod_accesslog"'
  mkdir -p "$dir"
  PORT=$(free_port)
  TLS_PORT=""
  [ -n "${TLS_CERT:-}" ] && TLS_PORT=$(other_free_port "$PORT") && modules+=', "mod_openssl"'
  [ "${LISTINGS:-0}" = 1 ] && modules+=', "mod_dirlisting"'
  [ -n "${CGI_DIR:-}" ] && modules+=', "mod_alias", "mod_cgi"'
  {
    cat <<CONF
server.modules = ($modules)
server.document-root = "$WORK/docroot"
server.bind = "$HOST"
server.port = $PORT
server.pid-file = "$dir/lighttpd.pid"
server.errorlog = "$dir/error.log"
accesslog.filename = "$dir/access.log"
server.max-keep-alive-requests = 1000000
server.max-keep-alive-idle = 30
server.max-connections = ${MAX_CONNECTIONS:-1024}
mimetype.assign = (".txt" => "text/plain", ".html" => "text/html")
CONF
    [ -n "${SERVER_FDS:-}" ] && echo "server.max-fds = $SERVER_FDS"
    [ -n "$TLS_PORT" ] && cat <<CONF
\$SERVER["socket"] == "$HOST:$TLS_PORT" {
  ssl.engine = "enable"
  ssl.pemfile = "$TLS_CERT"
  ssl.privkey = "$TLS_KEY"
}
CONF
    [ "${LISTINGS:-0}" = 1 ] && echo 'dir-listing.activate = "enable"'
    if [ -n "${CGI_DIR:-}" ]; then
      echo "alias.url = (\"/cgi-bin/\" => \"$CGI_DIR/\")"
      echo '$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = (".sh" => "") }'
    fi
  } >"$dir/lighttpd.conf"
  (raise_fds && exec ${LAUNCH:-} lighttpd -D -f "$dir/lighttpd.conf") >"$dir/stdout.txt" 2>&1 &
  SERVER_PID=$!
  wait_listening "$PORT" "$SERVER_PID" || start_failed lighttpd "$dir" || return 1
  [ -z "$TLS_PORT" ] || wait_listening "$TLS_PORT" "$SERVER_PID" || start_failed lighttpd "$dir"
}

start_nginx() {
  local dir=$WORK/nginx autoindex=off rlimit="" tls=""
  mkdir -p "$dir/tmp"
  [ -n "${SERVER_FDS:-}" ] && rlimit="worker_rlimit_nofile $SERVER_FDS;"
  PORT=$(free_port)
  TLS_PORT=""
  [ -n "${TLS_CERT:-}" ] && TLS_PORT=$(other_free_port "$PORT") &&
    tls="listen $HOST:$TLS_PORT ssl; ssl_certificate $TLS_CERT; ssl_certificate_key $TLS_KEY; ssl_protocols TLSv1.2 TLSv1.3;"
  [ "${LISTINGS:-0}" = 1 ] && autoindex=on
  cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes ${NGINX_WORKERS:-2};
pid $dir/nginx.pid;
error_log $dir/error.log;
$rlimit
events { worker_connections ${MAX_CONNECTIONS:-1024}; }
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
    $tls
    root $WORK/docroot;
    autoindex $autoindex;
  }
}
CONF
  (raise_fds && exec ${LAUNCH:-} nginx -p "$dir" -c "$dir/nginx.conf") >"$dir/stdout.txt" 2>&1 &
  SERVER_PID=$!
  wait_listening "$PORT" "$SERVER_PID" || start_failed nginx "$dir" || return 1
  [ -z "$TLS_PORT" ] || wait_listening "$TLS_PORT" "$SERVER_PID" || start_failed nginx "$dir"
}

# Debian's apache2 in the foreground with a configuration of its own, with the event MPM
# (APACHE_MPM=prefork for the prefork MPM), process and thread numbers as Debian ships them;
# CGI through mod_cgid with the event MPM (which needs it), mod_cgi with prefork. Run as
# root, its children serve as www-data.
start_apache() {
  local dir=$WORK/apache M=/usr/lib/apache2/modules options=None
  mkdir -p "$dir"
  PORT=$(free_port)
  TLS_PORT=""  # no HTTPS rows for Apache
  [ "${LISTINGS:-0}" = 1 ] && options=Indexes
  {
    printf '%s\n' "ServerRoot \"$dir\"" "DefaultRuntimeDir \"$dir\""
    if [ "${APACHE_MPM:-event}" = prefork ]; then
      printf '%s\n' "LoadModule mpm_prefork_module $M/mod_mpm_prefork.so" "StartServers 5" \
        "MinSpareServers 5" "MaxSpareServers 10"
      [ -n "${CGI_DIR:-}" ] && echo "LoadModule cgi_module $M/mod_cgi.so"
    else
      printf '%s\n' "LoadModule mpm_event_module $M/mod_mpm_event.so" "StartServers 2" \
        "MinSpareThreads 25" "MaxSpareThreads 75" "ThreadLimit 64" "ThreadsPerChild 25"
      [ -n "${CGI_DIR:-}" ] &&
        printf '%s\n' "LoadModule cgid_module $M/mod_cgid.so" "ScriptSock \"$dir/cgisock\""
    fi
    cat <<CONF
LoadModule authz_core_module $M/mod_authz_core.so
LoadModule mime_module $M/mod_mime.so
LoadModule dir_module $M/mod_dir.so
MaxRequestWorkers 150
MaxConnectionsPerChild 0
User www-data
Group www-data
ServerName localhost
Listen $HOST:$PORT
PidFile "$dir/httpd.pid"
Mutex file:$dir default
ErrorLog "$dir/error.log"
LogFormat "%h %l %u %t \"%r\" %>s %b" common
CustomLog "$dir/access.log" common
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout 30
TypesConfig /dev/null
AddType text/plain .txt
AddType text/html .html
<Directory />
  Require all denied
  AllowOverride None
</Directory>
DocumentRoot "$WORK/docroot"
<Directory "$WORK/docroot">
  Require all granted
  Options $options
</Directory>
CONF
    [ "${LISTINGS:-0}" = 1 ] && echo "LoadModule autoindex_module $M/mod_autoindex.so"
    if [ -n "${CGI_DIR:-}" ]; then
      cat <<CONF
LoadModule alias_module $M/mod_alias.so
ScriptAlias /cgi-bin/ "$CGI_DIR/"
<Directory "$CGI_DIR">
  Require all granted
</Directory>
CONF
    fi
  } >"$dir/httpd.conf"
  # A group of its own: at shutdown Apache signals its whole process group.
  setsid ${LAUNCH:-} apache2 -D FOREGROUND -f "$dir/httpd.conf" >"$dir/stdout.txt" 2>&1 &
  SERVER_PID=$!
  # It listens before it has read all of its configuration; the pid file comes after that.
  wait_listening "$PORT" "$SERVER_PID" && wait_for "$SERVER_PID" test -e "$dir/httpd.pid" ||
    start_failed apache "$dir"
}

# start_server olbrek|lighttpd|nginx|apache|wine (Olbrek with the common log only; wine is the
# Windows build under Wine)
start_server() {
  case $1 in
    olbrek) start_olbrek olbrek 0 ;;
    baseline) BUILD_DIR=${BASELINE_BUILD:?} start_olbrek baseline 0 ;;
    lighttpd | nginx | apache | wine) "start_$1" ;;
    *) log "bench: unknown server $1"; return 1 ;;
  esac
}
