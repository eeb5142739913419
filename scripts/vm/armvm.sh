#!/usr/bin/env bash
# Runs the armhf build's tests on a 32-bit ARM kernel: a Debian armmp-lpae
# kernel under qemu-system-arm (-M virt -cpu cortex-a15 -m 1024 -smp 2)
# with an initramfs made of Debian armhf packages (downloaded with
# apt-get download, unpacked with dpkg-deb) and of the build: its out
# folder, the tests' scripts and the build's Debian packages.  Inside, the
# VM runs the unit tests and the end-to-end tests of the build's test list
# (scripts/vm/tests-from-ctest.py), installs the packages with dpkg -i and
# runs two cycles of the installed host (scripts/vm/guest-init.sh).
#
# Usage: scripts/vm/armvm.sh ARMHF_BUILD WORK_DIR
#   ARMHF_BUILD  a built armhf cross build (configured with QEL_HOST_TOOLS_DIR
#                so that its test list holds the end-to-end tests)
#   WORK_DIR     where the image, the console log and the results go
# Environment:
#   QEL_VM_CACHE        the downloaded packages and the unpacked kernel and
#                       root, kept between runs (default ~/.cache/qel-vm)
#   QEL_VM_UNIT_SAMPLE  N: run only every N-th unit test (default 1: all)
#   QEL_VM_BOOT_LIMIT   seconds until the VM must have booted (default 300)
#   QEL_VM_LIMIT        seconds the whole run may take (default 3000)
#   QEL_VM_QUIET_LIMIT  seconds without a line on the console (default 900)
#   QEL_VM_EXTRA        a folder holding run.sh: copied into the VM as
#                       /qel-vm/extra; after the tests the VM runs
#                       "bash /qel-vm/extra/run.sh" (one more result,
#                       vm.extra) and what it writes to its standard output
#                       comes back as WORK_DIR/extra.txt
#   QEL_VM_ONLY         a regular expression (grep -E): only the tests whose
#                       names match it run (the packages' install still does)
#   QEL_VM_TESTS        "none": neither the tests nor the packages' install
#                       run in the VM (only QEL_VM_EXTRA's script)
# Prints each test's result, the figures of the end-to-end tests, and as its
# last line "armvm: N passed, N failed, N skipped"; the exit status is 0
# only when every test passed.  A VM that does not boot, hangs or stops
# early fails with the console's last lines.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
work=$(mkdir -p "$2" && cd "$2" && pwd)
cache=${QEL_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qel-vm}
sample=${QEL_VM_UNIT_SAMPLE:-1}
extra=${QEL_VM_EXTRA:-}
run_tests=1
[ "${QEL_VM_TESTS:-}" != none ] || run_tests=0
if [ -n "$extra" ]; then
    extra=$(cd "$extra" && pwd)
    [ -f "$extra/run.sh" ] || { echo "armvm: no run.sh in $extra"; exit 1; }
fi
boot_limit=${QEL_VM_BOOT_LIMIT:-300}
limit=${QEL_VM_LIMIT:-3000}
quiet_limit=${QEL_VM_QUIET_LIMIT:-900}
mkdir -p "$cache/debs"
log() { echo "armvm: $*"; }

# What the VM's root is made of.  The test tools (bash, coreutils,
# util-linux, procps, findutils, sed, awk, sqlite3, openssl, python3,
# yara, readelf of binutils), dpkg and kmod, and the libraries the build's
# programs load.
root_packages=(base-files bash dash coreutils util-linux mount procps findutils sed mawk grep
               diffutils gzip tar sqlite3 openssl python3 yara binutils kmod dpkg libc-bin
               libstdc++6 libgcc-s1 libjsoncpp25 libssl3 libsqlite3-0 libyara9
               libboost-system1.74.0 libboost-thread1.74.0 libboost-filesystem1.74.0)
