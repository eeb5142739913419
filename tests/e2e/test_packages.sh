#!/usr/bin/env bash
# The Debian packages of this build, made by cpack from the build tree into
# the test's folder, checked as files (names, version and description by the
# built-in key, contents, no run path, stripped, the build's own binaries,
# Depends covering every needed library, the stand-ins' shlibs), then
# installed with a plain "dpkg -i" in a private mount namespace whose /usr,
# /etc, /var and /opt are overlays with their upper layers in the test's
# folder, so the machine's own files and dpkg database stay as they are.
# There, with the build's out folder hidden and no LD_LIBRARY_PATH, the
# installed kov-sim serves a signed rule set and the installed qel-host runs
# two cycles of the installed libqel.so.0: the rule set is stored in
# /opt/usr/apps/qel, the installed plug-in finds the marker of the example
# rules (put in /usr/share/qel/scan.yar, as an integrator does), and the
# reports reach kov-sim; a host built against the installed header and
# link runs, and the installed example compiles.  Then the packages are
# purged.
# A cross build's packages are installed the same way (dpkg's foreign
# architecture) and run under E2E_EMULATOR, e.g. "qemu-arm -L /".
source "$(dirname "$0")/lib.sh" "$1"
source "$(dirname "$0")/installed_cycles.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: dpkg -i needs root (the namespace keeps the machine's files untouched)"
    exit 0
fi
# Whether this build trusts the development key, as require_development_key tells.
devkey=0
[ "$(openssl pkey -in "$E2E_DEVELOPMENT_KEY" -pubout)" != \
  "$(cat "$E2E_OUT/../generated/ruleset-signing.pub.pem")" ] || devkey=1

build=$(cd "$E2E_OUT/.." && pwd)
[ -f "$build/CPackConfig.cmake" ] || fail "no CPackConfig.cmake in $build"
case "$E2E_WORK/" in
    /usr/*|/etc/*|/var/*|/opt/*) fail "the test's folder $E2E_WORK lies under an overlaid folder: set TMPDIR" ;;
esac

# The architecture of this build, from its library.
machine=$(readelf -h "$E2E_OUT/libqel.so.0" | sed -n 's/^ *Machine: *//p')
case "$machine" in
    *X86-64*) arch=amd64 ;;
    ARM) arch=armhf ;;
    AArch64) arch=arm64 ;;
    *) fail "unknown machine of libqel.so.0: $machine" ;;
esac
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
emulator=()
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    grep -qx "$arch" <<< "$(dpkg --print-foreign-architectures)" ||
        fail "dpkg does not know the architecture $arch (dpkg --add-architecture $arch)"
    [ -n "${E2E_EMULATOR:-}" ] || fail "a $arch build needs E2E_EMULATOR"
    read -r -a emulator <<< "$E2E_EMULATOR"
fi

# --- 1. The packages --------------------------------------------------------
pkgdir=$E2E_WORK/packages
cpack --config "$build/CPackConfig.cmake" -B "$pkgdir" > "$E2E_WORK/cpack.log" 2>&1 ||
    fail "cpack failed: $(cat "$E2E_WORK/cpack.log")"
packages=(libqel0 qel-filescan qel-tools libqel-dev qel-platform-dev)
version=$(dpkg-deb -f "$pkgdir/libqel0_"*"_$arch.deb" Version) || fail "no libqel0 package"
debs=()
for p in "${packages[@]}"; do
    debs+=("$pkgdir/${p}_${version}_${arch}.deb")
done
[ "$(cd "$pkgdir" && ls *.deb | sort)" = "$(for d in "${debs[@]}"; do basename "$d"; done | sort)" ] ||
    fail "packages made: $(cd "$pkgdir" && ls *.deb)"

