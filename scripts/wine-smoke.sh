#!/bin/bash
# Runs the Windows programs of build-win/ under Wine in a scratch folder: olbcfg.exe writes a
# configuration, olbrek.exe serves it headless on a free loopback port, a few requests check
# the answers byte for byte, a second server on the same port must fail, and Ctrl-C must end
# the first with status 0. Exit status 0 when every check passed.
#   scripts/wine-smoke.sh [BUILD_DIR]
# WINEPREFIX defaults to a prefix of this script's own under /tmp.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build-win}" && pwd)
export WINEPREFIX=${WINEPREFIX:-/tmp/olbrek-wine-smoke}
export WINEDEBUG=-all
scratch=$(mktemp -d /tmp/olbrek-wine-XXXXXX)
server=""
failures=0
finish() {
  [ -n "$server" ] && kill -KILL "$server" 2>/dev/null
  wineserver -k 2>/dev/null
  rm -rf "$scratch"
}
trap finish EXIT
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected [$2], got [$3]"; failures=$((failures + 1)); fi
}
wait_serving() {  # until the server on $port answers, 30 s at most
  for _ in $(seq 1 60); do
    curl -s -m 2 -o /dev/null "http://127.0.0.1:$port/index.html" && return 0
    sleep 0.5
  done
  return 1
}
stop_server() {  # Ctrl-C; the server's exit status is checked as NAME
  kill -INT "$server"
  for _ in $(seq 1 40); do kill -0 "$server" 2>/dev/null || break; sleep 0.25; done
  kill -0 "$server" 2>/dev/null && kill -KILL "$server"  # still running: the check fails
  wait "$server"
  check "$1" 0 $?
  server=""
}
# The server takes ports up to 9999: a free one from a random start in 2000..9999.
port=$(python3 -c '
import random, socket
start = random.randrange(2000, 10000)
for i in range(8000):
    p = 2000 + (start - 2000 + i) % 8000
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); print(p); break
    except OSError:
        pass
    finally:
        s.close()
')
cd "$scratch"
mkdir -p www/sub
printf '<html>hello</html>\n' > www/index.html
head -c 200000 /dev/urandom > www/big.bin
printf 'sub\n' > www/sub/a.txt
timeout 120 wine "$build/olbcfg.exe" --registry t.reg init --port "$port" --root www > /dev/null
check "olbcfg init" 0 $?
wine "$build/olbrek.exe" --registry t.reg --headless > out.txt 2> err.txt &
server=$!
wait_serving
url="http://127.0.0.1:$port"
check "file" "$(printf 'HTTP/1.0 200 OK\r\nServer: Olbrek 2.0\r\nContent-Type: text/html\r\nContent-Length: 19\r\n\r\n<html>hello</html>')" \
  "$(curl -s -m 5 -i "$url/index.html" | grep -v '^Last-Modified')"
check "large file" same "$(curl -s -m 20 "$url/big.bin" | cmp -s - www/big.bin && echo same)"
check "keep-alive" "$(printf '<html>hello</html>\nsub')" \
  "$(curl -s -m 5 -H 'Connection: Keep-Alive' "$url/index.html" "$url/sub/a.txt")"
check "redirect" "http://localhost:$port/index.html" \
  "$(curl -s -m 5 -o /dev/null -w '%{redirect_url}' "$url/")"
check "listing" 200 "$(curl -s -m 5 -o /dev/null -w '%{http_code}' "$url/sub/")"
# Names that Windows would read as another file are not found.
check "trailing dot" 404 "$(curl -s -m 5 -o /dev/null -w '%{http_code}' "$url/index.html.")"
check "trailing blank" 404 "$(curl -s -m 5 -o /dev/null -w '%{http_code}' "$url/index.html%20")"
check "named stream" 404 "$(curl -s -m 5 -o /dev/null -w '%{http_code}' "$url/index.html::\$DATA")"
check "device name" 404 "$(curl -s -m 5 -o /dev/null -w '%{http_code}' "$url/con")"
check "device name with extension" 404 "$(curl -s -m 5 -o /dev/null -w '%{http_code}' "$url/sub/Com1.txt")"
check "backslash climb" 403 "$(curl -s -m 5 -o /dev/null -w '%{http_code}' --path-as-is "$url/..%5C..%5Ct.reg")"
timeout 60 wine "$build/olbrek.exe" --registry t.reg --headless > /dev/null 2> err2.txt
check "port in use" 1 $?
stop_server "Ctrl-C ends the server"
check "activity lines" 1 "$(tr -d '\r' < out.txt | grep -c ' /sub/a.txt     200$')"
# Standard output a pipe that nobody reads: far more activity lines than the pipe and the
# server's buffer hold must not stop the server, and Ctrl-C still ends it.
long=$(printf 'n%.0s' $(seq 1 180)).txt
printf 'long\n' > "www/$long"
mkfifo stuck.fifo
exec 3<>stuck.fifo  # a reader that never reads
wine "$build/olbrek.exe" --registry t.reg --headless > stuck.fifo 2> err3.txt &
server=$!
wait_serving
# About 250 bytes a line: 1000 lines are well past the 64 KiB pipe and the 64 KiB buffer.
check "an output nobody reads" 1000 \
  "$(timeout 120 curl -s -f --fail-early -m 3 -o /dev/null -w '%{http_code}\n' "$url/$long?[1-1000]" | grep -c '^200$')"
stop_server "Ctrl-C ends a server whose output nobody reads"
exec 3<&-
[ "$failures" -eq 0 ] && echo "all passed" || echo "$failures failed"
exit $((failures > 0))
