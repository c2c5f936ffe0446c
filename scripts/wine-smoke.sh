#!/bin/bash
# Runs the Windows programs of build-win/ under Wine in a scratch folder: olbcfg.exe writes a
# configuration, olbrek.exe serves it headless on a free loopback port, a few requests check
# the answers byte for byte, a second server on the same port must fail, and Ctrl-C must end
# the first with status 0; the count log goes on past 2^32. Then the same without --registry,
# on the prefix's own registry (whose key of the configuration is put back as it was): init,
# a second init, show, set, check, edit, a server that serves from it, and the messages for
# a missing key and values of the wrong type. Exit status 0 when every check passed.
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
key='HKEY_LOCAL_MACHINE\SOFTWARE\DODEZAR\Olbrek'
saved=""
finish() {
  [ -n "$server" ] && kill -KILL "$server" 2>/dev/null
  if [ -n "$saved" ]; then
    wine reg delete "$key" /f > /dev/null 2>&1
    [ "$saved" = present ] && (cd "$scratch" && wine reg import saved.reg > /dev/null 2>&1)
  fi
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
  for _ in $(seq 1 20); do kill -0 "$server" 2>/dev/null || break; sleep 0.25; done
  # Wine now and then loses the event it makes of the signal: a server that still listens
  # has not begun to stop, and is asked once more.
  if kill -0 "$server" 2>/dev/null && curl -s -m 2 -o /dev/null "http://127.0.0.1:$port/"; then
    echo "note: no stop 5 s after the Ctrl-C; it is sent again"
    kill -INT "$server"
  fi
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
# Written with the user's access alone, as it holds password hashes. Wine shows that list on
# the Linux side as the file's mode, with the group given the user's part: others get none.
check "olbcfg init: nobody else may read the file" 0 "$(( $(stat -c '%a' t.reg) % 10 ))"
# Counters just below 2^32, where a 32-bit long would wrap.
printf '[Totals]\r\nConnects=4294967295\r\nFilesSentOK=4294967295\r\nKBytesSent=4294967295\r\n' > logs/count.ini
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
check "count log past 2^32" "Connects FilesSentOK KBytesSent" "$(tr -d '\r' < logs/count.ini |
  awk -F= '/^(Connects|FilesSentOK|KBytesSent)=/ && $2 ~ /^[0-9]+$/ && $2 + 0 > 4294967295 { printf "%s%s", sep, $1; sep = " " }')"

# The prefix's own registry. Its key of the configuration is kept aside and put back at the end.
if wine reg export "$key" saved.reg /y > /dev/null 2>&1; then saved=present; else saved=absent; fi
wine reg delete "$key" /f > /dev/null 2>&1
reg_text() {  # reg_text SUBKEY VALUE: the value's data as reg query shows it
  wine reg query "$key\\$1" /v "$2" 2>/dev/null | tr -d '\r' |
    awk -v name="$2" 'index($0, "    " name "    REG_") == 1 { sub(/^ +.* +REG_[A-Z_]+ +/, ""); print }'
}
timeout 60 wine "$build/olbcfg.exe" show > out.txt 2> err.txt
check "registry: show without the key" "1 1" "$? $(grep -c "cannot be opened.*(run 'olbcfg init' to create it)" err.txt)"
timeout 60 wine "$build/olbrek.exe" --headless > out.txt 2> err.txt
check "registry: server without the key" "1 yes" \
  "$? $(grep -qF "cannot be read: [$key] cannot be opened" err.txt && echo yes)"
timeout 60 wine "$build/olbcfg.exe" init --port "$port" --root www > out.txt 2> err.txt
check "registry: init" "0 wrote $key: port $port, site www, DNS Entry localhost:$port" \
  "$? $(tr -d '\r' < out.txt)"
check "registry: init wrote the key" "$port" "$(reg_text HTTPD Port)"
timeout 60 wine "$build/olbcfg.exe" init --port "$port" > out.txt 2> err.txt
check "registry: second init" "1 olbcfg: $key already exists; use --force to replace it" \
  "$? $(tr -d '\r' < err.txt)"
timeout 60 wine "$build/olbcfg.exe" show > out.txt 2> err.txt
check "registry: show" "0 Registry key $key 1" "$? $(tr -d '\r' < out.txt | head -1) $(grep -c "Port *$port" out.txt)"
timeout 60 wine "$build/olbcfg.exe" set "Logs/HTTPD Common/File Name" reg-common.log > /dev/null 2> err.txt
check "registry: set" "0 reg-common.log" "$? $(reg_text 'Logs\\HTTPD Common' 'File Name')"
timeout 60 wine "$build/olbcfg.exe" check > out.txt 2> err.txt
check "registry: check" "0 $key: OK" "$? $(tr -d '\r' < out.txt)"
# edit: the "editor" copies a prepared text over the working copy.
timeout 60 wine "$build/olbcfg.exe" --registry edited.reg init --port "$port" --root www > /dev/null
sed 's/"Index File Name"="index.html"/"Index File Name"="a.txt"/' edited.reg > edited2.reg
timeout 60 env EDITOR="cmd /c copy /y edited2.reg" wine "$build/olbcfg.exe" edit < /dev/null > out.txt 2> err.txt
check "registry: edit" "0 wrote $key" "$? $(tr -d '\r' < out.txt | grep -v 'copied')"
check "registry: edit wrote the key" a.txt "$(reg_text HTTPD 'Index File Name')"
check "registry: edit gave the file's log name back" access.log "$(reg_text 'Logs\\HTTPD Common' 'File Name')"
printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n"a"="b"\r\n' >> edited2.reg
timeout 60 env EDITOR="cmd /c copy /y edited2.reg" wine "$build/olbcfg.exe" edit < /dev/null > out.txt 2> err.txt
check "registry: edit outside the key" "1 1 1" "$? $(grep -c 'SOFTWARE\\Other\] lies outside' err.txt) $(grep -c 'nothing was written' err.txt)"
wine "$build/olbrek.exe" --headless > out.txt 2> err.txt &
server=$!
wait_serving
check "registry: served" "$(printf '<html>hello</html>')" "$(curl -s -m 5 "$url/index.html")"
check "registry: the edited index file name" sub "$(curl -s -m 5 "$url/sub/" -L)"
stop_server "registry: Ctrl-C ends the server"
# A number where text is expected reads as its decimal text, as a dword of a file does.
wine reg add "$key\\HTTPD" /v "Max Processes" /t REG_DWORD /d 7 /f > /dev/null 2>&1
timeout 60 wine "$build/olbcfg.exe" check > out.txt 2> err.txt
check "registry: a dword where text is expected" "0 1" "$? $(grep -c 'Max Processes *7' <(wine "$build/olbcfg.exe" show 2>/dev/null | tr -d '\r'))"
# A binary value cannot be read as text: refused with the key and the value named.
wine reg add "$key\\HTTPD" /v Port /t REG_BINARY /d 901f0000 /f > /dev/null 2>&1
timeout 60 wine "$build/olbcfg.exe" check > out.txt 2> err.txt
check "registry: check of a binary value" "1 1" "$? $(grep -c 'HTTPD.*Port' err.txt)"
timeout 60 wine "$build/olbrek.exe" --headless > out.txt 2> err.txt
check "registry: server refuses a binary value" "1 1" "$? $(grep -c 'HTTPD.*Port' err.txt)"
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
