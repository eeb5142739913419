#!/usr/bin/env bash
# The host program drives the real library: init, checks, shutdown, unload.
source "$(dirname "$0")/lib.sh" "$1"

run_host --checks 2 --interval 100 || fail "qel-host exited with $?"
expect_in_order "D QEL init start" "D Build tasks.." "D ..tasks read.." "D QEL init completed" \
    "D QEL check call" "D QEL check proceed with new thread" \
    "D QEL check call" "D QEL check proceed with new thread" \
    "D QEL shutdown start" "D Delete N3qel12TTaskManagerE" "D QEL shutdown completed"
# Every line is in the agreed format.
bad=$(grep -v -E '^[DIWE]/QEL\([0-9]+:[0-9]+\): [A-Za-z_0-9.]+: [^ ]+\([0-9]+\) > \[SECURE_LOG\] ' "$E2E_LOG" || true)
[ -z "$bad" ] || fail "lines not in the log format: $bad"

# A library that cannot be loaded, and one without the entry points.
if err=$("${E2E_HOST[@]}" --library "$E2E_WORK/missing.so" 2>&1); then fail "missing library accepted"; fi
[ "$(echo "$err" | wc -l)" -eq 1 ] || fail "more than one line: $err"
[[ "$err" == "qel-host: cannot load $E2E_WORK/missing.so:"* ]] || fail "unexpected message: $err"
if err=$("${E2E_HOST[@]}" --library "$E2E_OUT/libdlog.so.0" 2>&1); then fail "library without entry points accepted"; fi
[ "$err" = "qel-host: missing entry point qelInit in $E2E_OUT/libdlog.so.0" ] || fail "unexpected message: $err"
"${E2E_HOST[@]}" --help | grep -q -- '--checks COUNT' || fail "--help does not document --checks"
echo "ok"
