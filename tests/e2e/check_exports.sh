#!/usr/bin/env bash
# Fails when the shared library exports any function or object other than
# its three entry points, or lacks one of them.
set -euo pipefail
readelf=$1
lib=$2
exported=$("$readelf" --dyn-syms -W "$lib" |
    awk '$4 == "FUNC" || $4 == "OBJECT" || $4 == "IFUNC" || $4 == "TLS" {
             if ($7 != "UND" && $5 != "LOCAL") print $8 }' |
    sed 's/@.*//' | sort -u)
expected=$(printf '%s\n' qelCheck qelInit qelShutdown)
if [ "$exported" != "$expected" ]; then
    echo "exported symbols differ from the three entry points:"
    diff <(echo "$expected") <(echo "$exported") || true
    exit 1
fi
soname=$("$readelf" -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libqel.so.0" ] || { echo "soname is '$soname'"; exit 1; }
for needed in libdlog.so.0 libKovClient.so.0 libKovAgent_Init.so.0 libpthread.so.0 libdl.so.2; do
    "$readelf" -d "$lib" | grep -q "NEEDED.*\[$needed\]" || { echo "not linked against $needed"; exit 1; }
done
"$readelf" -d "$lib" | grep -q 'FLAGS_1.*NODELETE' || { echo "not linked with -z nodelete"; exit 1; }
echo "exports: qelInit qelCheck qelShutdown only"
