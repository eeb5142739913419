#!/usr/bin/env bash
# qel-report changes over a real cycle pair: the library lists a folder and
# has files checked, through qel-host against kov-sim, once; then a file is
# added (its name with a line feed and a backslash), one removed, one's mode
# changed, and the service's verdict on a checked file changes; a second
# host runs the next cycle against the same kov-sim.  The changes must be
# exactly those, in the tables and in the JSON, with nothing on stderr.
# Usage: changes_real_cycles_test.sh OUT_DIR
source "$(dirname "$0")/../e2e/lib.sh" "$1"

tree=$E2E_WORK/tree
mkdir -p "$tree/sub"
printf 'a\n' > "$tree/keep"
printf 'b\n' > "$tree/gone"
printf 'c\n' > "$tree/sub/mode"
printf '#!/bin/sh\n' > "$tree/tool"
seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 3);
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":4,\"settings\":{\"dir\":\"$tree\",\"depth\":2}}');
insert into tasks (task) values ('{\"taskType\":\"check_file\",\"id\":5,\"settings\":{\"files\":[\"$tree/tool\"]}}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"
kov_sim_start
run_host --checks 1 --interval 1000 || fail "first cycle: qel-host exited with $?"

printf 'new\n' > "$tree/new"$'\n'"line\\x"
rm "$tree/gone"
chmod 700 "$tree/sub/mode"
kov_sim_ctl verdict "$(sha256sum "$tree/tool" | cut -d' ' -f1)" 1 42 >/dev/null
run_host --checks 1 --interval 1000 || fail "second cycle: qel-host exited with $?"
kov_sim_stop

report=$E2E_TOOLS_OUT/qel-report
"$report" changes --db "$KOV_SIM_DB" > "$E2E_WORK/changes.txt" 2> "$E2E_WORK/changes.err" ||
    fail "qel-report changes: $(cat "$E2E_WORK/changes.err")"
[ ! -s "$E2E_WORK/changes.err" ] || fail "messages on stderr: $(cat "$E2E_WORK/changes.err")"
rows=($(sqlite3 "$KOV_SIM_DB" "select id from reports where kind = 602 order by id;"))
[ "${#rows[@]}" = 2 ] || fail "expected two cycle reports, got ${rows[*]}"
times=($(sqlite3 "$KOV_SIM_DB" "select time from reports where kind = 602 order by id;"))
arrow=$'\xe2\x86\x92'
expected="row ${rows[0]}, recorded ${times[0]}: nothing to compare with
row ${rows[1]}, recorded ${times[1]}:
  task 4 list_dir, against row ${rows[0]}:
    + entry +++++++++++ $tree/new\\nline\\\\x
    - entry ----------- $tree/gone
    ~ entry .p......... $tree/sub/mode: mode 000081A4 (-rw-r--r--) $arrow 000081C0 (-rwx------)
  task 5 check_file, against row ${rows[0]}:
    ~ file $tree/tool: verdict not malicious $arrow malicious (detail 42)"
[ "$(cat "$E2E_WORK/changes.txt")" = "$expected" ] ||
    fail "changes differ:
$(diff <(echo "$expected") "$E2E_WORK/changes.txt")"

"$report" changes --db "$KOV_SIM_DB" --json --task 4 > "$E2E_WORK/changes.json" ||
    fail "qel-report changes --json failed"
python3 - "$E2E_WORK/changes.json" "$tree" "${rows[1]}" <<'PY' || fail "JSON changes differ"
import json, sys
path, tree, row = sys.argv[1], sys.argv[2], int(sys.argv[3])
changes = [json.loads(line) for line in open(path, encoding="utf-8")]
got = [(c["change"], c["key"], c["attribute"], c["code"]) for c in changes]
want = [("added", tree + "/new\\nline\\\\x", None, "+++++++++++"),
        ("removed", tree + "/gone", None, "-----------"),
        ("changed", tree + "/sub/mode", "mode", ".p.........")]
assert got == want, got
for c in changes:
    assert c["row"] == row and c["taskId"] == 4 and c["type"] == "list_dir", c
PY
# "changes" is a command word; a file of that name is given as ./changes.
(cd "$E2E_WORK" && sqlite3 "$KOV_SIM_DB" "select text from reports where kind = 602;" > changes &&
    "$report" ./changes > lines.txt) || fail "qel-report ./changes failed"
grep -q "rule-set version 3" "$E2E_WORK/lines.txt" || fail "./changes not read as report lines"
"$report" changes --help | grep -q "^Usage: qel-report changes --db DATABASE" ||
    fail "qel-report changes --help"
"$report" --help | grep -q "a file named changes is given as ./changes" ||
    fail "qel-report --help does not say how to name a file called changes"
echo "PASS"
