#!/usr/bin/env bash
# Process lists and memory lines of the real library against kov-sim, in a
# private pid namespace where an unprivileged user (uid 65534) runs twenty
# sleeps with 1.8 MB environments of "\x01" each (every one different) and
# twenty-four shells with 1.5 MB command lines of "\x01".  JSON writes each
# such byte as six, so whole fields would take hundreds of megabytes.  Two
# cycles of list_proc (every attribute), list_root_proc and stat: the host's
# peak resident memory stays under 64 MB, every process of the namespace
# keeps its record in the list and its memory line, the list reaches the
# service with its cut fields marked "<cut>", and each read that cut fields
# says how many in one warning.
source "$(dirname "$0")/lib.sh" "$1"
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root (processes of another user in the namespace)"
    exit 0
fi

seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 9);
insert into tasks (task) values ('{\"taskType\":\"list_proc\",\"id\":3,\"settings\":{\"filter\":511,\"sort\":2}}');
insert into tasks (task) values ('{\"taskType\":\"list_root_proc\",\"id\":4}');
insert into tasks (task) values ('{\"taskType\":\"stat\",\"id\":5}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"

# Run inside the namespace before qel-host takes its place as process 1:
# the hostile processes, detached, so that they outlive this script; their
# pids and the start time of the host go to files.
cat > "$E2E_WORK/hostile.py" <<'PY'
import json, os, shutil, subprocess, sys, time

work = sys.argv[1]
sleep, sh = shutil.which("sleep"), shutil.which("sh")
nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
def start(command, env):
    return subprocess.Popen(nobody + command, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True).pid
blob = b"\x01" * 120000
def giant_environment(i):
    env = {b"PATH": b"/usr/bin:/bin", b"N": b"%d" % i}
    env.update({b"V%d" % v: blob for v in range(15)})
    return env
environments = [start([sleep, "infinity"], giant_environment(i)) for i in range(20)]
shells = [start([sh, "-c", "sleep infinity; :", "sh"] + [blob.decode() + str(i)] * 12,
                {"PATH": "/usr/bin:/bin"})
          for i in range(24)]

def ready(pid, size):
    try:
        with open("/proc/%d/status" % pid) as f:
            uid = [l for l in f if l.startswith("Uid:")][0].split()[1]
        with open("/proc/%d/%s" % (pid, "environ" if pid in environments else "cmdline"),
                  "rb") as f:
            return uid == "65534" and len(f.read()) >= size
    except (OSError, IndexError):
        return False
deadline = time.monotonic() + 20
while not all(ready(p, 1700000 if p in environments else 1400000)
              for p in environments + shells):
    if time.monotonic() > deadline:
        sys.exit("hostile processes did not start")
    time.sleep(0.05)
# Each shell's sleep, so that the memory lines can be checked for it too.
children = []
deadline = time.monotonic() + 20
while len(children) < len(shells):
    if time.monotonic() > deadline:
        sys.exit("the shells' sleeps did not start")
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rpartition(")")[2].split()[1])
            except OSError:
                continue
            if ppid in shells:
                children.append(int(entry))
    time.sleep(0.05)
with open(os.path.join(work, "hostile.json"), "w") as f:
    json.dump({"environments": environments, "shells": shells, "children": children}, f)
with open(os.path.join(work, "host-start"), "w") as f:
    f.write("%.3f\n" % time.time())
PY
echo "python3 '$E2E_WORK/hostile.py' '$E2E_WORK'" > "$E2E_WORK/ns-setup.sh"

kov_sim_start
memory=$E2E_WORK/memory
E2E_PID_NS=1 E2E_NS_SETUP=$E2E_WORK/ns-setup.sh \
    run_host --memory "$memory" --checks 2 --interval 4000 || fail "qel-host exited with $?"
kov_sim_stop
peak=$(host_peak_kb "$memory")

sqlite3 -json "$KOV_SIM_DB" "select type, data from contents order by id;" > "$E2E_WORK/contents"
sqlite3 -json "$KOV_SIM_DB" "select kind, time, text from reports order by id;" \
    > "$E2E_WORK/reports"
