#!/usr/bin/env bash
# The RPM packages of packaging/qel.spec, made with rpmbuild (Debian's rpm
# package) into the test's folder: on x86-64 built by qel.spec from a tar
# archive of the sources, as the platform's build tool builds them; for a
# cross build, the armv7l packages of this build folder (qel.spec's
# qel_prebuilt).  Checked as files: names and version (those of the Debian
# packages), the descriptions by the built-in key, contents, no run path,
# stripped, every needed library among the requirements, the development
# package's and the stand-ins' relations, nothing left wanting among the
# packages themselves.  Then installed with "rpm --root" into a scratch
# root, verified, and run there: in a private mount namespace the root's
# /usr and /opt lie over the machine's (which give what the platform would,
# the C and C++ run time and the other libraries), the build's out folder
# is hidden, and the installed kov-sim and qel-host (under E2E_EMULATOR for
# a cross build, e.g. "qemu-arm -L /") run two cycles of the installed
# library with the installed plug-in.  Then the packages are erased.
source "$(dirname "$0")/lib.sh" "$1"
source "$(dirname "$0")/installed_cycles.sh"

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: the namespace's overlays need root (the machine's files stay untouched)"
    exit 0
fi
command -v rpmbuild > /dev/null && command -v rpm2cpio > /dev/null ||
    fail "no rpmbuild or rpm2cpio (Debian package rpm; scripts/install-deps.sh installs it)"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$E2E_OUT/.." && pwd)
devkey=0
[ "$(openssl pkey -in "$E2E_DEVELOPMENT_KEY" -pubout)" != \
  "$(cat "$build/generated/ruleset-signing.pub.pem")" ] || devkey=1
case "$E2E_WORK/" in
    /usr/*|/opt/*|/etc/*) fail "the test's folder $E2E_WORK lies under an overlaid folder: set TMPDIR" ;;
esac

machine=$(readelf -h "$E2E_OUT/libqel.so.0" | sed -n 's/^ *Machine: *//p')
emulator=()
case "$machine" in
    *X86-64*) arch=x86_64 libdir=/usr/lib64 ;;
    ARM) arch=armv7l libdir=/usr/lib
         [ -n "${E2E_EMULATOR:-}" ] || fail "an armv7l build needs E2E_EMULATOR"
         read -r -a emulator <<< "$E2E_EMULATOR" ;;
    *) fail "no RPM architecture for the machine of libqel.so.0: $machine" ;;
esac
# The version of the Debian packages of this build, which the RPMs share.
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] || fail "no CPACK_PACKAGE_VERSION in $build/CPackConfig.cmake"
base_version=${version%~devkey}

# --- 1. The packages --------------------------------------------------------
top=$E2E_WORK/rpmbuild
rpmdb=$E2E_WORK/rpmdb   # never the machine's database (Debian's rpm: ~/.rpmdb)
mkdir -p "$top/SOURCES" "$E2E_WORK/tmp" "$rpmdb"
defines=(--define "_topdir $top" --define "_tmppath $E2E_WORK/tmp" --define "_dbpath $rpmdb")
if [ "$devkey" = 1 ]; then
    defines+=(--define "qel_allow_development_key 1")
else
    defines+=(--define "qel_pubkey $build/generated/ruleset-signing.pub.pem")
fi
if [ "$arch" = x86_64 ]; then
    # As the platform builds it: qel.spec's own build of the sources.
    tar -czf "$top/SOURCES/libqel-$base_version.tar.gz" -C "$source_dir" --exclude='./build-*' --exclude=./build \
        --exclude=./.git --transform "s,^\\.,libqel-$base_version," . ||
        fail "cannot archive the sources"
    defines+=(--define "_smp_build_ncpus 4")
else
    strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
    defines+=(--target "$arch" --define "qel_prebuilt $build" --define "__strip $strip")
fi
rpmbuild -bb --nodeps "${defines[@]}" "$source_dir/packaging/qel.spec" > "$E2E_WORK/rpmbuild.log" 2>&1 ||
    fail "rpmbuild failed: $(tail -n 40 "$E2E_WORK/rpmbuild.log")"
