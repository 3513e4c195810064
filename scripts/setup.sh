#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine needs to build, run and test Tavolenda.
# Idempotent: quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang-format clang-tidy python3-yaml
  libgumbo-dev libcurl4-openssl-dev libboost-dev libcpp-httplib-dev nlohmann-json3-dev
  libre2-dev libssl-dev openssl libfmt-dev libsqlite3-dev libcctz-dev tzdata
  libarchive-dev libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver libnotify-dev libsecret-1-dev libdw-dev zlib1g-dev
  xvfb xauth x11-utils xcompmgr dbus-x11 dbus-daemon dunst gnome-keyring chromium nodejs npm
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# node and npm may come from elsewhere on a developer machine; only ask apt when absent.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Front-end packages from the committed lock file.
if [[ -f frontend/package-lock.json ]]; then
  stamp=frontend/node_modules/.tavolenda-lock-stamp
  if [[ ! -f "$stamp" ]] || ! cmp -s frontend/package-lock.json "$stamp"; then
    echo "setup: installing npm packages (npm ci)"
    (cd frontend && npm ci --no-audit --no-fund --loglevel=error)
    cp frontend/package-lock.json "$stamp"
  fi
fi
# Page-script browser test packages (playwright-core), from their committed lock file.
if [[ -f src/pagescripts/browsertest/package-lock.json ]]; then
  stamp=src/pagescripts/browsertest/node_modules/.tavolenda-lock-stamp
  if [[ ! -f "$stamp" ]] || ! cmp -s src/pagescripts/browsertest/package-lock.json "$stamp"; then
    echo "setup: installing npm packages for the page-script browser tests (npm ci)"
    (cd src/pagescripts/browsertest && npm ci --no-audit --no-fund --loglevel=error)
    cp src/pagescripts/browsertest/package-lock.json "$stamp"
  fi
fi
echo "setup: ready"
