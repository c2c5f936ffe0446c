#!/bin/bash
# The Windows setup program under Wine, in a fresh prefix of this script's own: a silent
# install (the files, the configuration key, the Start-menu shortcuts, the entry in the list
# of installed programs), the installed server started in its run directory on a free
# loopback port and the sample page fetched, a value broken and the setup run again (the
# value repaired, the others kept), and a silent uninstall (the programs, shortcuts and entry
# gone, the configuration and the site kept). Exit status 0 when every check passed.
#   tests/wintools/installer_smoke.sh [BUILD_DIR]
set -u
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$here/build-win}" && pwd)
# shellcheck disable=SC1091
. "$build/version.env"
setup="$build/olbrek-$OLBREK_VERSION-setup.exe"
work=$(mktemp -d /tmp/olbrek-installer.XXXXXX)
export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
key='HKEY_LOCAL_MACHINE\SOFTWARE\DODEZAR\Olbrek'
entry='HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall\Olbrek'
drive="$WINEPREFIX/drive_c"
programs="$drive/Program Files/Olbrek"
data="$drive/ProgramData/Olbrek"
menu="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Olbrek"
server=""
failures=0
# Bounds of the waits: polls of 50 ms.
polls=400

finish() {
  [ -n "$server" ] && kill -KILL "$server" 2>/dev/null
  wineserver -k 2>/dev/null  # this script's own prefix only
  rm -rf "$work"
}
trap finish EXIT

check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "installer: ok: $what"; else echo "installer: FAILED: $what"; failures=$((failures + 1)); fi
}
# The data of one registry value, as reg query prints it.
value() { wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"; }
# Waits (bounded) until COMMAND succeeds.
await() { local i; for i in $(seq "$polls"); do "$@" && return 0; sleep 0.05; done; return 1; }

[ -f "$setup" ] || { echo "installer: $setup missing (run scripts/build-windows.sh)" >&2; exit 1; }
wineboot -i >/dev/null 2>&1

# ---- a silent first install
check "the setup program runs silently" wine "$setup" /S
for f in olbrek.exe olbcfg.exe olbrek.html olbcfg.html README.html uninstall.exe; do
  check "installed $f" test -f "$programs/$f"
done
check "the sample site in the data folder" test -f "$data/www/index.html"
check "the Start-menu entry Olbrek Server" test -f "$menu/Olbrek Server.lnk"
check "the Start-menu entry Olbrek Configuration" test -f "$menu/Olbrek Configuration.lnk"
check "no start with Windows unless chosen" \
  test ! -e "$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Startup/Olbrek Server.lnk"
check "the default configuration's port" test "$(value "$key\\HTTPD" Port)" = 8080
check "the default configuration's site" test "$(value "$key\\Directory Mappings\\/" "Local Directory")" = 'C:/ProgramData/Olbrek/www'
check "the installed-programs entry's version" test "$(value "$entry" DisplayVersion)" = "$OLBREK_VERSION"
check "the installed-programs entry's uninstaller" \
  test "$(value "$entry" UninstallString)" = '"C:\Program Files\Olbrek\uninstall.exe"'
check "the installed-programs entry's size" test -n "$(value "$entry" EstimatedSize)"
check "the installed olbrek.exe --version" \
  bash -c "wine '$programs/olbrek.exe' --version | tr -d '\r' | grep -q '^Olbrek $OLBREK_VERSION (commit '"

# ---- the installed server, on a free loopback port, in its run directory
port=$(python3 - <<'PICK'
import random, socket
for _ in range(200):
    port = random.randint(2000, 9999)
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        print(port)
        break
    except OSError:
        pass
    finally:
        s.close()
PICK
)
wine reg add "$key\\HTTPD" /v Port /d "$port" /f >/dev/null 2>&1
wine reg add "$key\\HTTPD" /v "Listen Address" /d 127.0.0.1 /f >/dev/null 2>&1
(cd "$data" && exec wine "$programs/olbrek.exe" --headless >"$work/served.txt" 2>&1) &
server=$!
served() { grep -q "serving on port" "$work/served.txt"; }
await served
check "the installed server serves the sample page" \
  bash -c "curl -fsS --max-time 10 http://127.0.0.1:$port/index.html | grep -qi '<html'"
kill -INT "$server" 2>/dev/null
ended() { ! kill -0 "$server" 2>/dev/null; }
await ended || kill -KILL "$server" 2>/dev/null
server=""
check "ERROR.TXT in the data folder" test -f "$data/ERROR.TXT"

# ---- a value broken, the setup run again: that value repaired, the others kept
wine reg add "$key\\HTTPD" /v "Time-To-Live Checking" /d 2s /f >/dev/null 2>&1
check "the setup program runs again" wine "$setup" /S
check "the broken value is repaired" test "$(value "$key\\HTTPD" "Time-To-Live Checking")" = 2
check "the port is kept" test "$(value "$key\\HTTPD" Port)" = "$port"
check "the listening address is kept" test "$(value "$key\\HTTPD" "Listen Address")" = 127.0.0.1

# ---- a silent uninstall: the programs go, the configuration and the site stay
check "the uninstaller runs silently" wine "$programs/uninstall.exe" /S
# The uninstaller runs on from a copy of itself.
gone() { [ ! -e "$programs/olbrek.exe" ] && [ ! -e "$programs/uninstall.exe" ]; }
check "the programs are gone" await gone
check "the Start-menu entries are gone" test ! -e "$menu"
check "the installed-programs entry is gone" bash -c "! wine reg query '$entry' >/dev/null 2>&1"
check "the configuration stays" test "$(value "$key\\HTTPD" Port)" = "$port"
check "the site stays" test -f "$data/www/index.html"
check "the logs stay" test -f "$data/ERROR.TXT"

echo "installer: $failures failed"
[ "$failures" -eq 0 ]
