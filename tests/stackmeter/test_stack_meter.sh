#!/usr/bin/env bash
# The stack meter against threads of known stack use (StackMeterProbe.c):
# one line for each metered thread and none for the others, a high-water
# mark at least what the thread wrote and at most a little more, the
# thread descriptor and TLS counted apart, and the CPU time of a thread
# that spins.
# Usage: test_stack_meter.sh PROBE METER
set -euo pipefail

probe=$1 meter=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Bound at start: the first call through a lazy binding takes kilobytes of
# the stack for the dynamic linker.
LD_BIND_NOW=1 STACKMETER_OUT=$work/lines.txt LD_PRELOAD=$meter "$probe" > "$work/cases.txt" ||
    fail "the probe exited with $?"
cat "$work/lines.txt"
[ "$(wc -l < "$work/cases.txt")" -eq "$(wc -l < "$work/lines.txt")" ] ||
    fail "$(wc -l < "$work/lines.txt") lines of the meter for $(wc -l < "$work/cases.txt") metered threads"

field() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<< "$2"; }
# What a thread's own frames add to the bytes it writes.
slack=1024
exec 3< "$work/lines.txt"
while read -r kind bytes; do
    read -r line <&3
    [[ $line == "stackmeter: pid=$(field pid "$line") tid="* ]] || fail "not a meter line: $line"
    [[ $line == *" start=$(basename "$probe")"[:+]* ]] || fail "$kind: start not in the probe: $line"
    [ "$(field requested "$line")" -eq 131072 ] || fail "$kind: requested: $line"
    used=$(field used "$line") above=$(field tcb_tls "$line") own=$(field below_entry "$line")
    [ "$above" -gt 0 ] && [ "$above" -lt 16384 ] || fail "$kind: thread descriptor and TLS of $above bytes"
    [ "$own" -eq $((used - above)) ] || fail "$kind: below_entry is not used - tcb_tls: $line"
    case "$kind" in
        spin)
            [ "$(field cpu_us "$line")" -ge 50000 ] || fail "spin: under 50 ms of CPU time: $line"
            [ "$own" -lt "$slack" ] || fail "spin: $own bytes of stack" ;;
        *)
            [ "$own" -ge "$bytes" ] && [ "$own" -le $((bytes + slack)) ] ||
                fail "$kind $bytes: the meter saw $own bytes below the entry"
            [ "$(field cpu_us "$line")" -lt 50000 ] || fail "$kind: CPU time of a spin: $line" ;;
    esac
done < "$work/cases.txt"
echo "stack meter: $(wc -l < "$work/cases.txt") threads measured as expected"
