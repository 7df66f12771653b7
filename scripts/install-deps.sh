#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libgl-dev
  nlohmann-json3-dev libexpected-dev libfmt-dev libcurl4-openssl-dev ca-certificates
  libavformat-dev libavcodec-dev libavutil-dev libvulkan-dev mesa-vulkan-drivers
  libbrotli-dev brotli sox libsox-fmt-mp3
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool x11-utils openbox xdg-utils openssl python3 curl nodejs
)

missing=()
command -v npm >/dev/null 2>&1 || packages+=(npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Another package manager may hold apt's locks, unattended upgrades on a freshly booted machine
# for one: wait for it, up to ten minutes, rather than fail. apt waits for dpkg's lock itself
# (DPkg::Lock::Timeout) but update does not wait for its lists lock, so a refused lock is also
# tried again here. The first refusal is asked for at once, to say what is waited for.
lock_wait=600
apt_get() {
  local err rc timeout=0 start=$SECONDS
  err=$(mktemp)
  while :; do
    rc=0
    "${apt_cmd[@]}" -o DPkg::Lock::Timeout="$timeout" "$@" 2>"$err" || rc=$?
    if [ "$rc" -eq 0 ] || ! grep -q 'Could not get lock' "$err" || [ $((SECONDS - start)) -ge "$lock_wait" ]; then
      cat "$err" >&2
      rm -f "$err"
      return "$rc"
    fi
    if [ "$timeout" -eq 0 ]; then
      local lock holder
      lock=$(grep -o -m1 'Could not get lock [^ ]*' "$err" | sed 's/^Could not get lock //; s/\.$//')
      holder=$(grep -o -m1 'held by process .*' "$err" || true)
      echo "install-deps: apt-get $1 waits (up to $((lock_wait / 60)) minutes) for the lock $lock${holder:+, $holder}"
    else
      sleep 2
    fi
    timeout=$((lock_wait - (SECONDS - start)))
  done
}

if [ ${#missing[@]} -gt 0 ]; then
  # apt_get reads apt's messages: untranslated, in the C locale. sudo may reset the environment,
  # but passes a variable given on its command line.
  apt_cmd=(env LC_ALL=C apt-get)
  [ "$(id -u)" -ne 0 ] && apt_cmd=(sudo LC_ALL=C apt-get)
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's tooling runs on the Node.js that web/package.json names (engines.node: ">=VERSION").
node_have=$(node --version 2>/dev/null | sed 's/^v//' || true)
node_min=$(sed -n 's/.*"node": *">=\([0-9.]*\)".*/\1/p' web/package.json)
if [ -z "$node_have" ] || ! printf '%s\n' "$node_min" "$node_have" | sort -V -C; then
  echo "install-deps: the page needs Node.js $node_min or newer, and node on PATH is" \
       "${node_have:-missing} ($(command -v node || echo none)): put a newer one first on PATH" \
       "(Debian 12's nodejs package, /usr/bin/node, is new enough)." >&2
  exit 1
fi

# The page's packages, exactly as the lock file pins them. npm ci writes
# node_modules/.package-lock.json; they are stale only when the lock file is strictly newer than
# it (-nt is false on a tie), the rule of native/page.cmake too.
if [ -f web/package-lock.json ] && [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
  (cd web && npm ci --no-audit --no-fund)
fi
