#!/usr/bin/env bash
# Installs the Debian packages listed in packages.txt that are missing, builds
# the libraries taken from Debian's source packages into the dependency cache
# (build_deps.sh), and installs the UI runtime's npm packages. Safe to run
# again: does nothing when everything is present.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done < "$here/packages.txt"
# Node and npm come with some machines (a newer build than Debian's); take
# Debian's only where there is none.
if ! command -v node >/dev/null 2>&1 || [[ ! -f /usr/include/node/node_api.h ]]; then
  missing+=(nodejs libnode-dev)
fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if ((${#missing[@]} > 0)); then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -q
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
  # coturn's package starts a system service; tests start their own servers.
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet coturn 2>/dev/null; then
    $sudo systemctl stop coturn || true
  fi
fi

# SDL3, libnice (with our patches) and libsrtp2, built once per machine.
"$here/build_deps.sh"

# The UI toolkit's Node runtime and the icon font, pinned by the lockfile.
# Installed again only when node_modules is missing or older than the lockfile.
ui_runtime="$here/../apps/desktop/ui/runtime"
if [[ ! -d "$ui_runtime/node_modules" || "$ui_runtime/package-lock.json" -nt "$ui_runtime/node_modules" ]]; then
  echo "setup: installing the UI runtime (npm install from the lockfile)"
  # Not "npm ci": the toolkit's wrapper lists binary packages for other
  # platforms that the registry does not serve, which "npm ci" refuses.
  (cd "$ui_runtime" && npm install --no-audit --no-fund --no-save)
  touch "$ui_runtime/node_modules"
fi

# The independent HPKE implementation the trust tests cross-check against.
hpke_node="$here/../apps/desktop/src/trust/testing/hpke_node"
if [[ ! -d "$hpke_node/node_modules" || "$hpke_node/package-lock.json" -nt "$hpke_node/node_modules" ]]; then
  echo "setup: installing the HPKE cross-check package (npm install from the lockfile)"
  (cd "$hpke_node" && npm ci --no-audit --no-fund)
  touch "$hpke_node/node_modules"
fi

# playwright-core, which drives the system Chromium in the rtc layer's browser checks.
rtc_browser="$here/../deps/compat/datachannel/testing/browser"
if [[ ! -d "$rtc_browser/node_modules" || "$rtc_browser/package-lock.json" -nt "$rtc_browser/node_modules" ]]; then
  echo "setup: installing the rtc browser checks (npm ci from the lockfile)"
  (cd "$rtc_browser" && npm ci --no-audit --no-fund)
  touch "$rtc_browser/node_modules"
fi
