#!/usr/bin/env bash
# Builds the libraries that Debian 12 has no fitting binary for from Debian's
# source packages, into a cache outside the checkout that every clone on the
# machine (CI's included) reuses:
#   libsdl3 3.2.10 (Debian 13)    SDL3 itself; Debian 12 has only SDL2
#   libnice 0.1.21 (Debian 12)    with our patches from deps/patches/libnice
#   libsrtp2 2.5.0 (Debian 12)    on OpenSSL instead of the binary's NSS
# Each lands in $cache/<name>-<Debian version>-<hash>, the hash taken over
# the package's build steps below and its patches, so a change to either
# builds it anew.
#
#   build_deps.sh              builds what is missing (setup.sh runs it)
#   build_deps.sh --prefix N   prints the install prefix of N's cached build
#                              (what CMake reads); exits 1 when there is none
#
# Sources come through apt with a private sources list, state and cache kept
# in the build cache; the machine's apt configuration stays untouched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cache=${BV_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brennvale-deps}
jobs=${BV_JOBS:-$(nproc)}

# name, Debian release, upstream version the build expects
packages=(
  "libsdl3 trixie 3.2.10"
  "libnice bookworm 0.1.21"
  "libsrtp2 bookworm 2.5.0"
)

fail() {
  echo "setup: $*" >&2
  exit 1
}

