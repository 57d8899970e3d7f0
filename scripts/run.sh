#!/usr/bin/env bash
# Builds the program and our signalling server (build/release/apps/signal_server/
# brennvale_signal_server, for trying two installations) in Release, with
# everything the install rules read (so cmake --install and cpack work in
# build/release afterwards), and runs the program with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBV_TESTS=OFF >/dev/null
cmake --build build/release -j "${BV_JOBS:-$(nproc)}" --target brennvale brennvale_signal_server brennvale_installation
exec "$root/build/release/apps/desktop/brennvale" "$@"
