#!/bin/sh
# Cross-builds olbrek.exe and olbcfg.exe for 64-bit Windows into build-win/ with MinGW-w64.
#   scripts/build-windows.sh [--werror] [--build-dir DIR] [-DNAME=VALUE ...]
# Options given as -DNAME=VALUE go to cmake (-DOLBREK_WERROR=ON is what --werror sets).
# Run as root, it first installs the packages that are missing; otherwise it names them.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-win"
werror=OFF
extra=""
while [ $# -gt 0 ]; do
  case "$1" in
    --werror) werror=ON ;;
    --build-dir) shift; build="$1" ;;
    -D*) extra="$extra $1" ;;
    -h|--help) sed -n '2,4p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "build-windows.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

# Package: the command that tells it is there.
packages="g++-mingw-w64-x86-64-posix:x86_64-w64-mingw32-g++-posix
binutils-mingw-w64-x86-64:x86_64-w64-mingw32-windres
cmake:cmake
ninja-build:ninja
nsis:makensis
zip:zip
mandoc:mandoc
cmark:cmark"
missing=""
for entry in $packages; do
  package=${entry%%:*}
  command=${entry#*:}
  command -v "$command" >/dev/null 2>&1 || missing="$missing $package"
done
# The password hashes' library, built for Windows (a library: no command tells).
[ -f /usr/x86_64-w64-mingw32/include/gcrypt.h ] || missing="$missing libgcrypt-mingw-w64-dev"
# Running the result on Linux, the window on a virtual display (optional for the build).
optional=""
command -v wine >/dev/null 2>&1 || optional="wine wine64"
command -v Xvfb >/dev/null 2>&1 || optional="$optional xvfb xauth"
if [ -n "$missing$optional" ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing $optional ||
      { [ -z "$missing" ] || exit 1; }
  elif [ -n "$missing" ]; then
    echo "build-windows.sh: missing packages:$missing" >&2
    echo "  install them with: sudo apt-get install$missing $optional" >&2
    exit 1
  else
    echo "build-windows.sh: to run the programs here, install:$optional" >&2
  fi
fi

cmake -S "$here" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF \
  -DOLBREK_WERROR="$werror" $extra
cmake --build "$build" --target olbrek olbcfg olbwin schannel_probe
echo "built: $build/olbrek.exe $build/olbcfg.exe"

# What a user gets: the programs, the README and the manuals as HTML (the Help menu opens
# olbrek.html beside the program) and the sample site; as a setup program and as a zip.
# shellcheck disable=SC1091
. "$build/version.env"
dist="$build/dist"
rm -rf "$dist"
mkdir -p "$dist"
cp "$build/olbrek.exe" "$build/olbcfg.exe" "$dist/"
for page in olbrek olbcfg; do
  mandoc -Thtml "$here/man/$page.1" >"$dist/$page.html"
done
{
  printf '<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>Olbrek %s</title></head><body>\n' \
    "$OLBREK_VERSION"
  cmark "$here/README.md"
  printf '</body></html>\n'
} >"$dist/README.html"
cp -R "$here/www" "$dist/www"
setup="$build/olbrek-$OLBREK_VERSION-setup.exe"
makensis -V2 -DVERSION="$OLBREK_VERSION" -DDIST="$dist" -DOUTFILE="$setup" \
  "$here/contrib/windows/olbrek.nsi"
zipfile="$build/olbrek-$OLBREK_VERSION-windows.zip"
rm -f "$zipfile"
(cd "$dist" && zip -qr "$zipfile" .)
echo "built: $setup $zipfile"