rpms=$top/RPMS/$arch
packages=(libqel qel-filescan qel-tools libqel-devel qel-platform-devel)
files=()
for p in "${packages[@]}"; do
    files+=("$rpms/$p-$version-0.$arch.rpm")
done
[ "$(cd "$rpms" && ls | sort)" = "$(for f in "${files[@]}"; do basename "$f"; done | sort)" ] ||
    fail "packages made: $(ls "$rpms")"
query() { rpm --dbpath "$rpmdb" -qp "$@" 2> /dev/null; }

note="DEVELOPMENT BUILD: the library trusts the development rule-set signing key"
for f in "${files[@]}"; do
    [ "$(query --qf '%{VERSION}-%{RELEASE} %{ARCH}' "$f")" = "$version-0 $arch" ] ||
        fail "$f: $(query --qf '%{VERSION}-%{RELEASE} %{ARCH}' "$f")"
    said=0
    ! grep -q -F "$note" <<< "$(query --qf '%{DESCRIPTION}' "$f")" || said=1
    [ "$said" = "$devkey" ] || fail "$f: development-key note $said, for a build with the development key: $devkey"
done

# Files and links of each package, folders apart; the data folders.
tools="/usr/bin/kov-sim /usr/bin/qel-host /usr/bin/qel-report /usr/bin/qel-ruleset"
declare -A expected=(
    [libqel]="$libdir/libqel.so.0 /opt/usr/apps/qel /usr/share/qel"
    [qel-filescan]="$libdir/libfilescan.so /usr/share/doc/qel-filescan/examples/scan.yar"
    [qel-tools]=$tools
    [libqel-devel]="/usr/include/qel.h $libdir/libqel.so /usr/share/doc/libqel-dev/examples/qel-example.c"
    [qel-platform-devel]="$libdir/libKovAgent_Init.so.0 $libdir/libKovClient.so.0 $libdir/libdlog.so.0"
)
# Each package's licence: Apache-2.0, and the sources' copyright file where
# the Debian package of the same files holds it, marked as the licence.
declare -A debian=([libqel]=libqel0 [qel-filescan]=qel-filescan [qel-tools]=qel-tools
                   [libqel-devel]=libqel-dev [qel-platform-devel]=qel-platform-dev)
for p in "${packages[@]}"; do
    f=$rpms/$p-$version-0.$arch.rpm
    [ "$(query --qf '%{LICENSE}' "$f")" = Apache-2.0 ] || fail "$p: licence $(query --qf '%{LICENSE}' "$f")"
    [ "$(query -L "$f")" = "/usr/share/doc/${debian[$p]}/copyright" ] ||
        fail "$p: licence files $(query -L "$f")"
    want=$(printf '%s\n' ${expected[$p]} "/usr/share/doc/${debian[$p]}/copyright" | sort)
    [ "$(query -l "$f" | sort)" = "$want" ] || fail "$p holds
$(query -l "$f")
instead of
$want"
done
[ "$(query --qf '[%{FILENAMES} %{FILEMODES:perms}\n]' "$rpms/libqel-$version-0.$arch.rpm" |
     grep -c -E '^/(opt/usr/apps|usr/share)/qel d')" -eq 2 ] || fail "libqel: the data folders are no folders"
query --qf '[%{FILENAMES} -> %{FILELINKTOS}\n]' "$rpms/libqel-devel-$version-0.$arch.rpm" |
    grep -q -x -F "$libdir/libqel.so -> libqel.so.0" || fail "libqel-devel: libqel.so is no link to libqel.so.0"

# Relations: the development files need exactly this library; the stand-ins
# provide qel-platform; the plug-in and the library name each other weakly,
# as in the Debian packages; no package needs the stand-ins by name.
relation() { query --qf "[%{$1}\n]" "$2" | grep -v '^rpmlib(' | sort; }
[ "$(relation REQUIRENEVRS "$rpms/libqel-devel-$version-0.$arch.rpm")" = "libqel = $version-0" ] ||
    fail "libqel-devel requires: $(relation REQUIRENEVRS "$rpms/libqel-devel-$version-0.$arch.rpm")"