modules=(fuse loop overlay virtio_mmio virtio_blk ext4 vfat)
# The packages of the shared libraries that the build's programs and
# libraries load (their armhf packages are installed here for the build).
[ -d "$build/out" ] || { log "no $build/out"; exit 1; }
declare -A library_packages=()
for file in "$build/out/"*; do
    [ -f "$file" ] && [ ! -L "$file" ] || continue
    for soname in $(readelf -d "$file" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
        [ ! -e "$build/out/$soname" ] || continue
        for dir in /usr/lib/arm-linux-gnueabihf /lib/arm-linux-gnueabihf /lib; do
            [ -e "$dir/$soname" ] || continue
            real=$(realpath "$dir/$soname")
            # dpkg knows a library by the path its package gives, with or
            # without /usr on a merged-/usr system.
            owner=$( (dpkg -S "$real" || dpkg -S "${real#/usr}" || dpkg -S "/usr$real") 2>/dev/null |
                     sed -n '1s/:.*//p' || true)
            [ -z "$owner" ] || library_packages[$owner]=1
            break
        done
    done
done
root_packages+=("${!library_packages[@]}")

# --- 1. The kernel ----------------------------------------------------------
kernel_package=$(apt-cache depends linux-image-armmp-lpae:armhf 2>/dev/null |
                 sed -n 's/^  Depends: \(linux-image-[^:]*\).*/\1/p' | head -n 1)
[ -n "$kernel_package" ] || { log "no linux-image-armmp-lpae:armhf known to apt (apt-get update?)"; exit 1; }
kernel_version=${kernel_package#linux-image-}
kernel_dir=$cache/kernel-$kernel_version
if [ ! -f "$kernel_dir/done" ]; then
    log "kernel $kernel_package: download and unpack"
    (cd "$cache/debs" && apt-get download "$kernel_package:armhf" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
    deb=$(ls "$cache/debs/${kernel_package}_"*_armhf.deb | tail -n 1)
    rm -rf "$kernel_dir" && mkdir -p "$kernel_dir/unpacked"
    dpkg-deb -x "$deb" "$kernel_dir/unpacked"
    touch "$kernel_dir/done"
fi
vmlinuz=$kernel_dir/unpacked/boot/vmlinuz-$kernel_version
[ -f "$vmlinuz" ] || { log "no $vmlinuz"; exit 1; }

# --- 2. The root: Debian's armhf packages, unpacked -------------------------
key=$( (printf '%s\n' "${root_packages[@]}" | sort -u; printf '%s\n' "${modules[@]}" "$kernel_version";
        cat "$root/scripts/vm/resolve-packages.py") | sha256sum | cut -c1-16)
list=$cache/packages-$key.txt
if [ ! -s "$list" ]; then
    log "resolving the root's packages"
    python3 "$root/scripts/vm/resolve-packages.py" "${root_packages[@]}" > "$list.tmp"
    mv "$list.tmp" "$list"
fi
missing=()
while read -r name version arch; do
    file=$(echo "${name}_${version}_${arch}.deb" | sed 's/:/%3a/g')
    [ -f "$cache/debs/$file" ] || missing+=("$name:$arch=$version")
done < "$list"
if [ ${#missing[@]} -gt 0 ]; then
    log "downloading ${#missing[@]} packages"
    (cd "$cache/debs" && apt-get download "${missing[@]}" 2>&1 |
        grep -v -e '^W: Download is performed unsandboxed' -e '^Get:' -e '^Fetched' || true)
fi
base_cpio=$cache/base-$key.cpio
if [ ! -s "$base_cpio" ]; then
    log "unpacking the root"
    stage=$cache/base-$key.stage
    rm -rf "$stage" && mkdir -p "$stage/var/lib/dpkg/info" "$stage/var/lib/dpkg/updates" \
        "$stage/var/lib/dpkg/triggers"
    : > "$stage/var/lib/dpkg/status"
    : > "$stage/var/lib/dpkg/available"
    while read -r name version arch; do
        deb=$cache/debs/$(echo "${name}_${version}_${arch}.deb" | sed 's/:/%3a/g')
        [ -f "$deb" ] || { log "missing $deb"; exit 1; }
        dpkg-deb -x "$deb" "$stage"
        # The dpkg database records each package as installed, so that
        # dpkg -i in the VM finds the dependencies of the project's packages.
        { dpkg-deb -f "$deb" Package
          echo "Status: install ok installed"
          dpkg-deb -f "$deb" | grep -v '^Package:'
          echo; } | sed '1s/^/Package: /' >> "$stage/var/lib/dpkg/status"
        dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|; s|^/$|/.|; s|/$||' \
            > "$stage/var/lib/dpkg/info/$name.list"
    done < "$list"
    # Merged /usr, as on an installed Debian system (the tests call
    # /usr/bin/bash), and the links that maintainer scripts would make.
    for dir in bin sbin lib; do
        if [ -d "$stage/$dir" ] && [ ! -L "$stage/$dir" ]; then
            mkdir -p "$stage/usr/$dir"
            cp -a "$stage/$dir/." "$stage/usr/$dir/"
            rm -rf "${stage:?}/$dir"
            ln -s "usr/$dir" "$stage/$dir"
        fi
    done
    ln -sf mawk "$stage/usr/bin/awk"
    ln -sf dash "$stage/usr/bin/sh"
    [ -e "$stage/usr/bin/which" ] || [ ! -e "$stage/usr/bin/which.debianutils" ] ||
        ln -s which.debianutils "$stage/usr/bin/which"
    rm -rf "$stage/usr/share/doc" "$stage/usr/share/man" "$stage/usr/share/info" \
        "$stage/usr/share/locale"
    mkdir -p "$stage/usr/share/doc" "$stage/opt/usr/apps/qel" "$stage/usr/share/qel" \
        "$stage/root" "$stage/etc" "$stage/proc" "$stage/sys" "$stage/dev" "$stage/tmp" "$stage/run"
    chmod 1777 "$stage/tmp"
    printf 'root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n' \
        > "$stage/etc/passwd"
    printf 'root:x:0:\nnogroup:x:65534:\n' > "$stage/etc/group"
    echo qel-vm > "$stage/etc/hostname"
    # The kernel modules the tests need, with what they depend on
    # (modinfo's "depends=" of each module); depmod runs in the VM.
    python3 - "$kernel_dir/unpacked/lib/modules/$kernel_version" "$stage/lib/modules/$kernel_version" \
        "${modules[@]}" <<'PY'
import os, re, shutil, sys
source, target, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
index = {}
for folder, _, files in os.walk(source):
    for f in files:
        if f.endswith(".ko"):
            index[f[:-3].replace("-", "_")] = os.path.join(folder, f)
seen = set()
while wanted:
    module = wanted.pop()
    if module in seen:
        continue
    seen.add(module)
    path = index[module]
    with open(path, "rb") as f:
        found = re.search(rb"depends=([^\0]*)\0", f.read())
    wanted += [d for d in (found.group(1).decode().split(",") if found else []) if d]
    dest = os.path.join(target, os.path.relpath(path, source))
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    shutil.copy2(path, dest)
for name in ("modules.builtin", "modules.order", "modules.builtin.modinfo"):
    shutil.copy2(os.path.join(source, name), os.path.join(target, name))
PY
    (cd "$stage" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) > "$base_cpio.tmp"
    mv "$base_cpio.tmp" "$base_cpio"
    rm -rf "$stage"
fi

# --- 3. The build: programs, tests, packages --------------------------------
[ -f "$build/CMakeCache.txt" ] || { log "$build is not a configured build"; exit 1; }
tools_out=$(sed -n 's/^QEL_HOST_TOOLS_DIR:PATH=//p' "$build/CMakeCache.txt")
[ -n "$tools_out" ] || log "warning: $build has no QEL_HOST_TOOLS_DIR: no end-to-end tests in its list"
strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
project=$work/project
# The build's test list names the project's files by their paths on this
# machine, so the VM shows them at those paths; but the clone may lie where
# the guest mounts a file system of its own (its tmpfs on /tmp, ...), which
# would hide what the image held there.  The image holds them under
# /qel-vm/tree instead, where the guest mounts nothing, and the guest binds
# each folder that /qel-vm/places names over its own path once its mounts
# are in place.
tree=$project/qel-vm/tree
rm -rf "$project" && mkdir -p "$project/qel-vm/debs" "$tree$root" "$tree$build"
log "packages of the build (cpack)"
cpack --config "$build/CPackConfig.cmake" -B "$work/packages" > "$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; log "cpack failed"; exit 1; }
cp "$work/packages/"*.deb "$project/qel-vm/debs/"
# The sources the tests read (scripts, keys, example rules) at their own path.
(cd "$root" && tar -c --exclude='./build-*' --exclude=./.git --exclude='./bench' .) |
    tar -x -C "$tree$root"
mkdir -p "$tree$build/out" "$tree$build/generated"
cp -a "$build/generated/." "$tree$build/generated/"
for file in "$build/out/"*; do
    dest=$tree$build/out/$(basename "$file")
    if [ -f "$file" ] && [ ! -L "$file" ] && file -b "$file" | grep -q '^ELF'; then
        "$strip" --strip-debug -o "$dest" "$file"
    else
        cp -a "$file" "$dest"
    fi
done
# The tests' working folders, and the list of tests.
if [ "$run_tests" = 1 ]; then
    ctest --test-dir "$build" --show-only=json-v1 > "$work/tests.json"
    python3 "$root/scripts/vm/tests-from-ctest.py" "$build/out" "$sample" < "$work/tests.json" \
        > "$project/qel-vm/tests.list"
    if [ -n "${QEL_VM_ONLY:-}" ]; then
        awk -F '\t' -v only="$QEL_VM_ONLY" '$1 ~ only' "$project/qel-vm/tests.list" \
            > "$work/tests.only" && mv "$work/tests.only" "$project/qel-vm/tests.list"
    fi
else
    : > "$project/qel-vm/tests.list"
    touch "$project/qel-vm/no-packages"
fi
if [ -n "$extra" ]; then
    mkdir -p "$project/qel-vm/extra"
    cp -a "$extra/." "$project/qel-vm/extra/"
fi
# The folders to bind: the sources, the build and the tests' working
# folders, each only once (not when it lies in another of them); never the
# root itself.
{ printf '%s\n' "$root" "$build"; cut -f 3 "$project/qel-vm/tests.list"; } | LC_ALL=C sort -u |
    awk '$0 != "/" { for (i = 1; i <= n; i++) if (index($0 "/", kept[i] "/") == 1) next
                     kept[++n] = $0; print }' > "$project/qel-vm/places"
while read -r dir; do mkdir -p "$tree$dir"; done < <(cut -f 3 "$project/qel-vm/tests.list")
# The unit tests of kov-sim start it through the emulator's command line
# compiled into them: in the VM that is the program itself.
mkdir -p "$project/usr/bin"
printf '#!/bin/sh\n[ "$1" != -L ] || shift 2\nexec "$@"\n' > "$project/usr/bin/qemu-arm"
chmod 755 "$project/usr/bin/qemu-arm"
install -m 755 "$root/scripts/vm/guest-init.sh" "$project/init"
# The packages' check runs from the copy of the sources, beside the
# end-to-end tests' helpers it uses.
ln -s "$root/scripts/vm/guest-packages.sh" "$project/qel-vm/guest-packages.sh"
(cd "$project" && find . -mindepth 1 | LC_ALL=C sort | cpio --quiet -o -H newc -R 0:0) > "$work/project.cpio"
cat "$base_cpio" "$work/project.cpio" > "$work/initrd.cpio"
tests=$(wc -l < "$project/qel-vm/tests.list")
log "image: $(( $(stat -c %s "$work/initrd.cpio") / 1000000 )) MB, $tests tests (unit sample 1 of $sample)$(
    [ "$run_tests" = 0 ] || echo " and the packages")$([ -z "$extra" ] || echo ", then $extra/run.sh")"

# --- 4. Boot and watch the console ------------------------------------------
console=$work/console.log
: > "$console"
qemu-system-arm -M virt -cpu cortex-a15 -m 1024 -smp 2 \
    -kernel "$vmlinuz" -initrd "$work/initrd.cpio" \
    -append "console=ttyAMA0 rdinit=/init panic=-1 quiet loglevel=4" \
    -display none -monitor none -serial "file:$console" -no-reboot \
    -nic none &
qemu=$!
trap 'kill -KILL "$qemu" 2>/dev/null || true' EXIT
started=$SECONDS
booted=0 outcome=""
last_size=0 last_change=$SECONDS
while kill -0 "$qemu" 2>/dev/null; do
    sleep 2
    if [ "$booted" = 0 ] && grep -q '^QEL-VM: booted' "$console"; then
        booted=1
        log "$(grep '^QEL-VM: booted' "$console" | head -n 1 | cut -c9-) after $((SECONDS - started)) s"
    fi
    size=$(stat -c %s "$console")
    if [ "$size" != "$last_size" ]; then last_size=$size last_change=$SECONDS; fi
    if [ "$booted" = 0 ] && [ $((SECONDS - started)) -ge "$boot_limit" ]; then
        outcome="the VM did not boot within $boot_limit s"; break
    fi
    if [ $((SECONDS - last_change)) -ge "$quiet_limit" ]; then
        outcome="the VM printed nothing for $quiet_limit s"; break
    fi
    if [ $((SECONDS - started)) -ge "$limit" ]; then
        outcome="the VM did not finish within $limit s"; break
    fi
done
kill -KILL "$qemu" 2>/dev/null || true
wait "$qemu" 2>/dev/null || true
trap - EXIT
elapsed=$((SECONDS - started))
tr -d '\r' < "$console" > "$work/console.txt"

# --- 5. Results -------------------------------------------------------------
done_line=$(grep '^QEL-VM: done ' "$work/console.txt" | tail -n 1 || true)
if [ -z "$outcome" ] && [ -z "$done_line" ]; then
    outcome="the VM stopped before it finished"
fi
grep -E '^QEL-VM: (PASS|FAIL|SKIP) ' "$work/console.txt" | sed 's/^QEL-VM: //' > "$work/results.txt" || true
# The failures' output.
awk '/^QEL-VM: output /{on=1} on{print} /^QEL-VM: end /{on=0}' "$work/console.txt" | grep -v '^QEL-VM: file' || true
# The files the VM sent back.
awk -v dir="$work" '/^QEL-VM: file /{name=$3; out=dir "/" name; printf "" > out; next}
     /^QEL-VM: end /{if (out) close(out); out=""; next} out{print >> out}' "$work/console.txt"
passed=$(grep -c '^PASS ' "$work/results.txt" || true)
failed=$(grep -c '^FAIL ' "$work/results.txt" || true)
skipped=$(grep -c '^SKIP ' "$work/results.txt" || true)
grep '^FAIL ' "$work/results.txt" | sed 's/^/armvm: /' || true
log "slowest: $(sort -k2 -n -r "$work/results.txt" | head -n 5 | awk '{printf "%s %ss; ", $3, $2}')"
log "VM run $elapsed s (console in $work/console.txt)"
expected=$((tests + run_tests))
[ -z "$extra" ] || expected=$((expected + 1))
if [ -n "$outcome" ]; then
    log "FAILED: $outcome; the console's last lines:"
    tail -n 40 "$work/console.txt"
    failed=$((failed + 1))
elif [ $((passed + failed + skipped)) -ne "$expected" ]; then
    log "FAILED: $((passed + failed + skipped)) results of $expected tests"
    failed=$((failed + 1))
fi
echo "armvm: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