# Built with the development key, every package says so; with another key, none.
note="DEVELOPMENT BUILD: the library trusts the development rule-set signing key"
for deb in "${debs[@]}"; do
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb: another version"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: not $arch"
    said=0
    ! grep -q -F "$note" <<< "$(dpkg-deb -f "$deb" Description)" || said=1
    case "$devkey $said $version" in
        "1 1 "*~devkey|"0 0 "*) ;;
        *) fail "$deb: version $version, warning $said, for a build with the development key: $devkey" ;;
    esac
    [ "$devkey" = 1 ] || case "$version" in *devkey*) fail "$deb: version $version" ;; esac
done

# Files and links of each package (folders apart), and the data folders.
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sort; }
lib=./usr/lib/$triplet
tools="./usr/bin/kov-sim ./usr/bin/qel-host ./usr/bin/qel-ruleset"
[ ! -e "$E2E_OUT/qel-report" ] || tools+=" ./usr/bin/qel-report"
declare -A expected=(
    [libqel0]="$lib/libqel.so.0"
    [qel-filescan]="$lib/libfilescan.so ./usr/share/doc/qel-filescan/examples/scan.yar"
    [qel-tools]=$tools
    [libqel-dev]="./usr/include/qel.h $lib/libqel.so ./usr/share/doc/libqel-dev/examples/qel-example.c"
    [qel-platform-dev]="$lib/libKovAgent_Init.so.0 $lib/libKovClient.so.0 $lib/libdlog.so.0"
)
# Each package's machine-readable copyright file: the sources' own, naming
# the Apache License 2.0 for every file.
copyright=$(dirname "$0")/../../packaging/debian/copyright
grep -q -x 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright" &&
    [ "$(sed -n '/^Files: \*$/,/^$/s/^License: //p' "$copyright")" = Apache-2.0 ] ||
    fail "$copyright is no machine-readable copyright file naming Apache-2.0 for every file"
for p in "${packages[@]}"; do
    deb=$pkgdir/${p}_${version}_${arch}.deb
    dpkg-deb --fsys-tarfile "$deb" | tar -x -O "./usr/share/doc/$p/copyright" | cmp -s - "$copyright" ||
        fail "$p: its copyright file is not packaging/debian/copyright"
    want=$(printf '%s\n' ${expected[$p]} ./usr/share/doc/$p/copyright | sort)
    [ "$(contents "$deb")" = "$want" ] || fail "$p holds
$(contents "$deb")
instead of
$want"
done
for folder in ./opt/usr/apps/qel/ ./usr/share/qel/; do
    dpkg-deb -c "$pkgdir/libqel0_${version}_${arch}.deb" | awk '$1 ~ /^d/ { print $6 }' > "$E2E_WORK/folders"
    grep -qx "$folder" "$E2E_WORK/folders" ||
        fail "libqel0 does not hold the folder $folder"
done

