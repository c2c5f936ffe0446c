#!/bin/sh
# Drives the Windows build's window under Wine on a virtual display: the title and class,
# a request shown in the activity list, About answered, the close box answered No (the
# server keeps serving) and then Yes (it ends with status 0), a script whose query holds
# every command-processor metacharacter. Needs build-win/olbrek.exe and olbwin.exe, wine,
# Xvfb and curl.
#   tests/wintools/window_smoke.sh [BUILD_DIR]
set -eu

build=${1:-build-win}
build=$(cd "$build" && pwd)
work=$(mktemp -d /tmp/olbrek-window.XXXXXX)
export WINEPREFIX=${WINEPREFIX:-$work/prefix}
export WINEDEBUG=-all
display=:$(( ($$ % 400) + 100 ))
port=$(( ($$ % 1800) + 8100 ))  # the port setting has four digits
pids=""

cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

olbwin() { wine "$build/olbwin.exe" "$@" | tr -d '\r'; }

Xvfb "$display" -screen 0 1024x768x24 >/dev/null 2>&1 &
pids="$pids $!"
export DISPLAY=$display
wineboot -i >/dev/null 2>&1 || true

mkdir -p "$work/site/cgi-bin"
printf 'hello from the window\n' > "$work/site/index.html"
cd "$work"
wine "$build/olbrek.exe" --serve site --port "$port" > "$work/out.txt" 2> "$work/err.txt" &
server=$!
pids="$pids $server"

# The headless window comes first, the shown one replaces it at start-up.
shown=""
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do
  shown=$(olbwin wait 20000)
  [ "$shown" = shown ] && break
  sleep 0.5
done
[ "$shown" = shown ] || fail "no shown window of class OLBREK"
[ "$(olbwin title)" = "Olbrek 2.0" ] || fail "title"
for i in 1 2 3 4 5 6 7 8 9 10; do
  curl -s "http://127.0.0.1:$port/index.html" -o body.txt && break
  sleep 0.5
done
[ "$(cat body.txt)" = "hello from the window" ] || fail "the file was not served"
sleep 1
olbwin list | grep -q ' /index.html ' || fail "the request is not in the activity list"

# A program gets the query as one argument, whole; a batch script through the command
# processor, which acts on none of its characters. (The batch shows %1 with its quotes, so
# that its own echo line leaves the metacharacters alone; its own expansion of %1 is the
# script's business, so no variable is asked for there.)
cp "$build/olbwin.exe" site/cgi-bin/args.exe
curl -s -g "http://127.0.0.1:$port/cgi-bin/args.exe?a&b|c<d>e^f%SystemRoot%g\"h%%" | tr -d '\r' > exe.txt
[ "$(cat exe.txt)" = '[a&b|c<d>e^f%SystemRoot%g"h%%]' ] ||
  fail "the query did not reach the program as data: $(cat exe.txt)"
printf '@echo off\r\necho Content-Type: text/plain\r\necho.\r\necho arg=[%%1]\r\n' > site/cgi-bin/echo.bat
curl -s -g "http://127.0.0.1:$port/cgi-bin/echo.bat?a&b|c<d>e^f(g)\"h" | tr -d '\r' > cgi.txt
[ "$(cat cgi.txt)" = 'arg=["a&b|c<d>e^f(g)""h"]' ] ||
  fail "the query did not reach the batch script as data: $(cat cgi.txt)"

olbwin command 1004
olbwin answer "About Olbrek 2.0" ok 5000 >/dev/null || fail "no About box"

olbwin close
[ "$(olbwin answer "Olbrek Server" no 5000)" = "Are you sure you want to shut down Olbrek Server?" ] ||
  fail "the close box did not ask"
sleep 1
curl -s "http://127.0.0.1:$port/index.html" -o body2.txt || fail "No did not keep the server"

olbwin minimize
sleep 1
[ "$(olbwin visible)" = 0 ] || fail "minimizing did not hide the window"

olbwin command 1002
olbwin answer "Olbrek Server" yes 5000 >/dev/null || fail "Shutdown did not ask"
olbwin gone 10000 || fail "the window stayed after Yes"
wait "$server" && status=0 || status=$?
[ "$status" = 0 ] || fail "exit status $status after a confirmed shutdown"
echo "window smoke test passed"
