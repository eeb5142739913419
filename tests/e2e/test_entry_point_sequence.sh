#!/usr/bin/env bash
# The entry points in the orders a host may call them: a check before init,
# two checks in quick succession, a check after the cycle ended, a check
# after shutdown, and init again.
source "$(dirname "$0")/lib.sh" "$1"

# Each cycle's update task is held 300 ms, so the second of two quick checks
# finds the worker running; "settle" lets a cycle end before the next step.
DLOG_STALL_ON="Call for update" DLOG_STALL_MS=300 run_host --steps \
    check,init,check,check,settle,check,settle,shutdown,check,init,check,settle,shutdown ||
    fail "qel-host exited with $?"

first_two=$(log_messages | head -n 2)
[ "$first_two" = $'D QEL check call\nD QEL check proceed with new thread' ] ||
    fail "a check before init did more than log its two lines: $first_two"
expect_in_order \
    "D QEL init completed" \
    "D QEL check call" "I Starting qelThread.." "D QEL check proceed with new thread" \
    "D QEL check call" "W qelThread already started." "D QEL check proceed with new thread" \
    "D I'm finishing!" \
    "D QEL check call" "I Starting qelThread.." "D I'm finishing!" \
    "D QEL shutdown completed" \
    "D QEL check call" "D QEL check proceed with new thread" \
    "D QEL init start" "D QEL init completed" \
    "D QEL check call" "I Starting qelThread.." "D I'm finishing!" \
    "D QEL shutdown completed"
[ "$(count_lines "I Starting qelThread..")" -eq 3 ] || fail "expected three started cycles"
[ "$(count_lines "D I'm finishing!")" -eq 3 ] || fail "expected three finished cycles"
# The check after shutdown started nothing: between the first shutdown and
# the second init no cycle starts.
between=$(log_messages | sed -n '/^D QEL shutdown completed$/,/^D QEL init start$/p')
! grep -q -x "I Starting qelThread.." <<<"$between" || fail "a check after shutdown started a cycle"
echo ok
