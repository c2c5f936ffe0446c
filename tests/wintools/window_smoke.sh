#!/bin/sh
# Drives the Windows build's window under Wine on a virtual display: the title and class,
# a request shown in the activity list, a second server's critical error box for the port in
# use, "Configuration" without its program (the box, and
# the server goes on) and with one that moves the server to another port, Help without its
# manual (the box), About answered,
# minimizing to the tray and coming back from it (a double click, the tray menu), the tray
# menu's About, the close box answered No (the server keeps serving) and then Yes (it ends
# with status 0). Needs build-win/olbrek.exe and olbwin.exe, wine,
# Xvfb and curl.
#   tests/wintools/window_smoke.sh [BUILD_DIR]
set -eu

build=${1:-build-win}
build=$(cd "$build" && pwd)
work=$(mktemp -d /tmp/olbrek-window.XXXXXX)
export WINEPREFIX=${WINEPREFIX:-$work/prefix}
export WINEDEBUG=${WINEDEBUG:--all}
# Two free ports side by side (the configuration program moves the server to the second);
# the port setting has four digits.
port=$(python3 - <<'PICK'
import random, socket
def free(port):
    s = socket.socket()
    try:
        s.bind(("0.0.0.0", port))
        return True
    except OSError:
        return False
    finally:
        s.close()
for _ in range(500):
    port = random.randint(2000, 9998)
    if free(port) and free(port + 1):
        print(port)
        break
PICK
)
[ -n "$port" ] || { echo "FAIL: no two free ports side by side" >&2; exit 1; }
pids=""

cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# What the server, the display and Wine left behind, for a failure or a retried start.
report() {
  if [ -n "${server:-}" ]; then
    if kill -0 "$server" 2>/dev/null; then
      echo "---- the server (pid $server) still runs" >&2
    else
      wait "$server" 2>/dev/null && gone=0 || gone=$?
      echo "---- the server (pid $server) ended with status $gone" >&2
    fi
  fi
  for f in "$work/out.txt" "$work/err.txt" "$work/ERROR.TXT" "$work/xvfb.txt" "$work/looks.txt"; do
    [ -s "$f" ] && { echo "---- $(basename "$f"):" >&2; tail -n 20 "$f" | tr -d '\r' >&2; }
  done
  echo "---- Wine's processes:" >&2
  ps -eo pid,stat,etime,args | grep -i -E '\.exe|wineserver' | grep -v grep >&2 || true
}

fail() {
  echo "FAIL: $*" >&2
  report
  exit 1
}

# What Wine itself says while the window is looked at goes to looks.txt.
olbwin() { wine "$build/olbwin.exe" "$@" 2>>"$work/looks.txt" | tr -d '\r'; }

# The virtual display takes a number no other display uses (-displayfd writes it), so that
# this run never draws on, or is broken by, another program's display.
# It never resets when its last client goes: Wine's programs come and go while the test runs.
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1024x768x24 3>"$work/display" \
  >"$work/xvfb.txt" 2>&1 &
pids="$pids $!"
for i in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || fail "no virtual display"
export DISPLAY=":$(head -n 1 "$work/display")"
wineboot -i >/dev/null 2>&1 || true

mkdir -p "$work/site/cgi-bin"
printf 'hello from the window\n' > "$work/site/index.html"
cd "$work"
# The configuration in a file; "Configuration" runs cfg.bat, which is not there at first.
wine "$build/olbcfg.exe" --registry t.reg init --port "$port" --root site >/dev/null ||
  fail "olbcfg init"
# The server starts in a quiet prefix: Wine's own programs (its desktop among them) end a
# moment after the last program of the prefix ends, and a window made on a desktop that is
# going away goes with it.
timeout 60 wineserver -w 2>/dev/null || true

# Starts the server; true once its shown window has the title. The window is made before the
# server listens (the headless one first, then the shown one in its place), so the window is
# looked for once the server answers: Wine's server has been seen to crash when a program
# looks through the windows while another makes and destroys them.
start_server() {
  wine "$build/olbrek.exe" --registry t.reg --config-program cfg.bat > "$work/out.txt" 2> "$work/err.txt" &
  server=$!
  pids="$pids $server"
  title=""
  deadline=$(($(date +%s) + 60))
  until curl -s -m 2 "http://127.0.0.1:$port/index.html" -o /dev/null; do
    kill -0 "$server" 2>/dev/null && [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.5
  done
  [ "$(olbwin wait 20000)" = shown ] || return 1
  # A title looked for while no window is left costs a look's whole wait: the time bounds it.
  deadline=$(($(date +%s) + 30))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    title=$(olbwin title)
    [ "$title" = "Olbrek 2.0" ] && return 0
    sleep 0.5
  done
  return 1
}
# Wine's own server crashes now and then (a segmentation fault, seen in its core file), and
# every program of the prefix ends with it: a start lost that way is reported and tried
# again, twice at most. A start lost any other way fails at once.
starts=1
while ! start_server; do
  grep -q "wineserver crashed" "$work/err.txt" "$work/looks.txt" 2>/dev/null &&
    [ "$starts" -lt 3 ] ||
    fail "title: \"$title\" (visible: $(olbwin visible); list: $(olbwin list | head -n 3 | tr '\n' ' '))"
  echo "note: Wine's server crashed at start-up (title \"$title\"); starting once more" >&2
  report
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  timeout 60 wineserver -w 2>/dev/null || true
  starts=$((starts + 1))
done
for i in 1 2 3 4 5 6 7 8 9 10; do
  curl -s "http://127.0.0.1:$port/index.html" -o body.txt && break
  sleep 0.5
done
[ "$(cat body.txt)" = "hello from the window" ] || fail "the file was not served"
sleep 1
olbwin list | grep -q ' /index.html ' || fail "the request is not in the activity list"

# A second server on the same port: its critical error is a box, and it ends with status 1
# once the box is answered; the first goes on serving.
wine "$build/olbrek.exe" --registry t.reg > out2.txt 2> err2.txt &
second=$!
pids="$pids $second"
text=$(olbwin answer "Olbrek Server" ok 20000) || fail "no box for a port in use"
case $text in
  "Critical Error: Couldn't bind socket"*) ;;
  *) fail "the port in use gave the box [$text]" ;;
