#!/usr/bin/env bash
# The process list's ceiling is shared by size, not by the order of /proc.
# In a private pid namespace an unprivileged user (uid 65534) first starts
# some eighty sleeps whose environments are sized so that, in the order the list
# reads them, they fill the 4 MiB ceiling to within 257 bytes: sixty-six of
# 65,534 bytes, then eight of 32,766 down to 255 bytes.  Then root starts a
# shell with a 300-byte command line and a 419-byte environment holding
# LD_PRELOAD, read after them.  One cycle of list_proc (every attribute):
# the root shell keeps its whole command line and environment; of the
# fillers' environments, none is cut while a larger one is kept; the kept
# ones stay within the ceiling; one warning counts the cut fields; and the
# host's peak resident memory stays under 64 MB.
source "$(dirname "$0")/lib.sh" "$1"
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root (processes of another user in the namespace)"
    exit 0
fi

seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 9);
insert into tasks (task) values ('{\"taskType\":\"list_proc\",\"id\":3,\"settings\":{\"filter\":511,\"sort\":2}}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"

# Run from the work folder with a tiny environment, so that its own record
# is short; it ends before the host starts.  The pids of a fresh namespace
# follow one another, so each filler's place in the list's order (the
# folders' names as byte strings) is known before it starts.
cat > "$E2E_WORK/fillers.py" <<'PY'
import json, os, shutil, subprocess, sys, time

sleep, sh = shutil.which("sleep"), shutil.which("sh")
nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
def start(command, env):
    return subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True).pid
# JSON sizes (the text and two quotation marks): giants that fill all but
# less than one of them, then halves that leave less than 257 bytes.
sizes = [65536] * 66 + [32768, 16384, 8192, 4096, 2048, 1024, 512, 257]
# As few fillers as put enough of them before the root shell.
first = os.getpid() + 1
for count in range(len(sizes), 1000):
    pids = list(range(first, first + count))
    root_pid = first + count
    before = sorted((p for p in pids if str(p) < str(root_pid)), key=str)
    if len(before) >= len(sizes):
        break
planned = {p: 10 for p in pids}
planned.update(zip(before, sizes))
def environment(pid):
    env = {"N": str(pid)}
    # Rendered as "N=<pid> V=<value>"; quoted two bytes more.
    env["V"] = "x" * (planned[pid] - 2 - len("N=%d V=" % pid))
    return env
started = [start(nobody + [sleep, "infinity"], environment(p)) for p in pids]
if started != pids:
    sys.exit("pids not consecutive: %s" % started)

arguments = [sh, "-c", "sleep infinity; :", "sh"]
arguments.append("A" * (300 - len(" ".join(arguments)) - 1))
env = {"PATH": "/usr/bin:/bin", "LD_PRELOAD": "/tmp/.x/libhide.so"}
env["PAD"] = "p" * (420 - sum(len(k) + len(v) + 2 for k, v in env.items()) - 5)
if start(arguments, env) != root_pid:
    sys.exit("the root shell did not get pid %d" % root_pid)

def rendered(pid, name):
    with open("/proc/%d/%s" % (pid, name), "rb") as f:
        return f.read().replace(b"\0", b" ").rstrip(b" ").decode()
def ready(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            uid = [l for l in f if l.startswith("Uid:")][0].split()[1]
        if pid == root_pid:
            return uid == "0" and rendered(pid, "cmdline").startswith(sh + " -c")
        return uid == "65534" and len(rendered(pid, "environ")) + 2 == planned[pid]
    except (OSError, IndexError):
        return False
deadline = time.monotonic() + 20
while not all(ready(p) for p in pids + [root_pid]):
    if time.monotonic() > deadline:
        sys.exit("the processes did not start")
    time.sleep(0.05)
cmd, env = rendered(root_pid, "cmdline"), rendered(root_pid, "environ")
assert len(cmd) == 300 and len(env) == 419, (len(cmd), len(env))
with open("processes.json", "w") as f:
    json.dump({"fillers": planned, "root": root_pid, "cmd": cmd, "env": env}, f)
PY
echo "cd '$E2E_WORK' && exec env -i PATH=/usr/bin:/bin python3 fillers.py" > "$E2E_WORK/ns-setup.sh"

kov_sim_start
memory=$E2E_WORK/memory
E2E_PID_NS=1 E2E_NS_SETUP=$E2E_WORK/ns-setup.sh \
    run_host --memory "$memory" --checks 1 || fail "qel-host exited with $?"
kov_sim_stop
peak=$(host_peak_kb "$memory")
record_figure "process lists: fillers before a root process" "$peak" "$(service_cycle_ms)"
echo "peak resident memory ${peak} kB"
[ "$peak" -gt 0 ] || fail "no peak resident memory from qel-host"
if [ -z "${ASAN_OPTIONS:-}" ]; then
    [ "$peak" -lt 65536 ] || fail "peak resident memory $peak kB, goal < 65536 kB"
fi

sqlite3 -json "$KOV_SIM_DB" "select type, data from contents order by id;" > "$E2E_WORK/contents"
log_messages > "$E2E_WORK/messages"
python3 - "$E2E_WORK" <<'PY' || fail "process list not as expected"
import json, os, sys

work = sys.argv[1]
def load(name):
    with open(os.path.join(work, name)) as f:
        return json.load(f)
processes, contents = load("processes.json"), load("contents")
with open(os.path.join(work, "messages")) as f:
    messages = f.read().split("\n")
lists = [c["data"] for c in contents if c["type"] == "list_proc"]
assert len(lists) == 1, [c["type"] for c in contents]
text = lists[0]
assert len(text) < 4 * 1024 * 1024 + 200 * 600, len(text)
data = json.loads(text)
records = {r["pid"]: r for r in data["processes"]}
table = [entry[str(i)] for i, entry in enumerate(data["xenv"])]
root = records[processes["root"]]
assert root["uid"] == 0 and root["cmd"] == processes["cmd"], root
assert table[int(root["xenv"])] == processes["env"], table[int(root["xenv"])][:80]
kept, cut = [], []
for pid, size in processes["fillers"].items():
    record = records[int(pid)]
    field = table[int(record["xenv"])]
    assert record["uid"] == 65534 and record["name"] == "sleep", record
    if field == "<cut>":
        cut.append(size)
    else:
        assert len(json.dumps(field)) == size, (pid, size, field[:40])
        kept.append(size)
assert cut and max(kept) <= min(cut), (sorted(kept), sorted(cut))
# The other fields' part of the ceiling: 4 MiB less the ancestors' 1 MiB.
assert sum(kept) <= 3 * 1024 * 1024, sum(kept)
cuts = sum(1 for e in table if e == "<cut>") + \
    sum(1 for r in records.values() if "<cut>" in (r["cmd"], r["exe"], r["parent"]))
warnings = [l for l in messages if l.startswith("W Fields cut ")]
expected = "W Fields cut to the process list's bounds: %d (65536 bytes a field, " \
           "4194304 bytes in all)" % cuts
assert warnings == [expected], (warnings, expected)
PY
echo ok