grep -q -x qel-platform <<< "$(relation PROVIDES "$rpms/qel-platform-devel-$version-0.$arch.rpm")" ||
    fail "qel-platform-devel does not provide qel-platform"
[ "$(relation RECOMMENDS "$rpms/libqel-$version-0.$arch.rpm")" = qel-filescan ] &&
[ "$(relation ENHANCES "$rpms/qel-filescan-$version-0.$arch.rpm")" = libqel ] &&
[ "$(relation RECOMMENDS "$rpms/qel-tools-$version-0.$arch.rpm")" = libqel ] ||
    fail "weak relations of libqel, qel-filescan and qel-tools"
for f in "${files[@]}"; do
    ! grep -q '^qel-platform' <<< "$(relation REQUIRES "$f")" || fail "$f requires the stand-ins"
done
# The library's and the stand-ins' scriptlets update the loader's cache.
for p in libqel qel-platform-devel; do
    [ "$(query --qf '%{POSTINPROG} %{POSTUNPROG}' "$rpms/$p-$version-0.$arch.rpm")" = \
      "/sbin/ldconfig /sbin/ldconfig" ] || fail "$p: scriptlets $(query --scripts "$rpms/$p-$version-0.$arch.rpm")"
done

# Each ELF file: no run path, stripped, every needed library a requirement
# (rpm writes "()(64bit)" after the sonames of 64-bit files); in a package
# of this build folder, the very binary this build made.
extract=$E2E_WORK/extract
for p in "${packages[@]}"; do
    f=$rpms/$p-$version-0.$arch.rpm
    rm -rf "$extract" && mkdir -p "$extract"
    (cd "$extract" && rpm2cpio "$f" | cpio -idm --quiet) || fail "cannot unpack $f"
    requires=" $(relation REQUIRES "$f" | tr '\n' ' ') "
    while IFS= read -r file; do
        readelf -h "$file" > /dev/null 2>&1 || continue
        name=${file#$extract}
        dynamic=$(readelf -d "$file")
        ! grep -q -E '\((RPATH|RUNPATH)\)' <<< "$dynamic" || fail "$p: $name has a run path"
        ! grep -q -E ' \.(symtab|debug_[a-z]+) ' <<< "$(readelf -S -W "$file")" || fail "$p: $name is not stripped"
        if [ "$arch" != x86_64 ]; then
            id=$(readelf -n "$file" | sed -n 's/.*Build ID: //p')
            [ -n "$id" ] && [ "$id" = "$(readelf -n "$E2E_OUT/$(basename "$file")" | sed -n 's/.*Build ID: //p')" ] ||
                fail "$p: $name is not $E2E_OUT/$(basename "$file") of this build"
        fi
        for soname in $(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<< "$dynamic"); do
            case "$requires" in
                *" $soname "*|*" $soname()(64bit) "*) ;;
                *) fail "$p: $name needs $soname, not among the requirements:$requires" ;;
            esac
        done
    done < <(find "$extract" -type f)
done

# --- 2. Installed into a scratch root ----------------------------------------
root=$E2E_WORK/root
mkdir -p "$root"
install_rpm() { rpm --root "$root" --dbpath /var/lib/rpm "$@" 2> "$E2E_WORK/rpm.err"; }
install_rpm --initdb || fail "rpm --initdb: $(cat "$E2E_WORK/rpm.err")"
# What the scratch root lacks is what the platform gives (the C and C++ run
# time and the other libraries, /sbin/ldconfig); none of it is one of these
# packages' own names or libraries.
install_rpm -i --test --ignorearch "${files[@]}" || true
grep -E '^\s.* is needed by ' "$E2E_WORK/rpm.err" > "$E2E_WORK/wanting" || true
! grep -E '^\s*(qel-|libqel|libdlog\.so|libKovClient\.so|libKovAgent_Init\.so|libfilescan\.so)' \
    "$E2E_WORK/wanting" || fail "a package wants what another of them should give: $(cat "$E2E_WORK/wanting")"
# The scriptlets (ldconfig) are not run: the root has no /sbin/ldconfig.
install_rpm -i --nodeps --noscripts --ignorearch "${files[@]}" ||
    fail "rpm -i: $(cat "$E2E_WORK/rpm.err")"