patches_of() {
  local dir="$root/deps/patches/$1"
  [[ -d "$dir" ]] || return 0
  (cd "$root" && LC_ALL=C ls "deps/patches/$1"/*.patch 2>/dev/null) || true
}

# Hash of the package's build steps and patches (paths and contents), so
# editing one recipe rebuilds only that package.
key_of() {
  local files=() patch
  while read -r patch; do [[ -n "$patch" ]] && files+=("$patch"); done < <(patches_of "$1")
  {
    declare -f "build_$1" apply_patches
    ((${#files[@]} == 0)) || (cd "$root" && sha256sum "${files[@]}")
  } | sha256sum | cut -c1-16
}

# The finished cache entry of a package, if any (the newest Debian revision).
cached_prefix() {
  local name=$1 expected=$2 key
  key=$(key_of "$name")
  local found=""
  local dir
  for dir in "$cache/$name-$expected"[-+~]*"-$key"; do
    [[ -f "$dir/.complete" ]] && found=$dir
  done
  [[ -n "$found" ]] && echo "$found"
}

# The Debian mirror the machine already uses (BV_DEBIAN_MIRROR overrides).
mirror() {
  if [[ -n "${BV_DEBIAN_MIRROR:-}" ]]; then
    echo "$BV_DEBIAN_MIRROR"
    return
  fi
  {
    grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}'
    grep -hsE '^deb[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
      sed -E 's/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?//' | awk '{print $1}'
  } | grep -v security | head -n 1
}

# apt options that keep everything in $cache/apt/<release>.
apt_options() {
  local dir="$cache/apt/$1"
  echo "-o Dir::Etc::SourceList=$dir/sources.list -o Dir::Etc::SourceParts=$dir/sources.list.d" \
    "-o Dir::State::Lists=$dir/lists -o Dir::Cache=$dir/cache -o Dir::Etc::Preferences=$dir/preferences" \
    "-o Dir::Etc::PreferencesParts=$dir/preferences.d -o APT::Sandbox::User=root -o Debug::NoLocking=1" \
    "-o APT::Get::List-Cleanup=0"
}

refresh_sources() {
  local release=$1 dir="$cache/apt/$1" uri
  uri=$(mirror)
  [[ -n "$uri" ]] || return 1
  mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/preferences.d"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $release main" >"$dir/sources.list"
  # shellcheck disable=SC2046
  apt-get $(apt_options "$release") -q --error-on=any update
}

# The build steps run in a `||` list, where bash ignores errexit, so each
# step stops the function itself.
build_libsdl3() {
  local src=$1 prefix=$2
  cmake -S "$src" -B "$src/_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST_LIBRARY=OFF -DSDL_TESTS=OFF -DSDL_EXAMPLES=OFF \
    -DSDL_INSTALL_DOCS=OFF -DSDL_INSTALL_CPACK=OFF -DSDL_UNINSTALL=OFF \
    -DSDL_X11=ON -DSDL_X11_XFIXES=ON -DSDL_X11_XRANDR=ON -DSDL_X11_XINPUT=ON -DSDL_X11_XCURSOR=ON \
    -DSDL_X11_XSCRNSAVER=ON -DSDL_X11_XSHAPE=ON -DSDL_WAYLAND=OFF -DSDL_KMSDRM=OFF \
    -DSDL_PULSEAUDIO=ON -DSDL_ALSA=ON -DSDL_PIPEWIRE=OFF -DSDL_JACK=OFF -DSDL_SNDIO=OFF \
    -DSDL_DBUS=OFF -DSDL_IBUS=OFF -DSDL_LIBUDEV=OFF -DSDL_HIDAPI_LIBUSB=OFF || return 1
  # SDL quietly drops a backend whose headers are missing; these must be in.
  local config
  config=$(find "$src/_build" -name SDL_build_config.h | head -n 1)
  [[ -n "$config" ]] || return 1
  local define
  for define in SDL_VIDEO_DRIVER_X11 SDL_VIDEO_DRIVER_X11_XFIXES SDL_VIDEO_DRIVER_X11_XRANDR \
    SDL_VIDEO_DRIVER_X11_XINPUT2 SDL_AUDIO_DRIVER_PULSEAUDIO SDL_AUDIO_DRIVER_ALSA; do
    if ! grep -qE "^#define $define( |$)" "$config"; then
      echo "libsdl3: $define is off (missing headers?)"
      return 1
    fi
  done
  cmake --build "$src/_build" -j "$jobs" || return 1
  cmake --install "$src/_build" || return 1
}

build_libnice() {
  local src=$1 prefix=$2
  # Virtual, tunnel and VPN links never carry a useful host candidate; the
  # library's own address list (used when the agent is given none) skips them.
  local ignored=docker,veth,virbr,vnet,utun,tun,tap,wg,Wintun,WireGuard,Tailscale,tailscale,ZeroTier,zerotier
  meson setup "$src/_build" "$src" --prefix="$prefix" --libdir=lib --buildtype=release \
    -Ddefault_library=static -Db_staticpic=true -Dcrypto-library=openssl -Dgupnp=enabled \
    -Dignored-network-interface-prefix="$ignored" \
    -Dintrospection=disabled -Dgtk_doc=disabled -Dgstreamer=disabled -Dtests=disabled \
    -Dexamples=disabled || return 1
  ninja -C "$src/_build" -j "$jobs" || return 1
  meson install -C "$src/_build" || return 1
  # The about page quotes the package's copyright notice.
  install -D -m 644 "$src/debian/copyright" "$prefix/share/doc/libnice/copyright" || return 1
}

build_libsrtp2() {
  local src=$1 prefix=$2
  meson setup "$src/_build" "$src" --prefix="$prefix" --libdir=lib --buildtype=release \
    -Ddefault_library=static -Db_staticpic=true -Dcrypto-library=openssl -Dcrypto-library-kdf=disabled \
    -Dtests=disabled -Dpcap-tests=disabled -Ddoc=disabled || return 1
  ninja -C "$src/_build" -j "$jobs" || return 1
  meson install -C "$src/_build" || return 1
  install -D -m 644 "$src/debian/copyright" "$prefix/share/doc/libsrtp2/copyright" || return 1
}

apply_patches() {
  local name=$1 src=$2 patch
  while read -r patch; do
    [[ -z "$patch" ]] && continue
    echo "applying $patch"
    patch -d "$src" -p1 --forward --batch <"$root/$patch" || return 1
  done < <(patches_of "$name")
}

# Fetches, unpacks, patches and builds one package; stops set-up with one
# line naming the package when any step fails.
build_one() {
  local name=$1 release=$2 expected=$3
  local log="$cache/logs/$name.log"
  mkdir -p "$cache/logs"
  : >"$log"
  refresh_sources "$release" >>"$log" 2>&1 ||
    fail "downloading $name: cannot read Debian $release's source index (log: $log)"

  local dsc version
  # shellcheck disable=SC2046
  dsc=$(apt-get $(apt_options "$release") source --print-uris "$name" 2>>"$log" |
    awk '{print $2}' | grep '\.dsc$' | head -n 1) || true
  [[ -n "$dsc" ]] || fail "downloading $name: Debian $release serves no source package of that name (log: $log)"
  version=${dsc%.dsc}
  version=${version#"${name}_"}
  local upstream=${version#*:}
  upstream=${upstream%-*}
  if [[ "$upstream" != "$expected" && "$upstream" != "$expected"[+~]* ]]; then
    fail "$name: Debian $release serves $version, this build expects $expected"
  fi

  local key
  key=$(key_of "$name")
  local final="$cache/$name-${version//:/_}-$key"
  local work
  work=$(mktemp -d "$cache/work/$name.XXXXXX")
  echo "setup: building $name $version from Debian's sources (first time only; log: $log)"
  local started=$SECONDS
  # shellcheck disable=SC2046
  (cd "$work" && apt-get $(apt_options "$release") source --download-only "$name=$version") >>"$log" 2>&1 ||
    { rm -rf "$work"; fail "downloading $name $version failed (log: $log)"; }
  {
    (cd "$work" && dpkg-source -x "$dsc" src) &&
      apply_patches "$name" "$work/src" &&
      "build_$name" "$work/src" "$work/install" &&
      printf 'package %s\nversion %s\nkey %s\npatches %s\n' "$name" "$version" "$key" \
        "$(patches_of "$name" | tr '\n' ' ')" >"$work/install/.build-info"
  } >>"$log" 2>&1 || { rm -rf "$work"; fail "building $name $version failed (log: $log)"; }
  rm -rf "$final"
  mv "$work/install" "$final"
  touch "$final/.complete"
  rm -rf "$work"
  echo "setup: built $name $version in $((SECONDS - started)) s"
}

if [[ "${1:-}" == --prefix ]]; then
  for entry in "${packages[@]}"; do
    read -r name release expected <<<"$entry"
    if [[ "$name" == "${2:-}" ]]; then
      cached_prefix "$name" "$expected" || exit 1
      exit 0
    fi
  done
  fail "build_deps.sh: unknown package ${2:-}"
fi

mkdir -p "$cache/work"
missing=()
for entry in "${packages[@]}"; do
  read -r name release expected <<<"$entry"
  cached_prefix "$name" "$expected" >/dev/null || missing+=("$entry")
done
((${#missing[@]} == 0)) && exit 0

# One builder at a time per cache; a second set-up waits, then finds the
# entries built.
exec 9>"$cache/.lock"
if ! flock -n 9; then
  echo "setup: waiting for another set-up that is building into $cache"
  flock 9
fi
for entry in "${missing[@]}"; do
  read -r name release expected <<<"$entry"
  cached_prefix "$name" "$expected" >/dev/null && continue
  build_one "$name" "$release" "$expected"
done
