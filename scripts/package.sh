#!/usr/bin/env bash
# Builds the Debian package build-pkg/olbrek_VERSION-REVISION_amd64.deb: the two programs,
# their manual pages, the systemd unit, the sample site and the maintainer scripts in
# contrib/debian/. The version is the project's (CMakeLists.txt), the dependencies are what
# the programs link (dpkg-shlibdeps), and lintian checks the result.
#   scripts/package.sh [--werror] [--no-lintian]
# Run as root, it first installs the packages that are missing; otherwise it names them.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
out="$here/build-pkg"
build="$out/build"
stage="$out/stage"
werror=OFF
lint=1
while [ $# -gt 0 ]; do
  case "$1" in
    --werror) werror=ON ;;
    --no-lintian) lint=0 ;;
    -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

# Package: the command that tells it is there.
packages="dpkg-dev:dpkg-shlibdeps lintian:lintian cmake:cmake ninja-build:ninja g++:g++"
missing=""
for entry in $packages; do
  command -v "${entry#*:}" >/dev/null 2>&1 || missing="$missing ${entry%%:*}"
done
if [ -n "$missing" ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
  else
    echo "package.sh: missing packages:$missing (sudo apt-get install$missing)" >&2
    exit 1
  fi
fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBUILD_TESTING=OFF -DOLBREK_WERROR="$werror" >/dev/null
cmake --build "$build" -j8 --target olbrek olbcfg
# shellcheck disable=SC1091
. "$build/version.env"
version="$OLBREK_VERSION-$OLBREK_PACKAGE_REVISION"
deb="$out/olbrek_${version}_amd64.deb"

rm -rf "$stage"
DESTDIR="$stage" cmake --install "$build" --strip >/dev/null
# The unit where systemd looks for a package's units; the example copy is not shipped twice.
mkdir -p "$stage/lib/systemd/system"
mv "$stage/usr/share/doc/Olbrek/examples/olbrek.service" "$stage/lib/systemd/system/"
chmod 0644 "$stage/lib/systemd/system/olbrek.service"
rm -rf "$stage/usr/share/doc/Olbrek"
gzip -9n "$stage"/usr/share/man/man1/*.1
# The sample site, copied to /var/lib/olbrek/www at the first configure.
mkdir -p "$stage/usr/share/olbrek"
cp -R "$here/www" "$stage/usr/share/olbrek/www"
doc="$stage/usr/share/doc/olbrek"
mkdir -p "$doc" "$stage/usr/share/lintian/overrides"
cp "$here/contrib/debian/copyright" "$doc/copyright"
cp "$here/contrib/debian/lintian-overrides" "$stage/usr/share/lintian/overrides/olbrek"
gzip -9n -c "$here/README.md" >"$doc/README.md.gz"
# The changelog's date is the commit's, so that the same sources give the same package.
date=$(git -C "$here" log -1 --format=%aD 2>/dev/null || date -R)
cat >"$out/changelog.Debian" <<CHANGES
olbrek ($version) unstable; urgency=medium

  * The release $OLBREK_VERSION.

 -- Olbrek developers <olbrek@localhost>  $date
CHANGES
gzip -9n -c "$out/changelog.Debian" >"$doc/changelog.Debian.gz"
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f ! -perm -u+x -exec chmod 0644 {} +

# The dependencies of what the programs link, from a scratch folder that dpkg-shlibdeps
# takes for a source tree.
shlib="$out/shlibdeps"
rm -rf "$shlib"
mkdir -p "$shlib/debian"
printf 'Source: olbrek\n\nPackage: olbrek\nArchitecture: amd64\n' >"$shlib/debian/control"
# It looks for the binaries in debian/PACKAGE/.
ln -s "$stage" "$shlib/debian/olbrek"
depends=$(cd "$shlib" && dpkg-shlibdeps -O debian/olbrek/usr/bin/olbrek debian/olbrek/usr/bin/olbcfg |
  sed -n 's/^shlibs:Depends=//p')
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)

mkdir -p "$stage/DEBIAN"
sed -e "s/@VERSION@/$version/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  "$here/contrib/debian/control.in" >"$stage/DEBIAN/control"
for script in postinst prerm postrm; do
  install -m 0755 "$here/contrib/debian/$script" "$stage/DEBIAN/$script"
done
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

rm -f "$deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "built: $deb"
if [ "$lint" = 1 ]; then
  # Errors and warnings fail; the overridden findings are explained in the README and
  # shown here.
  lintian --fail-on error,warning "$deb"
  lintian --show-overrides "$deb" | grep '^[ON]:' || true
fi
