#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests and the 32-bit ARM
# cross build need. Safe to run again: it installs only what is missing.
set -euo pipefail

native=(build-essential cmake pkg-config ninja-build
        libboost-system-dev libboost-thread-dev libboost-filesystem-dev
        libjsoncpp-dev libssl-dev libsqlite3-dev sqlite3 openssl
        libgtest-dev libgmock-dev libbenchmark-dev
        libyara-dev yara
        clang libclang-rt-14-dev
        binutils util-linux mount python3
        file dpkg-dev    # cpack's Debian packages: file, dpkg-shlibdeps
        rpm)             # the RPM packages: rpmbuild, rpm --root
cross=(crossbuild-essential-armhf qemu-user
       libboost-system-dev:armhf libboost-thread-dev:armhf libboost-filesystem-dev:armhf
       libjsoncpp-dev:armhf libssl-dev:armhf libsqlite3-dev:armhf
       libgtest-dev:armhf libgmock-dev:armhf
       libyara-dev:armhf)

want=("${native[@]}")
if [ "${1:-}" != "--native-only" ]; then
    if ! dpkg --print-foreign-architectures | grep -qx armhf; then
        dpkg --add-architecture armhf
    fi
    want+=("${cross[@]}")
fi

missing=()
for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
