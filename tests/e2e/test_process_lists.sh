#!/usr/bin/env bash
# The "list_proc" and "list_root_proc" tasks of the real library against
# kov-sim, in a private pid namespace holding processes this test started
# (one of them named "we ird) Z 1", some run by another user, one of root's
# with a parent of another user, one with threads, a zombie, pids of two
# and of three digits).  Three cycles: the
# lists of the first agree with ps and with what /proc shows taken just
# before the library reads it, and reach the service through the content
# check; the second finds nothing changed and sends nothing; a process ended
# after it, and the third sends both lists again without it.
source "$(dirname "$0")/lib.sh" "$1"
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root (a process of another user in the namespace)"
    exit 0
fi

seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 9);
insert into tasks (task) values ('{\"taskType\":\"list_proc\",\"id\":3,\"settings\":{\"filter\":511,\"sort\":2}}');
insert into tasks (task) values ('{\"taskType\":\"list_root_proc\",\"id\":4}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"

kov_sim_start
DLOG_STALL_ON="Execute the task #3 list_proc" DLOG_STALL_MS=400 \
    run_host_among_processes --snapshot-on "Execute the task #3 list_proc" --kill-after 2 -- \
        --settle "$E2E_SETTLE_MS" \
        --steps init,check,settle,sleep:1500,check,settle,sleep:1500,check,settle,shutdown ||
    fail "qel-host exited with $?"
kov_sim_stop
records=$E2E_WORK/records.json
sqlite3 -json "$KOV_SIM_DB" "select connection, type, description, extra, flags, sha256, data
    from contents order by id;" > "$records.contents"
sqlite3 -json "$KOV_SIM_DB" "select kind, text from reports order by id;" > "$records.reports"
sqlite3 -json "$KOV_SIM_DB" "select connection from calls where name = 'registerClient'
    order by id;" > "$records.registrations"
log_messages > "$E2E_WORK/messages"

python3 - "$E2E_WORK" "$E2E_ODD_NAME" <<'PY' || fail "process lists not as expected"
import hashlib, json, os, sys

work, odd_name = sys.argv[1:3]
def load(name):
    with open(os.path.join(work, name)) as f:
        return json.load(f)
population = load("population.json")
contents = load("records.json.contents")
reports = load("records.json.reports")
registrations = [r["connection"] for r in load("records.json.registrations")]
with open(os.path.join(work, "messages")) as f:
    messages = f.read().split("\n")
roles, host = population["roles"], str(population["host"])
during = population["during"]
assert during is not None, "no snapshot before the first list was read"
before, after = during["procs"], population["after"]["procs"]
empty_hash = hashlib.sha256(b"").hexdigest().upper()
def sha(text):
    return hashlib.sha256(text.encode()).hexdigest().upper()

# What the test set up, so that the comparisons below mean something.
odd, odd_parent = str(roles["odd"]), str(roles["odd_parent"])
assert before[odd]["comm"] == odd_name and before[odd]["ppid"] == int(odd_parent) != 1, before[odd]
assert before[str(roles["threads"])]["nlwp"] == 4
assert before[str(roles["nobody"])]["ruid"] == 65534
mixed, root_child = before[str(roles["mixed_parent"])], before[str(roles["root_child"])]
assert mixed["ruid"] == 65534 and root_child["ruid"] == 0 and \
    root_child["ppid"] == roles["mixed_parent"], (mixed, root_child)
assert before[str(roles["zombie"])]["exe"] == "" and before[str(roles["zombie"])]["cmdline"] in ("", None)
assert min(map(int, before)) < 10 and int(host) >= 100 and roles["twin_b"] >= 100
assert population["killed"] and str(roles["changer"]) in before and str(roles["changer"]) not in after
fields = ["ppid", "nlwp", "ruid", "comm", "cmdline", "environ", "exe"]
assert all([after[p][f] for f in fields] == [before[p][f] for f in fields] for p in after), \
    "processes changed between the snapshots"

# The texts as the library should write them, from ps (pid, ppid, thread
# count, real user id, name) and /proc (exe, cmdline, environ).
def dump(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
def proc_text(raw, fallback):
    if not raw:
        return fallback
    text = raw.replace("\0", " ")
    return text.rstrip(" ") or text
def ancestors(procs, pid):
    names, p = [], procs[pid]["ppid"]
    while p != 0 and str(p) in procs:
        names.append(procs[str(p)]["comm"])
        p = procs[str(p)]["ppid"]
    return " ".join(names)
def full_list(procs):
    env_table, records = [], {}
    for pid in sorted(procs):                     # the order of /proc, as text
        proc = procs[pid]
        env = proc_text(proc["environ"], "<error>")
        if env not in env_table:
            env_table.append(env)
        records[pid] = {"cmd": proc_text(proc["cmdline"], "?"), "exe": proc["exe"],
                        "name": proc["comm"], "parent": ancestors(procs, pid), "pid": int(pid),
                        "ppid": proc["ppid"], "threads": proc["nlwp"], "uid": proc["ruid"],
                        "xenv": str(env_table.index(env))}
    texts = [dump(records[pid]) for pid in sorted(procs, key=int)]   # sort 2: by pid
    table = ['{"%d":%s}' % (i, dump(env)) for i, env in enumerate(env_table)]
    return '{"processes":[' + ",".join(texts) + '],"xenv":[' + ",".join(table) + "]}"
def root_list(procs):
    keys = ["cmd", "exe", "name", "parent", "uid"]
    texts = []
    for pid, proc in procs.items():
        if proc["ruid"] == 0:
            record = {"cmd": proc_text(proc["cmdline"], "?"), "exe": proc["exe"],
                      "name": proc["comm"], "parent": ancestors(procs, pid), "uid": 0}
            texts.append(dump({k: record[k] for k in keys}))
    return '{"processes":[' + ",".join(sorted(texts)) + "]}"    # sort 1: as text

def same(got, want, what):
    if got != want:
        got_parts, want_parts = got.split("},{"), want.split("},{")
        for g, w in zip(got_parts, want_parts):
            if g != w:
                print("%s differs:\n  got  %s\n  want %s" % (what, g, w), file=sys.stderr)
                break
        else:
            print("%s: %d parts, expected %d" % (what, len(got_parts), len(want_parts)),
                  file=sys.stderr)
        sys.exit(1)

# 1. The service got four lists, each through the content check with its
# own hash: both lists in the first cycle, nothing in the second, both in
# the third.
assert [(c["type"], c["description"], c["extra"], c["flags"]) for c in contents] == \
    [("list_proc", "/proc/*", "", 0), ("list_root_proc", "/proc/*", "", 0)] * 2, contents
assert all(c["sha256"] == sha(c["data"]) for c in contents)
assert len(registrations) == 3, registrations
assert [c["connection"] for c in contents] == [registrations[0]] * 2 + [registrations[2]] * 2

assert '"pid":%d,' % during["ps"] not in contents[0]["data"], "snapshot taken while the list was read"

# 2. The first cycle's lists against the processes as they were; the third
# cycle's against them without the ended one (qel-host has not changed).
# The host's own record counts the reader thread that reads the list.
reading = dict(before[host], nlwp=before[host]["nlwp"] + 1)
cycle1 = dict(before, **{host: reading})
cycle3 = dict(after, **{host: reading})
same(contents[0]["data"], full_list(cycle1), "list_proc, cycle 1")
same(contents[1]["data"], root_list(cycle1), "list_root_proc, cycle 1")
same(contents[2]["data"], full_list(cycle3), "list_proc, cycle 3")
same(contents[3]["data"], root_list(cycle3), "list_root_proc, cycle 3")
(odd_record,) = [r for r in json.loads(contents[0]["data"])["processes"] if r["pid"] == int(odd)]
assert (odd_record["name"], odd_record["ppid"], odd_record["parent"]) == \
    (odd_name, int(odd_parent), "sh " + before["1"]["comm"]), odd_record
assert '"uid":65534' not in contents[1]["data"] and '"uid":65534' in contents[0]["data"]

# 3. The log, cycle by cycle; the second cycle sends nothing.
l1, r1, l3, r3 = (sha(c["data"]) for c in contents)
cycles, current = [], None
for line in messages:
    if line == "I Starting qelThread..":
        current = []
        cycles.append(current)
    elif current is not None:
        current.append(line)
assert len(cycles) == 3, len(cycles)
def in_order(lines, wanted, what):
    pos = 0
    for want in wanted:
        if want not in lines[pos:]:
            print("%s: missing after line %d: %r" % (what, pos, want), file=sys.stderr)
            sys.exit(1)
        pos = lines.index(want, pos) + 1
def run_lines(procs, old, new, sent):
    roots = sum(1 for p in procs.values() if p["ruid"] == 0)
    lines = []
    for task, kind, count, filt, (o, n) in ((3, "list_proc", len(procs), 511, (old[0], new[0])),
                                            (4, "list_root_proc", roots, 31, (old[1], new[1]))):
        lines += ["D Execute the task #%d %s" % (task, kind),
                  "I Read %d out of %d processes with filter %d" % (count, len(procs), filt),
                  "D [%s] old_hash:%s new_hash:%s" % (kind, o, n)]
        lines += ["D Send to Heuristic"] if sent else []
        lines += ["D successfully completed."]
    return lines + ["D Execute the task #0 update", "I Report sent", "D I'm finishing!"]
in_order(messages, ["D Out fields set to 511", "D Out fields set to 31", "I Starting qelThread.."],
         "start-up")
in_order(cycles[0], run_lines(cycle1, (empty_hash,) * 2, (l1, r1), True), "cycle 1")
in_order(cycles[1], run_lines(cycle1, (l1, r1), (l1, r1), False), "cycle 2")
assert "D Send to Heuristic" not in cycles[1], "the second cycle sent a list"
in_order(cycles[2], run_lines(cycle3, (l1, r1), (l3, r3), True), "cycle 3")
for pid, proc in cycle1.items():
    for name in ("cmdline", "environ"):
        if proc[name] == "":
            in_order(cycles[0], ["D No bytes read from /proc/%s/%s" % (pid, name)], "cycle 1")

# 4. Each cycle report carries both tasks' fragments with the lists' hashes.
assert [r["kind"] for r in reports] == [602] * 3, reports
for report, hashes in zip(reports, [(l1, r1), (l1, r1), (l3, r3)]):
    fragments = json.loads(report["text"])["35"]
    assert [(f["7"], f["83"], f["84"], f["4"], f["5"]) for f in fragments] == \
        [("list_proc", 3, 3, hashes[0], 0), ("list_root_proc", 4, 4, hashes[1], 0)], fragments
    assert all(sorted(f) == ["0", "4", "41", "5", "7", "83", "84"] for f in fragments)
PY
echo ok