# A library of this architecture by soname: the Debian package that owns it.
owner_of() {
    local dir path
    for dir in /lib/$triplet /usr/lib/$triplet /lib /usr/lib; do
        path=$dir/$1
        [ -e "$path" ] || continue
        dpkg -S "$path" 2>/dev/null | sed -n '1s/^\([^:,]*\).*/\1/p' && return 0
        dpkg -S "$(realpath "$path")" 2>/dev/null | sed -n '1s/^\([^:,]*\).*/\1/p' && return 0
    done
    return 1
}
standins=" libdlog.so.0 libKovClient.so.0 libKovAgent_Init.so.0 "
extract=$E2E_WORK/extract
for p in "${packages[@]}"; do
    deb=$pkgdir/${p}_${version}_${arch}.deb
    rm -rf "$extract" && mkdir -p "$extract" && dpkg-deb -x "$deb" "$extract"
    depends=" $(dpkg-deb -f "$deb" Depends | sed 's/([^)]*)//g; s/,/ /g' | tr -s ' ') "
    case "$depends" in *" qel-platform-dev "*) fail "$p depends on the stand-ins: $depends" ;; esac
    while IFS= read -r file; do
        readelf -h "$file" > /dev/null 2>&1 || continue
        name=${file#$extract}
        dynamic=$(readelf -d "$file")
        ! grep -q -E '\((RPATH|RUNPATH)\)' <<< "$dynamic" || fail "$p: $name has a run path"
        sections=$(readelf -S -W "$file")
        ! grep -q -E ' \.(symtab|debug_[a-z]+) ' <<< "$sections" || fail "$p: $name is not stripped"
        # The very binary this build made (stripping keeps the build ID).
        id=$(readelf -n "$file" | sed -n 's/.*Build ID: //p')
        [ -n "$id" ] && [ "$id" = "$(readelf -n "$E2E_OUT/$(basename "$file")" | sed -n 's/.*Build ID: //p')" ] ||
            fail "$p: $name is not $E2E_OUT/$(basename "$file") of this build"
        # The install rules leave the build tree's run path as it is: none, or
        # exactly the out folder (no empty entry, which would be the current folder).
        built=$(readelf -d "$E2E_OUT/$(basename "$file")" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p')
        [ -z "$built" ] || [ "$built" = "$E2E_OUT" ] ||
            fail "$E2E_OUT/$(basename "$file") has the run path \"$built\", not $E2E_OUT"
        for soname in $(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<< "$dynamic"); do
            case "$standins" in
                *" $soname "*) need=qel-platform ;;
                *) need=$(owner_of "$soname") || fail "$p: no Debian package owns $soname of $name" ;;
            esac
            [ "$p" = qel-platform-dev ] && [ "$need" = qel-platform ] && continue
            case "$depends" in
                *" $need "*) ;;
                *) fail "$p: $name needs $soname of $need, not in Depends:$depends" ;;
            esac
        done
    done < <(find "$extract" -type f)
done
[ "$(dpkg-deb -f "$pkgdir/libqel-dev_${version}_${arch}.deb" Depends)" = "libqel0 (= $version)" ] ||
    fail "libqel-dev depends on: $(dpkg-deb -f "$pkgdir/libqel-dev_${version}_${arch}.deb" Depends)"
dev=$pkgdir/libqel-dev_${version}_${arch}.deb
dpkg-deb --fsys-tarfile "$dev" | tar -xO ./usr/include/qel.h > "$E2E_WORK/qel.h" &&
    cmp -s "$E2E_WORK/qel.h" "$(dirname "$0")/../../Inc/qel.h" ||
    fail "libqel-dev: qel.h is not Inc/qel.h"
grep -q -E " $lib/libqel\.so -> libqel\.so\.0\$" <<< "$(dpkg-deb -c "$dev")" ||
    fail "libqel-dev: libqel.so is no link to libqel.so.0"
[ "$(dpkg-deb -f "$pkgdir/qel-platform-dev_${version}_${arch}.deb" Provides)" = qel-platform ] ||
    fail "qel-platform-dev does not provide qel-platform"
dpkg-deb --ctrl-tarfile "$pkgdir/qel-platform-dev_${version}_${arch}.deb" | tar -xO ./shlibs > "$E2E_WORK/shlibs" ||
    fail "qel-platform-dev has no shlibs file"
[ "$(sort "$E2E_WORK/shlibs")" = "$(printf '%s\n' 'libKovAgent_Init 0 qel-platform' \
    'libKovClient 0 qel-platform' 'libdlog 0 qel-platform' | sort)" ] ||
    fail "shlibs of qel-platform-dev: $(cat "$E2E_WORK/shlibs")"

# --- 2. Installed with dpkg, one cycle after another -----------------------
if [ "$devkey" != 1 ]; then
    echo "ok (the packages; not installed: the rule set of the cycle is signed with the development key)"
    exit 0
