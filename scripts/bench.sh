#!/usr/bin/env bash
# Builds the Google benchmarks in Release and runs them (all, or those named).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBV_TESTS=OFF -DBV_BENCH=ON >/dev/null
cmake --build build/bench -j "${BV_JOBS:-$(nproc)}" --target benchmarks
for b in $(cat build/bench/benchmarks.txt); do
  if (($# == 0)) || [[ " $* " == *" $(basename "$b") "* ]]; then
    echo "== $(basename "$b")"; "$b"
  fi
done
