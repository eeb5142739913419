#!/usr/bin/env bash
# init, check, shutdown and unloading (dlclose, then dlopen again) in every
# order, twice over, while the cycles they start are still running; the host
# unloads the library and exits, perhaps in the middle of a cycle.  The host
# never fails, cycles never overlap, and a check starts a cycle only between
# an init and a shutdown.
source "$(dirname "$0")/lib.sh" "$1"

seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 3);
insert into tasks (task) values ('{\"taskType\":\"update\"}');"

# Checks the host's and the workers' lines of one run against the order of
# its steps.
check_run() {   # check_run STEPS
    python3 - "$E2E_LOG" "$1" <<'PY' || fail "run $1"
import re, sys
log, steps = sys.argv[1], sys.argv[2].split(",")
pattern = re.compile(r"^.\/QEL\(\d+:(\d+)\): \S+: \S+\(\d+\) > \[SECURE_LOG\] (.*)$")
lines = [pattern.match(l) for l in open(log, errors="replace").read().split("\n") if l]
if not all(lines):
    sys.exit("lines not in the log format")
lines = [(m.group(1), m.group(2)) for m in lines]
host = lines[0][0]

# The host's own lines: each entry point logs its first and last line, and
# a check while initialised starts a cycle or finds one running.
calls = [s for s in steps if s in ("init", "check", "shutdown")]
first = {"init": "QEL init start", "check": "QEL check call", "shutdown": "QEL shutdown start"}
last = {"init": "QEL init completed", "check": "QEL check proceed with new thread",
        "shutdown": "QEL shutdown completed"}
own = [text for tid, text in lines if tid == host]
starts = [i for i, text in enumerate(own) if text in first.values()]
if [own[i] for i in starts] != [first[c] for c in calls]:
    sys.exit("entry points logged %r" % [own[i] for i in starts])
initialised = False
for n, (call, i) in enumerate(zip(calls, starts)):
    end = starts[n + 1] if n + 1 < len(starts) else len(own)
    body = own[i:end]
    if last[call] not in body:
        sys.exit("%s #%d did not complete" % (call, n))
    started = "Starting qelThread.." in body or "qelThread already started." in body
    if call == "check" and started != initialised:
        sys.exit("check #%d %s while %s" % (n, "tried a cycle" if started else "tried none",
                 "initialised" if initialised else "not initialised"))
    initialised = {"init": True, "shutdown": False}.get(call, initialised)

# The workers' lines: one cycle after another, never two at once.
workers = [tid for tid, _ in lines if tid != host]
order = [tid for n, tid in enumerate(workers) if n == 0 or workers[n - 1] != tid]
if len(order) != len(set(order)):
    sys.exit("cycles overlap: %r" % order)
PY
}

# Each cycle's update task is held 300 ms, so that the later steps of a run
# meet it running, and the host exits while the last one runs.
orders=$(python3 -c '
import itertools
for p in itertools.permutations(["init", "check", "shutdown", "unload,load"]):
    print(",".join(p + p))')
while read -r steps; do
    rm -f "$E2E_LOG"
    DLOG_STALL_ON="Call for update" DLOG_STALL_MS=300 run_host --steps "$steps" ||
        fail "qel-host exited with $? after $steps"
    check_run "$steps"
done <<<"$orders"

# The same with time for the cycles to end, every cycle finishing: a check
# after the end of a cycle starts the next one.
steps=init,check,sleep:500,unload,load,check,sleep:500,shutdown,check,init,check,sleep:500,unload
rm -f "$E2E_LOG"
DLOG_STALL_ON="Call for update" DLOG_STALL_MS=300 run_host --steps "$steps" ||
    fail "qel-host exited with $? after $steps"
check_run "$steps"
[ "$(count_lines "I Starting qelThread..")" -eq 3 ] || fail "expected three cycles after $steps"
[ "$(count_lines "D I'm finishing!")" -eq 3 ] || fail "a cycle did not finish after $steps"

# The steps are checked before the library is loaded.
for bad in init,unload,check unload,unload load sleep:x; do
    if err=$("$E2E_OUT/qel-host" --steps "$bad" 2>&1); then fail "steps $bad accepted"; fi
    [ "$err" = "qel-host: bad value for --steps: $bad" ] || fail "steps $bad: $err"
done
echo ok