[ "$(install_rpm -qa --qf '%{NAME}\n' | sort)" = "$(printf '%s\n' "${packages[@]}" | sort)" ] ||
    fail "installed: $(install_rpm -qa)"
install_rpm -V --nodeps -a || fail "rpm -V: $(cat "$E2E_WORK/rpm.err")"
[ -f "$root$libdir/libqel.so.0" ] && [ -d "$root/opt/usr/apps/qel" ] || fail "nothing installed in $root"

# --- 3. A cycle of the installed host there ---------------------------------
[ "$devkey" = 1 ] || { echo "ok (installed; no cycle: its rule set is signed with the development key)"; exit 0; }
interval=1500
[ ${#emulator[@]} -eq 0 ] || interval=8000   # each cycle ends before the next check
installed_before=$(ls -d /usr/lib*/libqel.so.0 /usr/bin/qel-host /opt/usr/apps/qel 2>/dev/null || true)

unshare -m --propagation private bash -s -- "$(cd "$(dirname "$0")" && pwd)/installed_cycles.sh" \
    "$E2E_WORK" "$E2E_OUT" "$root" "$libdir" "$E2E_DEVELOPMENT_KEY" "$interval" "${emulator[*]}" \
    > "$E2E_WORK/namespace.log" 2>&1 <<'INNER' ||
set -euo pipefail
fail() { echo "$*"; exit 1; }
source "$1"
work=$2 out=$3 root=$4 libdir=$5 key=$6 interval=$7
read -r -a emu <<< "$8"
trap 'echo "failed: $BASH_COMMAND"' ERR
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
for dir in /usr /opt /etc; do
    layer=$work/layer$(echo "$dir" | tr / _)
    mkdir -p "$layer/upper" "$layer/work"
    lower=$dir
    [ ! -d "$root$dir" ] || lower=$root$dir:$dir
    mount -t overlay overlay -o "lowerdir=$lower,upperdir=$layer/upper,workdir=$layer/work" "$dir"
done
mount -t tmpfs tmpfs "$out"
if [ "$libdir" = /usr/lib64 ]; then
    # The platform's loader searches /usr/lib64; Debian's x86-64 loader
    # does not, so it is named to it here, and the packages' ldconfig
    # scriptlet is run.
    echo /usr/lib64 > /etc/ld.so.conf.d/zz-lib64.conf
fi
ldconfig
installed_cycles_run "$work" "$key" "$interval" "${emu[@]}"
# The loader's cache of the build machine (x86-64 only) names the installed library.
if [ ${#emu[@]} -eq 0 ]; then
    grep -q -x -F "$libdir/libqel.so.0" <<< "$(ldconfig -p | sed -n 's/^\s*libqel\.so\.0 (.*) => //p')" ||
        fail "libqel.so.0 is not the installed one: $(ldconfig -p | grep libqel)"
fi
INNER
    fail "the cycle in the scratch root failed: $(cat "$E2E_WORK/namespace.log")"

installed_cycles_check "$E2E_WORK"
[ -f "$E2E_WORK/layer_opt/upper/usr/apps/qel/.qeldfl6020" ] ||
    fail "the rule set was not stored in the installed data folder"
[ "$(ls -d /usr/lib*/libqel.so.0 /usr/bin/qel-host /opt/usr/apps/qel 2>/dev/null || true)" = \
    "$installed_before" ] || fail "files of the packages appeared on the machine"

# --- 4. Erased --------------------------------------------------------------
install_rpm -e --noscripts "${packages[@]}" || fail "rpm -e: $(cat "$E2E_WORK/rpm.err")"
[ -z "$(install_rpm -qa)" ] || fail "left installed: $(install_rpm -qa)"
for file in "$libdir/libqel.so.0" "$libdir/libqel.so" /usr/include/qel.h /usr/bin/qel-host; do
    [ ! -e "$root$file" ] || fail "$file left after rpm -e"
done
for f in "${files[@]}"; do
    printf '%s %s bytes\n' "$(basename "$f")" "$(stat -c %s "$f")"
done
echo ok