fi
interval=1500
[ ${#emulator[@]} -eq 0 ] || interval=8000   # each cycle ends before the next check

dpkg_status_before=$(sha256sum /var/lib/dpkg/status)
installed_before=$(ls -d /usr/lib/"$triplet"/libqel.so.0 /usr/bin/qel-host /opt/usr/apps/qel 2>/dev/null || true)

unshare -m --propagation private bash -s -- "$(cd "$(dirname "$0")" && pwd)/installed_cycles.sh" \
    "$E2E_WORK" "$E2E_OUT" "$triplet" "$E2E_DEVELOPMENT_KEY" "$interval" "${emulator[*]}" "${debs[@]}" \
    > "$E2E_WORK/namespace.log" 2>&1 <<'INNER' ||
set -euo pipefail
fail() { echo "$*"; exit 1; }
source "$1"
work=$2 out=$3 triplet=$4 key=$5 interval=$6
read -r -a emu <<< "$7"
shift 7
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
for dir in /usr /etc /var /opt; do
    layer=$work/root$(echo "$dir" | tr / _)
    mkdir -p "$layer/upper" "$layer/work"
    mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir"
done
# Nothing of the build tree can be loaded.
mount -t tmpfs tmpfs "$out"
echo "--- dpkg -i"
dpkg -i "$@"
for p in libqel0 qel-filescan qel-tools libqel-dev qel-platform-dev; do
    [ "$(dpkg-query -W -f='${Status}' "$p")" = "install ok installed" ] || fail "$p not installed"
done
if [ ${#emu[@]} -eq 0 ]; then
    # postinst ran ldconfig.
    grep -q -E "^\s+libqel\.so\.0 \(.*\) => (/usr)?/lib/$triplet/libqel\.so\.0$" <<< "$(ldconfig -p)" ||
        fail "libqel.so.0 not in the loader's cache"
    # A host that links: the installed header and link, and the installed
    # example built as its comment says.
    printf '#include <qel.h>\nint main(void) { qelInit(); qelShutdown(); return 0; }\n' > "$work/linked.c"
    # A sanitizer's run time must be loaded first: a host of a sanitized
    # library is built with the same sanitizer.
    sanitize=()
    case "$(readelf -d "/usr/lib/$triplet/libqel.so.0")" in
        *"[libasan."*) sanitize=(-fsanitize=address,undefined) ;;
        *"[libtsan."*) sanitize=(-fsanitize=thread) ;;
    esac
    cc "${sanitize[@]}" -Wall -Werror -o "$work/linked" "$work/linked.c" -lqel
    grep -q -F '(NEEDED)             Shared library: [libqel.so.0]' <<< "$(readelf -d "$work/linked")" ||
        fail "the linked host does not need libqel.so.0"
    installed_env DLOG_FILE="$work/linked-dlog.txt" "$work/linked"
    grep -q 'QEL init completed' "$work/linked-dlog.txt" || fail "the linked host did not run qelInit"
    cc -Wall -Werror -o "$work/qel-example" /usr/share/doc/libqel-dev/examples/qel-example.c -ldl
fi

installed_cycles_run "$work" "$key" "$interval" "${emu[@]}"
echo "--- dpkg --purge"
dpkg --purge libqel0 qel-filescan qel-tools libqel-dev qel-platform-dev
for file in /usr/lib/$triplet/libqel.so.0 /usr/lib/$triplet/libfilescan.so /usr/bin/qel-host \
            /usr/include/qel.h /usr/lib/$triplet/libqel.so \
            /usr/lib/$triplet/libdlog.so.0; do
    [ ! -e "$file" ] || fail "$file left after purge"
done
INNER
    fail "install and cycle in the namespace failed: $(cat "$E2E_WORK/namespace.log")"

[ "$(sha256sum /var/lib/dpkg/status)" = "$dpkg_status_before" ] || fail "the machine's dpkg database changed"
[ "$(ls -d /usr/lib/"$triplet"/libqel.so.0 /usr/bin/qel-host /opt/usr/apps/qel 2>/dev/null || true)" = \
    "$installed_before" ] || fail "files of the packages appeared on the machine"

installed_cycles_check "$E2E_WORK"
echo ok