log_messages > "$E2E_WORK/messages"
# The cycle time of the table: from the host's start (after the processes
# were up) to the first cycle's report at the service.
cycle_ms=$(python3 - "$E2E_WORK" <<'PY'
import datetime, json, os, sys
work = sys.argv[1]
start = float(open(os.path.join(work, "host-start")).read())
reports = json.load(open(os.path.join(work, "reports")))
first = [r for r in reports if r["kind"] == 602][0]["time"]
end = datetime.datetime.strptime(first, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
    tzinfo=datetime.timezone.utc).timestamp()
print(int((end - start) * 1000))
PY
)
record_figure "process lists: giant environments, cmdlines" "$peak" "$cycle_ms"
echo "peak resident memory ${peak} kB, first cycle ended ${cycle_ms} ms after the start"
[ "$peak" -gt 0 ] || fail "no peak resident memory from qel-host"
# AddressSanitizer holds freed memory back and adds its shadow memory, so
# there the figure says nothing about the library's ceiling.
if [ -z "${ASAN_OPTIONS:-}" ]; then
    [ "$peak" -lt 65536 ] || fail "peak resident memory $peak kB, goal < 65536 kB"
fi

python3 - "$E2E_WORK" <<'PY' || fail "process lists not as expected"
import json, os, sys

work = sys.argv[1]
def load(name):
    with open(os.path.join(work, name)) as f:
        return json.load(f)
hostile, contents, reports = load("hostile.json"), load("contents"), load("reports")
with open(os.path.join(work, "messages")) as f:
    messages = f.read().split("\n")
environments, shells, children = hostile["environments"], hostile["shells"], hostile["children"]
everyone = set(environments + shells + children + [1])

lists = [c["data"] for c in contents if c["type"] == "list_proc"]
root_lists = [c["data"] for c in contents if c["type"] == "list_root_proc"]
assert lists and root_lists, [c["type"] for c in contents]
for text in lists:
    assert len(text) < 4 * 1024 * 1024 + 1000 * 600, len(text)
    data = json.loads(text)
    records = {r["pid"]: r for r in data["processes"]}
    assert everyone <= set(records), sorted(everyone - set(records))
    table = [entry[str(i)] for i, entry in enumerate(data["xenv"])]
    hostile_fields = []
    for pid in environments:
        record = records[pid]
        assert record["uid"] == 65534 and record["name"] == "sleep", record
        hostile_fields.append(table[int(record["xenv"])])
    for pid in shells:
        record = records[pid]
        assert record["uid"] == 65534 and record["name"] == "sh", record
        hostile_fields.append(record["cmd"])
    # The first of them keep 64 KiB, the later ones only the marker once the
    # list's ceiling is reached.
    for field in hostile_fields:
        assert field.endswith("<cut>") and len(field) <= 65536 + len("<cut>"), field[:80]
    kept = [f for f in hostile_fields if len(f) > 65536]
    assert kept and "<cut>" in hostile_fields, len(kept)
    assert sum(len(json.dumps(f)) for f in kept) <= 4 * 1024 * 1024, len(kept)
    for pid in children:
        assert records[pid]["parent"].startswith("sh "), records[pid]
for text in root_lists:
    records = json.loads(text)["processes"]
    assert any(r["name"] == "qel-host" for r in records), records

memory_lines = [r["text"] for r in reports if r["kind"] == 8]
assert memory_lines, [r["kind"] for r in reports]
for text in memory_lines:
    listed = {int(l.split(" ")[0]) for l in text.split("\n\nmemory usage:\n")[1].splitlines()}
    assert everyone <= listed, sorted(everyone - listed)

# One warning a list read that cut fields, naming how many: every
# environment and command line of the hostile processes.
warnings = [l for l in messages if l.startswith("W Fields cut ")]
runs = [l for l in messages if l == "D Execute the task #3 list_proc"]
assert len(runs) == 2, runs
expected = "W Fields cut to the process list's bounds: %d (65536 bytes a field, " \
           "4194304 bytes in all)" % (len(environments) + len(shells))
assert warnings == [expected] * 2, (warnings, expected)
PY
echo ok
