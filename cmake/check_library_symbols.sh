#!/bin/sh
# check_library_symbols.sh [--libraries DIR] LIBSORVANE BINARY...
# Each binary of the application must reach the media library only through
# the Sorvane* functions of the shared library: no sorvane:: C++ symbol, no
# Sorvane* function of its own, at least one Sorvane* function taken from
# the shared library, and the library found at run time. With --libraries
# (a test tree that builds the project's static libraries shared), a binary
# is read together with the libraries of DIR it loads, which the release
# links into it; the media library's own are not followed.
set -u
libdir=""
if [ "$1" = "--libraries" ]; then
  libdir=$2
  shift 2
fi
lib=$1
shift
exports=$(nm -D --defined-only "$lib" | awk '{print $3}') || { echo "cannot read $lib"; exit 1; }

# The binary and the libraries of $libdir it needs, transitively.
with_libraries() {
  todo=$1
  taken=""
  while [ -n "$todo" ]; do
    set -- $todo
    file=$1
    shift
    todo="$*"
    case " $taken " in *" $file "*) continue ;; esac
    taken="$taken $file"
    [ -n "$libdir" ] || continue
    for needed in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      [ -f "$libdir/$needed" ] && todo="$todo $libdir/$needed"
    done
  done
  echo $taken
}

status=0
for bin in "$@"; do
  name=$(basename "$bin")
  files=$(with_libraries "$bin")
  all=$(for f in $files; do nm -C "$f" 2>/dev/null; nm -D -C "$f" || echo "cannot read $f" >&2; done) ||
    { echo "$name: cannot read symbols"; status=1; continue; }
  internal=$(printf '%s\n' "$all" | grep 'sorvane::' | sort -u)
  if [ -n "$internal" ]; then
    echo "$name carries media library internals:"
    printf '%s\n' "$internal" | head -20
    status=1
  fi
  own=$(for f in $files; do nm --defined-only "$f" 2>/dev/null; done | awk '$3 ~ /^Sorvane/ {print $3}' | sort -u)
  if [ -n "$own" ]; then
    echo "$name defines library functions itself: $own"
    status=1
  fi
  used=$(for f in $files; do nm -D --undefined-only "$f"; done | awk '$2 ~ /^Sorvane/ {print $2}' | sort -u)
  if [ -z "$used" ]; then
    echo "$name uses no Sorvane* function of the shared library"
    status=1
  fi
  for symbol in $used; do
    if ! printf '%s\n' "$exports" | grep -qx "$symbol"; then
      echo "$name needs $symbol, which $(basename "$lib") does not export"
      status=1
    fi
  done
  if ! for f in $files; do readelf -d "$f"; done | grep -q "NEEDED.*\[$(basename "$lib")\]"; then
    echo "$name does not load $(basename "$lib")"
    status=1
  fi
  resolved=$(ldd "$bin" | awk -v l="$(basename "$lib")" '$1 == l {print $3}')
  if [ "$resolved" != "$(readlink -f "$lib")" ] && [ "$(readlink -f "$resolved" 2>/dev/null)" != "$(readlink -f "$lib")" ]; then
    echo "$name finds $(basename "$lib") at '${resolved:-nowhere}', not at the build's $lib"
    status=1
  fi
  [ $status -eq 0 ] && echo "$name: uses $(echo $used | wc -w) Sorvane* functions, no internal symbols"
done
exit $status
