#!/usr/bin/env bash
# Builds the program in Release and runs it with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBV_TESTS=OFF >/dev/null
cmake --build build/release -j "${BV_JOBS:-$(nproc)}" --target brennvale
exec "$root/build/release/apps/desktop/brennvale" "$@"