esac
wait "$second" && status=0 || status=$?
[ "$status" = 1 ] || fail "exit status $status after the critical error"
curl -s "http://127.0.0.1:$port/index.html" -o body.txt || fail "the first server stopped serving"

# "Configuration" with no configuration program: the box says so, and the server reloads
# the configuration it has and goes on serving.
olbwin command 1001
[ "$(olbwin answer "Olbrek Server" ok 10000)" = "Olbrek Configuration program not found!" ] ||
  fail "no box for a missing configuration program"
sleep 1
curl -s "http://127.0.0.1:$port/index.html" -o body.txt || fail "not serving after the box"

# Help with no manual beside the program (the setup program and the zip put olbrek.html
# there): the box says so, and the server goes on.
olbwin command 1003
[ "$(olbwin answer "Olbrek Server" ok 10000)" = "The manual olbrek.html is not beside the program. Re-install Olbrek to restore it." ] ||
  fail "no box for a missing manual"
curl -s "http://127.0.0.1:$port/index.html" -o body.txt || fail "not serving after Help"

# A configuration program that moves the server to another port once go.txt appears (a
# bounded wait): the server goes on serving while it runs, and serves on the new port once
# it has ended.
moved=$((port + 1))
wine "$build/olbcfg.exe" --registry next.reg init --port "$moved" --root site >/dev/null ||
  fail "olbcfg init of the next configuration"
printf '@echo off\r\necho running > cfg-running.txt\r\nset n=0\r\n:wait\r\nif exist go.txt goto moved\r\nset /a n+=1\r\nif %%n%% lss 100000 goto wait\r\n:moved\r\ncopy /y next.reg t.reg >nul\r\n' > cfg.bat
olbwin command 1001
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  [ -e cfg-running.txt ] && break
  sleep 0.5
done
[ -e cfg-running.txt ] || fail "the configuration program did not start"
curl -s -m 3 "http://127.0.0.1:$port/index.html" -o body.txt ||
  fail "not serving while the configuration program runs"
[ "$(cat body.txt)" = "hello from the window" ] || fail "wrong answer while the configuration program runs"
[ -e t.reg ] && ! cmp -s t.reg next.reg || fail "the configuration program ended too soon"
: > go.txt
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  curl -s "http://127.0.0.1:$moved/index.html" -o body.txt && break
  sleep 0.5
done
[ "$(cat body.txt)" = "hello from the window" ] || fail "not serving on the new port after Configuration"
curl -s "http://127.0.0.1:$port/index.html" -o /dev/null && fail "still serving on the old port"
port=$moved

# A configuration program that leaves a configuration that would not start: the box says
# why, the server keeps serving the one it has, and the ERROR.TXT line ends as every other.
sed 's/"Max Processes"="[0-9]*"/"Max Processes"="0"/' t.reg > bad.reg
grep -q '"Max Processes"="0"' bad.reg || fail "no broken configuration to try"
printf '@echo off\r\ncopy /y bad.reg t.reg >nul\r\n' > cfg.bat
cp t.reg good.reg
olbwin command 1001
refused=$(olbwin answer "Olbrek Server" ok 20000)
case "$refused" in
  "Configuration not reloaded: "*"Max Processes"*) ;;
  *) fail "no box for a refused configuration: $refused" ;;
esac
curl -s "http://127.0.0.1:$port/index.html" -o body.txt || fail "not serving after a refused reload"
grep -a "Configuration not reloaded" ERROR.TXT | grep -q 'x0D' &&
  fail "a stray carriage return in the refused reload's ERROR.TXT line: $(grep -a 'not reloaded' ERROR.TXT)"
grep -a -q "Configuration not reloaded, the previous one stays: .*Max Processes" ERROR.TXT ||
  fail "no ERROR.TXT line for the refused reload"
cp good.reg t.reg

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
# The tray brings it back: a double click, and the menu's "Control Console".
olbwin tray open
sleep 1
[ "$(olbwin visible)" = 1 ] || fail "a double click on the tray icon did not bring the window back"
olbwin minimize
sleep 1
olbwin tray 1 || fail "no tray menu"
sleep 1
[ "$(olbwin visible)" = 1 ] || fail "the tray menu's Control Console did not bring the window back"
# Its "About" (the fourth item) opens the About box.
olbwin tray 4 || fail "no tray menu"
olbwin answer "About Olbrek 2.0" ok 5000 >/dev/null || fail "the tray menu's About opened no box"

# The menu bar's Shutdown asks, and No keeps the server; the tray menu's asks too, and Yes
# ends it.
olbwin command 1002
olbwin answer "Olbrek Server" no 5000 >/dev/null || fail "Shutdown did not ask"
olbwin tray 5 || fail "no tray menu"
olbwin answer "Olbrek Server" yes 5000 >/dev/null || fail "the tray menu's Shutdown did not ask"
olbwin gone 10000 || fail "the window stayed after Yes"
wait "$server" && status=0 || status=$?
[ "$status" = 0 ] || fail "exit status $status after a confirmed shutdown"
echo "window smoke test passed"
