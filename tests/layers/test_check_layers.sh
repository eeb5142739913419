#!/usr/bin/env bash
# The layer check passes on the sources and fails on a copy of Src/fs with
# one include from a folder above it, or one that climbs out of it.
# Usage: test_check_layers.sh SOURCE_DIR
set -uo pipefail

src=$1
check=$src/scripts/check-layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bash "$check" "$src" || { echo "FAIL: the sources break the layer check" >&2; exit 1; }

for include in '"utils/QelLog.h"' '"observer/TError.h"' '"../utils/ThreadName.h"' \
               '"QelGlobals.h"' '"fs/../lib/libmain.h"'; do
    rm -rf "$work/tree"
    mkdir -p "$work/tree/Src"
    cp -r "$src/Src/fs" "$work/tree/Src/fs"
    printf '#include "fs/TFileSystem.h"\n  #  include %s\n' "$include" > "$work/tree/Src/fs/Planted.cpp"
    bash "$check" "$work/tree" > "$work/out" 2>&1
    rc=$?
    if [ "$rc" -ne 1 ] || ! grep -q 'Src/fs/Planted.cpp:2:' "$work/out"; then
        echo "FAIL: include $include passed the check (status $rc):" >&2
        cat "$work/out" >&2
        exit 1
    fi
done
echo ok
