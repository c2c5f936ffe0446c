#!/usr/bin/env bash
# Builds the server and its configuration program, writes the default configuration when
# there is none, and runs the server here on port 8080 (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target olbrek olbcfg
[ -f olbrek.reg ] || build/olbcfg init
exec build/olbrek "$@"
