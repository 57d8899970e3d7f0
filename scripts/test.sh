#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test through CTest (the real-time and heavy ones after the
# others, a few at a time), then the media
# session tests and real sessions through the signalling server once more
# under ThreadSanitizer, then runs each fuzz target for a bounded time. Prints each
# stage's wall time at the end. The whole run has a limit
# (BV_TEST_LIMIT_MINUTES, default 80): past it the stage is stopped and the
# run fails naming what was still running. A stage whose tests fail does not
# stop the later ones; the run then fails at the end naming it.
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
# Sound clients of tests without a sound server of their own (and without a
# session's XDG_RUNTIME_DIR) would each make a folder in /tmp and a link to
# it in the real home's ~/.config/pulse, and those given only a server a
# cookie there; they look in the build tree instead.
mkdir -p "$root/build/pulse-runtime"
chmod 700 "$root/build/pulse-runtime"
export PULSE_RUNTIME_PATH=${PULSE_RUNTIME_PATH:-$root/build/pulse-runtime}
export PULSE_COOKIE=${PULSE_COOKIE:-$root/build/pulse-runtime/cookie}

deadline=$(($(date +%s) + ${BV_TEST_LIMIT_MINUTES:-80} * 60))
logs=$root/build/test-logs
mkdir -p "$logs"
stage_lines=()
stage_logs=()
# Stages started beside others (background_stage), by name.
declare -A background_pids=()
# Stages whose tests failed; the later stages still run, the run fails at the end.
failed=()

# The disk each build tree of the run takes, for the summary: beside the
# time of the stage that built it, and in all.
tree_of_stage() {
  case $1 in
    build) echo build/test ;;
    tsan-build) echo "${tsan_dir:-}" ;;
    fuzz-build) echo build/fuzz ;;
  esac
}

minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

