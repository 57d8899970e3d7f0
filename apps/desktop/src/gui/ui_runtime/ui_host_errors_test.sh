#!/usr/bin/env bash
# Start-up failures of the GUI host and the generator: each is one clear
# line and a non-zero exit, never a hang or a stack trace.
# usage: ui_host_errors_test.sh <node> <ui_host.js> <generator.js> <addon> <ui.slint> <node_modules>
set -uo pipefail
node=$1 host=$2 generator=$3 addon=$4 ui=$5 modules=$6
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0 passed=0

expect() {  # name, expected first-line regex, command...
  local name=$1 regex=$2
  shift 2
  local out rc
  out=$(timeout 30 "$@" 2>&1)
  rc=$?
  if [[ $rc -ne 0 && $rc -ne 124 && $(printf '%s\n' "$out" | wc -l) -eq 1 && $out =~ $regex ]]; then
    passed=$((passed + 1))
  else
    echo "FAIL $name (exit $rc): $out"
    failures=$((failures + 1))
  fi
}

expect "no display" "^Brennvale: cannot start the user interface: no display" \
  env -u DISPLAY -u WAYLAND_DISPLAY -u SLINT_BACKEND "$node" "$host" --addon "$addon" --ui "$ui" --runtime "$modules"
expect "runtime missing" "^Brennvale: cannot start the user interface: the UI runtime is missing" \
  env -u DISPLAY -u WAYLAND_DISPLAY "$node" "$host" --addon "$addon" --ui "$ui" --runtime "$tmp/none"

printf 'export component Broken inherits Window {\n    width: 10px;\n    in property <int> x: "text" +;\n}\n' > "$tmp/broken.slint"
expect "markup error in the host" "broken\.slint:3: " \
  env -u DISPLAY -u WAYLAND_DISPLAY "$node" "$host" --addon "$addon" --ui "$tmp/broken.slint" --runtime "$modules"
out=$(timeout 30 "$node" "$generator" "$modules" "$tmp/broken.slint" "$tmp/broken.h" 2>&1)
rc=$?
if [[ $rc -ne 0 && $out == *"broken.slint:3:"*"error"* && ! -e $tmp/broken.h ]]; then
  passed=$((passed + 1))
else
  echo "FAIL markup error in the generator (exit $rc): $out"
  failures=$((failures + 1))
fi

echo "$passed passed, $failures failed"
[[ $failures -eq 0 ]]
