#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and `make run` need, only those missing,
# so a second run costs a few dpkg queries. `deps.sh fuzz` adds clang and its libFuzzer for `make fuzz`.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  libboost1.81-dev libboost-json1.81-dev libboost-context1.81-dev nlohmann-json3-dev libsqlite3-dev libsodium-dev libssl-dev
  libpq-dev postgresql libcli11-dev libjemalloc-dev
  libgtest-dev libgmock-dev
  libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  g++-mingw-w64-x86-64-posix wine64
  xvfb xauth xdotool x11-utils xclip imagemagick librsvg2-bin xdg-utils
  lintian systemd msitools wixl osslsigncode
  chromium fonts-noto-cjk
  curl procps openssl python3
)
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)
[ "${1:-}" = fuzz ] && packages+=(clang libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
