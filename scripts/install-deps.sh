#!/usr/bin/env bash
# Installs everything the build, the tests and the stand-in cluster need on Debian 12.
# Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps.sh: run as root" >&2
    exit 1
fi
packages=(
    build-essential g++ clang-14 cmake make pkg-config git
    libboost1.81-dev
    libboost-filesystem1.81-dev libboost-system1.81-dev
    libboost-program-options1.81-dev libboost-serialization1.81-dev
    libboost-json1.81-dev libboost-regex1.81-dev libboost-thread1.81-dev
    libboost-chrono1.81-dev libboost-date-time1.81-dev
    libxml2-dev libarchive-dev zlib1g-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
    openssl util-linux procps iproute2 psmisc strace
    openssh-server openssh-client rsync zstd gzip tar
    postgresql-15 postgresql-client-15
    qemu-utils python3 acl
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
fi
