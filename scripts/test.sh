#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test through CTest, then the media session test once more under
# ThreadSanitizer, then runs each fuzz target for a bounded time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"

jobs=${BV_JOBS:-$(nproc)}
# Paths relative to the checkout, so every clone (CI's included) shares the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBV_SANITIZE=ON -DBV_TESTS=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1" >/dev/null
cmake --build build/test -j "$jobs"
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 600

# ThreadSanitizer excludes the other sanitizers, so it gets a tree of its own
# with only the session test's targets, kept in the dependency cache outside
# the checkout (one per checkout path) so reruns only rebuild what changed.
if [[ "${BV_SKIP_TSAN:-0}" != 1 ]]; then
  cache=${BV_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brennvale-deps}
  tsan_dir=${BV_TSAN_DIR:-$cache/tsan-$(printf '%s' "$root" | sha256sum | cut -c1-12)}
  cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBV_TSAN=ON -DBV_TESTS=ON \
    -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1" >/dev/null
  timeout "${BV_TSAN_BUILD_SECONDS:-1500}" cmake --build "$tsan_dir" -j "$jobs" --target sorvane_transport_session_test
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp} \
    ctest --test-dir "$tsan_dir" --output-on-failure -R '^IceTransport' --timeout 300
fi

if [[ "${BV_SKIP_FUZZ:-0}" != 1 ]]; then
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBV_FUZZ=ON -DBV_TESTS=OFF -DBV_FUZZ_SECONDS="${BV_FUZZ_SECONDS:-10}" -DBV_FUZZ_SEED="${BV_FUZZ_SEED:-1}" \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1" >/dev/null
  cmake --build build/fuzz -j "$jobs" --target fuzzers
  ctest --test-dir build/fuzz --output-on-failure -j "$jobs" -L fuzz
fi
