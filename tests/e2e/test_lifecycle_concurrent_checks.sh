#!/usr/bin/env bash
# qelCheck hammered from several host threads at once while cycles run and
# end: every call returns, cycles run one at a time, each of them runs the
# whole list and ends, and a call either starts a cycle or finds one
# running.
source "$(dirname "$0")/lib.sh" "$1"

seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 3);
insert into tasks (task) values ('{\"taskType\":\"update\"}');
insert into tasks (task) values ('{\"taskType\":\"list_mounts\",\"id\":4,\"settings\":{\"ns\":1}}');"
mounts=$E2E_WORK/mounts
printf '/dev/root / ext4 rw 0 0\n' > "$mounts"
export E2E_BINDS="$mounts:/proc/1/mounts"

kov_sim_start
# 4 threads, 40 calls each, 15 ms apart, against cycles of a few
# milliseconds; the host lingers until the last cycle has ended.
run_host --threads 4 --checks 40 --interval 15 --linger 1000 || fail "qel-host exited with $?"
python3 - "$E2E_LOG" <<'PY' || fail "the log of the concurrent checks"
import re, sys
pattern = re.compile(r"^.\/QEL\(\d+:(\d+)\): \S+: (\S+)\(\d+\) > \[SECURE_LOG\] (.*)$")
lines = [pattern.match(l) for l in open(sys.argv[1], errors="replace").read().split("\n") if l]
if not all(lines):
    sys.exit("lines not in the log format")
lines = [(m.group(1), m.group(2), m.group(3)) for m in lines]
callers = {tid for tid, function, text in lines if function == "qelCheck"}
if len(callers) != 4:
    sys.exit("qelCheck called from %d threads" % len(callers))
for tid in callers:
    texts = [text for t, function, text in lines if t == tid]
    if texts.count("QEL check call") != 40 or texts.count("QEL check proceed with new thread") != 40:
        sys.exit("thread %s did not complete its 40 calls" % tid)
    # Each call starts a cycle or finds one running (possibly after a
    # start that another thread won).
    calls = "\n".join(texts).split("QEL check call")[1:]
    for call in calls:
        if "Starting qelThread.." not in call and "qelThread already started." not in call:
            sys.exit("a call neither started a cycle nor found one: %r" % call)
host = lines[0][0]
workers = [(tid, text) for tid, function, text in lines if tid != host and tid not in callers]
order = [tid for n, (tid, _) in enumerate(workers) if n == 0 or workers[n - 1][0] != tid]
if len(order) != len(set(order)):
    sys.exit("cycles overlap: %r" % order)
if len(order) < 2:
    sys.exit("expected several cycles, got %d" % len(order))
for tid in order:
    texts = [text for t, text in workers if t == tid]
    tasks = [text for text in texts if text.startswith("Execute the task #")]
    if tasks != ["Execute the task #0 update", "Execute the task #4 list_mounts"]:
        sys.exit("cycle %s ran %r" % (tid, tasks))
    if texts[-1] != "I'm finishing!":
        sys.exit("cycle %s ended with %r" % (tid, texts[-1]))
PY
kov_sim_stop
echo ok
