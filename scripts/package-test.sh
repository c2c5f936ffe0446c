#!/usr/bin/env bash
# Installs build-pkg/olbrek_*.deb into a scratch Debian root (build-pkg/scratch-root, made
# with debootstrap from a copy kept in build-pkg/), never into this machine's own system, and
# checks each step: the files, the user and the configuration after the install, the
# installed configuration checked and served on a loopback port, what stays after a remove,
# and that a purge takes the rest. Needs root (chroot). Exit status 0 when all passed.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out="$here/build-pkg"
# shellcheck disable=SC1091
. "$out/build/version.env"
deb="$out/olbrek_${OLBREK_VERSION}-${OLBREK_PACKAGE_REVISION}_amd64.deb"
root="$out/scratch-root"
# Bounds of the waits for the installed server.
start_polls=200
poll_seconds=0.05

failures=0
check() {  # check DESCRIPTION COMMAND...: runs the command, counts a failure
  local what=$1; shift
  if "$@"; then echo "package: ok: $what"; else echo "package: FAILED: $what"; failures=$((failures + 1)); fi
}
in_root() { chroot "$root" "$@"; }

[ -f "$deb" ] || { echo "package: $deb missing (run scripts/package.sh)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "package: needs root for chroot" >&2; exit 1; }
# The package's dependencies come with the root, since dpkg -i does not fetch them: the
# names its Depends field gives, versions and alternatives left out. A root is kept per list
# of names, so a new dependency makes a new root.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/\(.*\)//; s/\|.*//; s/[[:space:]]//g' |
          grep -v '^$' | sort -u | paste -sd, -)
pristine="$out/scratch-root-$(printf '%s' "$depends" | md5sum | cut -c1-12).tar"
if [ ! -f "$pristine" ]; then
  command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap
  mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
  rm -rf "$root"
  rm -f "$out"/scratch-root-*.tar
  timeout 600 debootstrap --variant=minbase --include="$depends" bookworm "$root" "${mirror:-http://deb.debian.org/debian}" \
    >"$out/debootstrap.log" 2>&1 || { echo "package: debootstrap failed, see $out/debootstrap.log"; exit 1; }
  tar -C "$root" -cf "$pristine" .
fi
rm -rf "$root"
mkdir -p "$root"
tar -C "$root" -xf "$pristine"
cp "$deb" "$root/tmp/olbrek.deb"

# ---- install
check "dpkg -i installs" in_root dpkg -i /tmp/olbrek.deb
for f in /usr/bin/olbrek /usr/bin/olbcfg /usr/share/man/man1/olbrek.1.gz /usr/share/man/man1/olbcfg.1.gz \
         /lib/systemd/system/olbrek.service /etc/olbrek/olbrek.reg /var/lib/olbrek/www/index.html \
         /var/lib/olbrek/www/cgi-bin/hello.sh; do
  check "installed $f" test -e "$root$f"
done
check "the user olbrek" in_root getent passwd olbrek
check "the run directory is the user's" test "$(chroot "$root" stat -c %U /var/lib/olbrek)" = olbrek
check "the configuration is not for other users" test "$(stat -c %a "$root/etc/olbrek/olbrek.reg")" = 640
check "olbcfg check passes on the installed configuration" \
  in_root olbcfg --registry /etc/olbrek/olbrek.reg check
check "olbrek --version names the release" \
  bash -c "chroot '$root' olbrek --version | grep -q '^Olbrek $OLBREK_VERSION (commit '"
check "the unit runs the installed program headless" \
  grep -qx 'ExecStart=/usr/bin/olbrek --headless --registry /etc/olbrek/olbrek.reg' "$root/lib/systemd/system/olbrek.service"
for line in 'User=olbrek' 'WorkingDirectory=/var/lib/olbrek' 'ExecReload=/bin/kill -HUP $MAINPID' \
            'NoNewPrivileges=yes' 'PrivateTmp=yes' 'ProtectSystem=strict' 'ReadWritePaths=/var/lib/olbrek' \
            'LimitNOFILE=8192'; do
  check "the unit has $line" grep -qxF "$line" "$root/lib/systemd/system/olbrek.service"
done

# ---- the installed configuration served: on loopback and a free port, as its own user
# A port the configuration can name (1 to 9999) that is free now.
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
cp "$root/etc/olbrek/olbrek.reg" "$out/olbrek.reg.installed"
in_root olbcfg --registry /etc/olbrek/olbrek.reg set HTTPD/Port "$port" >/dev/null
sed -i "s/^\"Port\"=\"$port\"/&\\r\\n\"Listen Address\"=\"127.0.0.1\"/" "$root/etc/olbrek/olbrek.reg"
check "olbrek --check passes on the installed configuration" \
  in_root runuser -u olbrek -- sh -c 'cd /var/lib/olbrek && olbrek --check --registry /etc/olbrek/olbrek.reg'
chroot --userspec=olbrek:olbrek "$root" sh -c 'cd /var/lib/olbrek && exec olbrek --headless --registry /etc/olbrek/olbrek.reg' \
  >"$out/served.txt" 2>&1 &
server=$!
for _ in $(seq "$start_polls"); do
  grep -q "serving on port" "$out/served.txt" && break
  kill -0 "$server" 2>/dev/null || break
  sleep "$poll_seconds"
done
check "the sample page is served" \
  bash -c "curl -fsS --max-time 10 http://127.0.0.1:$port/index.html | grep -qi '<html'"
kill -TERM "$server" 2>/dev/null
timeout 20 tail --pid="$server" -f /dev/null
wait "$server"
check "the server stops with status 0" test $? = 0
check "ERROR.TXT in the run directory" test -f "$root/var/lib/olbrek/ERROR.TXT"
cp "$out/olbrek.reg.installed" "$root/etc/olbrek/olbrek.reg"

# ---- an upgrade (the same package again) keeps a changed configuration
in_root olbcfg --registry /etc/olbrek/olbrek.reg set HTTPD/Port 8123 >/dev/null
cp "$root/etc/olbrek/olbrek.reg" "$out/olbrek.reg.changed"
check "reinstall" in_root dpkg -i /tmp/olbrek.deb
check "the reinstall keeps the configuration" cmp -s "$out/olbrek.reg.changed" "$root/etc/olbrek/olbrek.reg"

# ---- remove: the programs go; the configuration, the site, the logs and the user stay
check "dpkg -r removes" in_root dpkg -r olbrek
check "the programs are gone" test ! -e "$root/usr/bin/olbrek" -a ! -e "$root/usr/bin/olbcfg"
check "the unit is gone" test ! -e "$root/lib/systemd/system/olbrek.service"
check "the configuration stays" test -f "$root/etc/olbrek/olbrek.reg"
check "the site and the logs stay" test -f "$root/var/lib/olbrek/www/index.html" -a -d "$root/var/lib/olbrek/logs"
check "the user stays" in_root getent passwd olbrek

# ---- purge: the rest goes
check "dpkg -P purges" in_root dpkg -P olbrek
check "the configuration is gone" test ! -e "$root/etc/olbrek"
check "the run directory is gone" test ! -e "$root/var/lib/olbrek"
check "the user is gone" bash -c "! chroot '$root' getent passwd olbrek"
check "the group is gone" bash -c "! chroot '$root' getent group olbrek"
check "dpkg knows nothing of it" bash -c "! chroot '$root' dpkg -s olbrek >/dev/null 2>&1"

echo "package: $failures failed"
[ "$failures" -eq 0 ]