summary() {
  local status=$? line tree kb total_kb=0 pid
  # A build still running beside a stage that stopped the run.
  for pid in "${background_pids[@]}"; do
    pkill -TERM -P "$pid" 2>/dev/null || true
  done
  if ((${#stage_lines[@]})); then
    echo "== wall time per stage, and the disk of the tree each build stage made"
    for line in "${stage_lines[@]}"; do
      tree=$(tree_of_stage "${line%% *}")
      if [[ -n "$tree" && -d "$tree" ]]; then
        kb=$(du -sk "$tree" 2>/dev/null | cut -f1)
        kb=${kb:-0}
        total_kb=$((total_kb + kb))
        line=$(printf '%-40s %s %s' "$line" "$tree" "$(numfmt --to=iec --from-unit=1024 "$kb")")
      fi
      echo "$line"
    done
    ((total_kb == 0)) || printf '%-40s %s\n' "build trees in all" "$(numfmt --to=iec --from-unit=1024 "$total_kb")"
  fi
  # A failed test's own output sits far up among the others'; its last lines
  # are repeated here, where a reader of the run's end sees them.
  ((status == 0 || ${#stage_logs[@]} == 0)) || failed_tails "${stage_logs[@]}" || true
  return $status
}

failed_tails() {
  python3 - "$@" <<'EOF'
import re, sys
# A parameterised test's name may hold spaces and be followed by
# "# GetParam() = ..."; a skipped test is no failure.
result = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (.+?)(?:\s+# GetParam\(\).*?)? \.{3,}\s*(\*\*\*(?!Skipped).*|Exception.*)$")
boundary = re.compile(r"^\s*(Start\s+\d+:|\d+/\d+ Test\s+#|\d+% tests passed)")
shown = 0
for path in sys.argv[1:]:
    try:
        lines = open(path, errors="replace").read().splitlines()
    except OSError:
        continue
    for i, line in enumerate(lines):
        m = result.match(line)
        if not m or shown >= 4:
            continue
        block = []
        for later in lines[i + 1:]:
            if boundary.match(later):
                break
            block.append(later)
        shown += 1
        # GoogleTest's failures (each with the lines that say what differed),
        # which a chatty test's log may have far above its end, then the end.
        failures = []
        for j, later in enumerate(block):
            if later.endswith(": Failure") and len(failures) < 60:
                failures += block[j:j + 8]
        print(f"== last lines of {m.group(1)} ({m.group(2).strip()})")
        print("\n".join(l[:600] for l in failures))
        print("\n".join(l[:300] for l in block[-(15 if failures else 30):]))
EOF
}
trap summary EXIT

# What a stage's log shows as still running: tests CTest started and did
# not finish, or the build steps Ninja printed last.
still_running() {
  python3 - "$1" <<'EOF'
import re, sys
text = open(sys.argv[1], errors="replace").read()
started = dict(re.findall(r"^\s*Start\s+(\d+): (\S+)", text, re.M))
for number in re.findall(r"Test\s+#(\d+): ", text):
    started.pop(number, None)
if started:
    print("still running: " + ", ".join(started.values()))
else:
    steps = [l for l in text.splitlines() if re.match(r"\[\d+/\d+\]", l)]
    print("still running after: " + (steps[-1] if steps else "(nothing printed)"))
EOF
}

# stage NAME COMMAND...: runs COMMAND with its output kept in
# build/test-logs/NAME.log, timed, and stopped at the run's limit.
stage() {
  local name=$1
  shift
  local start left status=0
  start=$(date +%s)
  left=$((deadline - start))
  if ((left <= 0)); then
    echo "test.sh: the run's limit passed before the $name stage" >&2
    exit 1
  fi
  stage_logs+=("$logs/$name.log")
  timeout -k 30 "$left" "$@" 2>&1 | tee "$logs/$name.log" || status=${PIPESTATUS[0]}
  stage_lines+=("$(printf '%-12s %s%s' "$name" "$(minutes $(($(date +%s) - start)))" \
    "$( ((status == 0)) || echo " (failed)")")")
  if ((status == 124 || status == 137)); then
    echo "test.sh: the run's limit (${BV_TEST_LIMIT_MINUTES:-80} min) passed in the $name stage;" \
      "$(still_running "$logs/$name.log")" >&2
    exit 1
  fi
  return $status
}

# background_stage NAME BESIDE COMMAND...: as stage, but started beside the
# stage BESIDE, niced, with its output in its log only; join_stage NAME
# waits for it and adds its line (its own wall time) to the summary. Its
# status is join_stage's.
declare -A background_beside=()
background_stage() {
  local name=$1
  background_beside[$name]=$2
  shift 2
  stage_logs+=("$logs/$name.log")
  (
    start=$(date +%s)
    status=0
    # "timeout 0" would set no limit at all.
    left=$((deadline - start > 0 ? deadline - start : 1))
    nice -n 19 timeout -k 30 "$left" "$@" >"$logs/$name.log" 2>&1 || status=$?
    echo "$status $(($(date +%s) - start))" >"$logs/$name.status"
  ) &
  background_pids[$name]=$!
}

join_stage() {
  local name=$1 status seconds
  wait "${background_pids[$name]}" || true
  read -r status seconds <"$logs/$name.status" || { status=1 seconds=0; }
  stage_lines+=("$(printf '%-12s %s%s' "$name" "$(minutes "$seconds")" \
    "$( ((status == 0)) || echo " (failed)")") (beside ${background_beside[$name]})")
  if ((status == 124 || status == 137)); then
    echo "test.sh: the run's limit (${BV_TEST_LIMIT_MINUTES:-80} min) passed in the $name stage;" \
      "$(still_running "$logs/$name.log")" >&2
    exit 1
  fi
  if ((status != 0)); then
    echo "test.sh: the $name stage failed; the end of $logs/$name.log:" >&2
    tail -n 40 "$logs/$name.log" >&2
  fi
  return "$status"
}

# The end-to-end tests take a CTest resource "e2e" (RESOURCE_GROUPS): as
# many run side by side as the memory holds, BV_E2E_GB each, and no more
# than one per core: each mostly waits on its program, its X server and
# its peer, and at one per two cores they kept only about half of the cores
# busy. A test that asks for more
# slots than there are would never run, so there are at least as many as
# the largest asks for (two installations: 2).
resource_spec() {
  local available_kb slots
  available_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
  slots=$((available_kb / (${BV_E2E_GB:-2} * 1024 * 1024)))
  if ((slots > jobs)); then slots=$jobs; fi
  if ((slots < 2)); then slots=2; fi
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"e2e": [{"id": "memory", "slots": %d}]}]}\n' \
    "$slots" >"$1"
}

# The real-time and heavy tests (label "serial") run after the others, one
# per two cores and at most four at a time (BV_SERIAL_JOBS says otherwise):
# four on 8 cores held their bounds three runs in a row once those that
# read a screen and missed their bounds beside others run alone
# (RUN_SERIAL) within the stage.
serial_jobs=${BV_SERIAL_JOBS:-$((jobs / 2 > 4 ? 4 : (jobs / 2 < 1 ? 1 : jobs / 2)))}

# The run command's tree (scripts/run.sh) configures without the tests: a
# test-only line of a CMakeLists that breaks it is found here, in seconds.
stage configure-run cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBV_TESTS=OFF >/dev/null ||
  failed+=(configure-run)
# The sanitizer tree's executables carry their debug sections compressed
# (zlib, which the sanitizers' symbolizer reads): the tree was 45 GB with
# them plain and 36 GB compressed. lld compresses on every core, so linking
# takes less time than bfd's plain link did. A sanitizer's stack trace needs
# only the line tables and the functions, inlined ones included, which -g1
# keeps at a third of -g's size; and the test programs are not
# position-independent (the program and the server stay so, as packaged),
# which spares each of them the relocations of the sanitizers' own data (a
# quarter of the largest). The project's static libraries are built shared
# (BV_SHARED_TEST_LIBS), so each is on disk once instead of in every test
# program that links it, with its instrumented code and data and its lines.
# The tests' own sources are not optimised (BV_TEST_SOURCE_FLAGS): they were
# more than half of the tree's compile time, and -O1 took a third of theirs.
# Nor are they checked for undefined behaviour, which took another third of
# what was left: the code under test still is, where the behaviour happens,
# and AddressSanitizer still checks the tests' own accesses.
link_flags="-fuse-ld=lld -Wl,--compress-debug-sections=zlib"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBV_SANITIZE=ON -DBV_TESTS=ON -DBV_SERIAL_LABEL=ON -DBV_TEST_NO_PIE=ON \
  -DBV_SHARED_TEST_LIBS=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DCMAKE_C_FLAGS_DEBUG="-g1 -O1" -DBV_TEST_SOURCE_FLAGS="-O0;-fno-sanitize=undefined" \
  -DCMAKE_EXE_LINKER_FLAGS="$link_flags" -DCMAKE_SHARED_LINKER_FLAGS="$link_flags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$link_flags" >/dev/null
# What an earlier configuration built and this one no longer does (the
# static archives of a tree from before BV_SHARED_TEST_LIBS, a renamed
# test) would stay on the disk.
ninja -C build/test -t cleandead >/dev/null
stage build cmake --build build/test -j "$jobs"
resource_spec "$root/build/test/resources.json"

# The ThreadSanitizer and fuzz trees are built while the tests below run
# (but the serial ones, which wait for them), niced and on half the jobs:
# they take the cores the tests leave idle (an end-to-end test waits much
# of its time on its program, its X server and its peer), a test that wants
# a core gets it first, and most of the memory the resource file counted
# on stays free.
build_jobs=$((jobs / 2 > 1 ? jobs / 2 : 1))

# ThreadSanitizer excludes the other sanitizers, so it gets a tree of its own
# with only the session tests' targets, kept in the dependency cache outside
# the checkout (one per checkout path) so reruns only rebuild what changed:
# the transport's own tests, and real sessions of two peers through our
# signalling server begun and ended over and over (SessionLifecycleTest).
if [[ "${BV_SKIP_TSAN:-0}" != 1 ]]; then
  cache=${BV_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brennvale-deps}
  tsan_dir=${BV_TSAN_DIR:-$cache/tsan-$(printf '%s' "$root" | sha256sum | cut -c1-12)}
  cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBV_TSAN=ON -DBV_TESTS=ON \
    -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DCMAKE_C_FLAGS_DEBUG="-g1 -O1" >/dev/null
  background_stage tsan-build ctest cmake --build "$tsan_dir" -j "$build_jobs" --target sorvane_transport_session_test \
    sorvane_transport_controller_test sorvane_api_session_lifecycle_test
fi

# The fuzz targets link the project's libraries shared too, each on disk once.
if [[ "${BV_SKIP_FUZZ:-0}" != 1 ]]; then
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBV_FUZZ=ON -DBV_TESTS=OFF -DBV_FUZZ_SECONDS="${BV_FUZZ_SECONDS:-10}" -DBV_FUZZ_SEED="${BV_FUZZ_SEED:-1}" \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DBV_SHARED_TEST_LIBS=ON \
    -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DCMAKE_C_FLAGS_DEBUG="-g1 -O1" >/dev/null
  ninja -C build/fuzz -t cleandead >/dev/null
  background_stage fuzz-build ctest cmake --build build/fuzz -j "$build_jobs" --target fuzzers
fi

stage ctest ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 600 -LE '^serial$' \
  --resource-spec-file "$root/build/test/resources.json" || failed+=(ctest)
tsan_built=0 fuzz_built=0
if [[ -v background_pids[tsan-build] ]]; then
  if join_stage tsan-build; then tsan_built=1; else failed+=(tsan-build); fi
fi
if [[ -v background_pids[fuzz-build] ]]; then
  if join_stage fuzz-build; then fuzz_built=1; else failed+=(fuzz-build); fi
fi
stage serial ctest --test-dir build/test --output-on-failure -j "$serial_jobs" --timeout 600 -L '^serial$' \
  --resource-spec-file "$root/build/test/resources.json" || failed+=(serial)
stage_lines[-1]+=" ($(ctest --test-dir build/test -N -L '^serial$' | grep -c '^ *Test *#' || true) tests, $serial_jobs at a time)"

# The fuzz targets run beside the ThreadSanitizer tests (one at a time), on
# a core fewer and niced: a session test's threads come first, and a fuzz
# target that shares a core with them fuzzes a little less in its set time.
if ((fuzz_built)); then
  if ((tsan_built)); then
    background_stage fuzz-run tsan-ctest ctest --test-dir build/fuzz --output-on-failure \
      -j $((jobs > 2 ? jobs - 1 : 1)) -L fuzz
  else
    stage fuzz-run ctest --test-dir build/fuzz --output-on-failure -j "$jobs" -L fuzz || failed+=(fuzz-run)
  fi
fi
if ((tsan_built)); then
  stage tsan-ctest env TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp}" \
    ctest --test-dir "$tsan_dir" --output-on-failure -R '^(IceTransport|SessionLifecycle)' --timeout 300 || failed+=(tsan-ctest)
fi
if [[ -v background_pids[fuzz-run] ]]; then
  join_stage fuzz-run || failed+=(fuzz-run)
fi

if ((${#failed[@]})); then
  echo "test.sh: failed: ${failed[*]}" >&2
  exit 1
fi
