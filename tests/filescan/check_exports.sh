#!/usr/bin/env bash
# Fails when the scan plug-in exports any function or object other than its
# four entry points, lacks one of them, or is not named libfilescan.so.
set -euo pipefail
export LC_ALL=C
readelf=$1
lib=$2
[ "$(basename "$lib")" = libfilescan.so ] || { echo "file is named $(basename "$lib")"; exit 1; }
exported=$("$readelf" --dyn-syms -W "$lib" |
    awk '$4 == "FUNC" || $4 == "OBJECT" || $4 == "IFUNC" || $4 == "TLS" {
             if ($7 != "UND" && $5 != "LOCAL") print $8 }' |
    sed 's/@.*//' | sort -u)
expected=$(printf '%s\n' WDXDeinit WDXInit WDXScanFile WDXUpdate)
if [ "$exported" != "$expected" ]; then
    echo "exported symbols differ from the four entry points:"
    diff <(echo "$expected") <(echo "$exported") || true
    exit 1
fi
echo "exports: WDXInit WDXUpdate WDXScanFile WDXDeinit only"
