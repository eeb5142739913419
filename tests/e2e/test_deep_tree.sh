#!/usr/bin/env bash
# The "list_dir" task of the real library over a tree 1,500 levels deep (a
# chain of folders "d" below a top folder; the deepest path stays below
# PATH_MAX): with depth 1500 the cycle ends and kov-sim receives a listing
# of 1,500 blocks, the top folder's and those of the folders down to level
# 1,499, whose block still names the deepest folder; with depth 1501 it
# receives 1,501 blocks, the deepest folder's one empty.  Both listings are
# compared line by line with what the file system gives for each folder.
source "$(dirname "$0")/lib.sh" "$1"

levels=1500
top=$E2E_WORK/tree
deepest=$top$(printf '/d%.0s' $(seq 1 "$levels"))
path_max=$(getconf PATH_MAX /)
[ "${#deepest}" -lt "$path_max" ] ||
    fail "fixture: the deepest path has ${#deepest} bytes, PATH_MAX is $path_max (set TMPDIR to a shorter folder)"
python3 -c '
import os, sys
path = sys.argv[1]
os.mkdir(path)
for _ in range(int(sys.argv[2])):
    path += "/d"
    os.mkdir(path)' "$top" "$levels"
[ -d "$deepest" ] && [ ! -e "$deepest/d" ] || fail "fixture: the tree was not made"

seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 6);
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":41,\"settings\":{\"dir\":\"$top\",\"depth\":$levels}}');
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":42,\"settings\":{\"dir\":[\"$top\"],\"depth\":$((levels + 1))}}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"

# Inside the namespace (where the owners are those the library sees): one
# cycle (the host is ended once the log shows that the cycle has ended; a
# walk of 1,500 folders takes seconds under an emulator), then each
# folder's one entry as lstat gives it, top first.
cat > "$E2E_WORK/inside.sh" <<EOF
set -euo pipefail
$(printf '%q ' "${E2E_HOST[@]}")--steps init,check,sleep:300000,shutdown &
host=\$!
for _ in \$(seq 1 6000); do
    grep -q -F "[SECURE_LOG] I'm finishing!" "$E2E_LOG" 2>/dev/null && break
    kill -0 \$host || break
    sleep 0.05
done
kill -TERM \$host
wait \$host || true
python3 -c '
import json, os, sys
entries, path = [], sys.argv[1]
while True:
    names = os.listdir(path)
    entry = None
    if names:
        st = os.lstat(os.path.join(path, names[0]))
        entry = [names[0], st.st_size, st.st_mode, st.st_uid, st.st_gid, st.st_nlink]
    entries.append([path, len(names), entry])
    if not names:
        break
    path = os.path.join(path, names[0])
json.dump(entries, open(sys.argv[2], "w"))
' "$top" "$E2E_WORK/tree.json"
EOF

kov_sim_start
DLOG_FILE=$E2E_LOG in_namespace bash "$E2E_WORK/inside.sh" || fail "the cycle or the tree read failed ($?)"
sqlite3 -json "$KOV_SIM_DB" "select type, description, extra, flags, sha256, data from contents order by id;" \
    > "$E2E_WORK/contents.json"
sqlite3 -json "$KOV_SIM_DB" "select kind, text from reports order by id;" > "$E2E_WORK/reports.json"
kov_sim_stop
expect_in_order "D Execute the task #41 list_dir" "I Enter to  the directory $top" \
    "D Send to Heuristic" "D successfully completed." \
    "D Execute the task #42 list_dir" "I Enter to  the directory $deepest" \
    "D Send to Heuristic" "D successfully completed." "I Report sent" "D I'm finishing!"
[ "$(count_lines "I Enter to  the directory $deepest")" -eq 1 ] ||
    fail "the deepest folder was entered $(count_lines "I Enter to  the directory $deepest") times, not once"

python3 - "$E2E_WORK" "$top" "$levels" <<'PY' || fail "listings not as expected"
import hashlib, json, os, sys

work, top, levels = sys.argv[1], sys.argv[2], int(sys.argv[3])
def load(name):
    with open(os.path.join(work, name)) as f:
        return json.load(f)
tree, contents, reports = load("tree.json"), load("contents.json"), load("reports.json")

# The tree is the chain the test made: one folder "d" in each folder but
# the deepest, which is empty.
assert len(tree) == levels + 1, len(tree)
for level, (path, count, entry) in enumerate(tree):
    assert path == top + "/d" * level, (level, path)
    if level < levels:
        assert count == 1 and entry[0] == "d" and (entry[2] & 0o170000) == 0o040000, (path, entry)
    else:
        assert count == 0, (path, count)

def block(path, count, entry):
    text = "[" + path + "]\n"
    if count:
        name, size, mode, uid, gid, links = entry
        text += "%s %d %08X %d %d %d\n" % (name, size, mode, uid, gid, links)
    return text

# Depth N lists the top folder and the folders down to N - 1 levels below it.
want = {41: "".join(block(*f) for f in tree[:levels]),
        42: "".join(block(*f) for f in tree)}
assert [c["type"] for c in contents] == ["list_dir", "list_dir"], \
    [(c["type"], c["description"]) for c in contents]
for c, task, blocks in zip(contents, (41, 42), (levels, levels + 1)):
    data = c["data"]
    got = [line for line in data.split("\n") if line.startswith("[")]
    assert len(got) == blocks, "task %d: %d blocks, expected %d" % (task, len(got), blocks)
    if data != want[task]:
        for i, (g, w) in enumerate(zip(data.split("\n"), want[task].split("\n"))):
            assert g == w, "task %d, line %d: got %r, expected %r" % (task, i, g[:200], w[:200])
        assert False, "task %d: lengths differ" % task
    assert c["description"] == top + " ", c["description"]
    assert c["sha256"] == hashlib.sha256(data.encode()).hexdigest().upper(), task
    assert c["extra"] == "" and c["flags"] == 0, c

assert [r["kind"] for r in reports] == [602], reports
report = json.loads(reports[0]["text"])
assert report["43"] == 6, report
assert [(f["83"], f["7"], f["4"], f["5"]) for f in report["35"]] == \
    [(41, "list_dir", contents[0]["sha256"], 0), (42, "list_dir", contents[1]["sha256"], 0)], \
    report["35"]
PY
echo ok
