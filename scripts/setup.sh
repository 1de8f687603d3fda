#!/usr/bin/env bash
# Installs what building and testing need on Debian 12 (run as root), and any further
# packages named as arguments.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
    build-essential cmake ninja-build pkg-config g++ clang libclang-rt-14-dev
    clang-format cppcheck valgrind ccache
    libcurl4-openssl-dev libssl-dev openssl ca-certificates
    nginx
    libgtest-dev libgmock-dev libbenchmark-dev
    libboost-dev libsqlite3-dev sqlite3 postgresql libpq-dev libsodium-dev prometheus
    chromium
    tmux expect python3 tinyproxy
    lintian mmdebstrap dpkg-dev curl
    "$@"
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
