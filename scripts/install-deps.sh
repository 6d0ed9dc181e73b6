#!/usr/bin/env bash
# Installs what building, running and testing the engine need on a Debian machine.
# Idempotent: only missing packages are installed.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake pkg-config
  libboost-dev nlohmann-json3-dev libsqlite3-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  curl python3 python3-pytest
  fonts-font-awesome
  chromium
  xvfb python3-xlib desktop-file-utils
  wrk nginx-light
  g++-mingw-w64-x86-64-posix wine64
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere than Debian (with npm inside): ask for the commands.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Browser test driver and accessibility checker, pinned by the lock file: installed again
# whenever one of them is missing (a clone made before one was added has the others).
if [ -f tests/e2e/package.json ]; then
  for pkg in playwright-core axe-core; do
    if [ ! -d "tests/e2e/node_modules/$pkg" ]; then
      npm ci --prefix tests/e2e --no-audit --no-fund >/dev/null
      break
    fi
  done
fi
