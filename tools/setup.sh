#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the server need.
# Quick when everything is already present; safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache mold git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libcurl4-openssl-dev libsqlite3-dev libtomlplusplus-dev
  libpugixml-dev libicu-dev libre2-dev libfmt-dev libzip-dev
  libturbojpeg0-dev libpng-dev libwebp-dev libblkid-dev
  iso-codes
  ffmpeg libchromaprint-tools
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography curl jq sqlite3
  python3-websockets chromium chromium-driver python3-selenium
  stress-ng clang-format xfsprogs ntfs-3g
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
