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
        libfuse3-dev fuse3   # the hostile FUSE file system of the end-to-end tests
        file dpkg-dev        # cpack's Debian packages: file, dpkg-shlibdeps
        rpm)                 # the RPM packages: rpmbuild, rpm --root
# qemu-system-arm and cpio: the armvm flavour boots Debian's armhf kernel
# with an initramfs (scripts/vm/armvm.sh downloads the kernel and the root's
# packages itself, with apt-get download).
cross=(crossbuild-essential-armhf qemu-user qemu-system-arm cpio
       libboost-system-dev:armhf libboost-thread-dev:armhf libboost-filesystem-dev:armhf
       libjsoncpp-dev:armhf libssl-dev:armhf libsqlite3-dev:armhf
       libgtest-dev:armhf libgmock-dev:armhf
       libyara-dev:armhf
       libfuse3-dev:armhf)   # the hostile FUSE file system on the ARM kernel

want=("${native[@]}")
if [ "${1:-}" != "--native-only" ]; then
    if ! dpkg --print-foreign-architectures | grep -qx armhf; then
        # The armhf libraries must have the same versions as their amd64
        # twins, so apt may upgrade amd64 packages such as libc6 and libssl3.
        echo "install-deps: adding Debian's armhf architecture (apt may upgrade amd64 libraries" \
             "such as libc6 and libssl3 to the versions of their armhf twins)"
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
# One line of what is installed; apt's own output goes to a log, shown only
# when it fails.
echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
log=$(mktemp "${TMPDIR:-/tmp}/qel-install-deps.XXXXXX")
if ! { $sudo apt-get update -qq && \
       $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; } > "$log" 2>&1; then
    cat "$log" >&2
    echo "install-deps: apt-get failed (its output above)" >&2
    rm -f "$log"
    exit 1
fi
rm -f "$log"
echo "install-deps: done"
