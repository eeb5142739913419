#!/usr/bin/env bash
# A host that shuts the library down and unloads it while a cycle runs must
# keep running; the cycle finishes on its own and releases the manager last.
source "$(dirname "$0")/lib.sh" "$1"

# The logger stand-in holds the worker for 1.5 s once its update task starts,
# so qelShutdown and dlclose happen in the middle of the cycle.
DLOG_STALL_ON="Call for update" DLOG_STALL_MS=1500 \
    run_host --checks 1 --interval 200 --linger 3000 || fail "qel-host exited with $?"
expect_in_order "D QEL check call" "I Starting qelThread.." "D Call for update" \
    "D QEL shutdown start" "D QEL shutdown completed" \
    "D Delete N3qel12TTaskManagerE" "D I'm finishing!"
[ "$(count_lines "D I'm finishing!")" -eq 1 ] || fail "expected exactly one finished cycle"
echo ok
