#!/usr/bin/env bash
# Rule sets nested as deeply as the library's JSON reader takes them: 40
# levels, counting the rule set's object, its "tasks" array, a task record,
# the record's settings, 35 arrays and the number inside them.  Such a rule
# set is read from the writable task database and taken as a signed update
# from kov-sim, and its task runs; one level deeper is refused in both
# places (the database row is skipped, the update is refused with feedback
# and nothing is stored), and every cycle still ends and reports.
source "$(dirname "$0")/lib.sh" "$1"

require_development_key
key=$E2E_DEVELOPMENT_KEY
pub=${key%.key.pem}.pub.pem

db=$E2E_WRITABLE/.qeldfl6020
mounts=$E2E_WORK/mounts
printf '/dev/root / ext4 rw 0 0\n' > "$mounts"
export E2E_BINDS="$mounts:/proc/1/mounts"
mounts_hash=$(sha256sum < "$mounts" | cut -d' ' -f1 | tr a-f A-F)

# rules ID ARRAYS [update]: a rule set whose list_mounts task ID has, among
# its settings, ARRAYS arrays nested around the number 1; with "update" an
# update task comes first.
rules() {
    python3 - "$@" <<'PY'
import sys
task_id, arrays = int(sys.argv[1]), int(sys.argv[2])
tasks = ['{"taskType":"update"}'] if sys.argv[3:] == ["update"] else []
tasks.append('{"taskType":"list_mounts","id":%d,"settings":{"ns":1,"deep":%s}}'
             % (task_id, "[" * arrays + "1" + "]" * arrays))
print('{"tasks":[' + ",".join(tasks) + "]}")
PY
}
# depth TEXT: the deepest nesting of TEXT, the innermost value counted.
depth() {
    python3 -c '
import json, sys
def depth(v):
    if isinstance(v, dict):
        return 1 + max([depth(x) for x in v.values()] + [0])
    if isinstance(v, list):
        return 1 + max([depth(x) for x in v] + [0])
    return 1
print(depth(json.loads(sys.argv[1])))' "$1"
}
deepest=$(rules 4 35 update) deeper=$(rules 5 36)
[ "$(depth "$deepest")" -eq 40 ] && [ "$(depth "$deeper")" -eq 41 ] ||
    fail "fixture: nesting $(depth "$deepest") and $(depth "$deeper"), not 40 and 41"

reports() { sqlite3 "$KOV_SIM_DB" "select kind || ' ' || text from reports order by id;"; }
feedback() { sqlite3 "$KOV_SIM_DB" "select kind || ' ' || version || ' ' || accepted from feedback order by id;"; }
# check_report N VERSION TASK: the Nth report (from 1) is a cycle report
# of rule-set VERSION whose one task fragment is list_mounts TASK with the
# hash of the mount table.
check_report() {
    local report
    report=$(sqlite3 "$KOV_SIM_DB" "select kind || ' ' || text from reports order by id limit 1 offset $(($1 - 1));")
    python3 - "$report" "$2" "$3" "$mounts_hash" <<'PY' || fail "report $1 not as expected: $report"
import json, sys
kind, text = sys.argv[1].split(" ", 1)
version, task, digest = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
assert kind == "602", kind
report = json.loads(text)
assert report["43"] == version, report
assert [(f["7"], f["83"], f["4"], f["5"]) for f in report["35"]] == \
    [("list_mounts", task, digest, 0)], report["35"]
PY
}
run_cycles() {   # run_cycles COUNT
    rm -f "$E2E_LOG"
    run_host --checks "$1" --interval 1500 || fail "qel-host exited with $?"
    [ "$(count_lines "D I'm finishing!")" -eq "$1" ] || fail "expected $1 finished cycles"
}
escape_sql() { printf '%s' "$1" | sed "s/'/''/g"; }

# 1. The task database: a row nested 40 deep is read and its task runs.
seed_task_db "$db" "insert into version values ('version', 3);
insert into tasks (task) values ('$(escape_sql "$deepest")');"
kov_sim_start
run_cycles 1
expect_in_order "D Reading tasks from '/opt/usr/apps/qel/.qeldfl6020'" "D Set record id 1 to list_mounts" \
    "D ..tasks read.." "D QEL init completed" \
    "D Execute the task #0 update" "D No updates available" \
    "D Execute the task #4 list_mounts" "D successfully completed." "I Report sent" "D I'm finishing!"
check_report 1 3 4

# 2. A signed update nested 40 deep: qel-ruleset and the library take it;
# it is stored, and the next cycle runs its task.
printf '%s\n' "$(rules 7 35 update)" > "$E2E_WORK/rules5.json"
"$E2E_TOOLS_OUT/qel-ruleset" sign --key "$key" -o "$E2E_WORK/rules5" "$E2E_WORK/rules5.json" ||
    fail "qel-ruleset refuses the rules nested 40 deep"
verdict=$("$E2E_TOOLS_OUT/qel-ruleset" verify --key "$pub" "$E2E_WORK/rules5") ||
    fail "qel-ruleset verify: $verdict"
[ "$verdict" = "accepted: 2 tasks (update, list_mounts)" ] || fail "qel-ruleset verify: $verdict"
kov_sim_ctl publish 5 "$E2E_WORK/rules5" > /dev/null
run_cycles 2
expect_in_order "I Starting qelThread.." "D Execute the task #0 update" \
    "I Rule-set update. Restart code -371489" "I Update received." "D Build tasks.." "D I'm finishing!" \
    "I Starting qelThread.." "D Execute the task #0 update" "D No updates available" \
    "D Execute the task #7 list_mounts" "D successfully completed." "I Report sent" "D I'm finishing!"
[ "$(feedback)" = "604 5 1" ] || fail "feedback: $(feedback)"
[ "$(sqlite3 "$db" "select paramval from version where paramkey = 'version';")" = 5 ] ||
    fail "rule set 5 was not stored"
[ "$(sqlite3 "$db" "select count(*) from tasks where task like '%\"taskType\":\"list_mounts\",\"id\":7,%';")" -eq 1 ] ||
    fail "stored tasks: $(sqlite3 "$db" "select task from tasks;")"
[ "$(sqlite3 "$KOV_SIM_DB" "select count(*) from reports;")" -eq 3 ] || fail "expected three reports: $(reports)"
check_report 2 3 4
check_report 3 5 7

# 3. A signed update nested 41 deep: refused by both, with feedback;
# nothing is written, and the cycle still runs the stored task and reports.
rules 8 36 update > "$E2E_WORK/rules6.json"
kov_sim_ctl publish-rules 6 "$E2E_WORK/rules6.json" --key "$key" > /dev/null
kov_sim_ctl status > "$E2E_WORK/status"
grep -q -x "update 6 .* bytes" "$E2E_WORK/status" || fail "status: $(cat "$E2E_WORK/status")"
if verdict=$("$E2E_TOOLS_OUT/qel-ruleset" sign --key "$key" "$E2E_WORK/rules6.json" 2>&1); then
    fail "qel-ruleset signs the rules nested 41 deep"
fi
[[ "$verdict" == "qel-ruleset: $E2E_WORK/rules6.json: not JSON: "* ]] ||
    fail "qel-ruleset sign: $verdict"
cp "$db" "$E2E_WORK/db.before"
run_cycles 1
expect_in_order "D Execute the task #0 update" "D Result = 1" \
    "W Json Exception handled by TTaskUpdate::parseUpdate():     Exceeded stackLimit in readValue()." \
    "W Can't parse update!" \
    "D Execute the task #7 list_mounts" "D successfully completed." "I Report sent" "D I'm finishing!"
[ "$(count_lines "I Update received.")" -eq 0 ] || fail "the update nested 41 deep was received"
[ "$(count_lines "D Execute the task #8 list_mounts")" -eq 0 ] || fail "the task nested 41 deep ran"
[ "$(feedback)" = "$(printf '604 5 1\n604 6 0')" ] || fail "feedback: $(feedback)"
cmp -s "$db" "$E2E_WORK/db.before" || fail "the task database was written"
check_report 4 5 7

# 4. The task database again: beside that row, one nested 41 deep is
# skipped, and the rest of the rule set is read and runs.
seed_task_db "$db" "insert into version values ('version', 3);
insert into tasks (task) values ('$(escape_sql "$deepest")');
insert into tasks (task) values ('$(escape_sql "$deeper")');"
kov_sim_ctl reset > /dev/null
run_cycles 1
expect_in_order "D Reading tasks from '/opt/usr/apps/qel/.qeldfl6020'" "D Set record id 1 to list_mounts" \
    "W Can't parse task" "D ..tasks read.." "D QEL init completed" \
    "D Execute the task #0 update" "D No updates available" \
    "D Execute the task #4 list_mounts" "D successfully completed." "I Report sent" "D I'm finishing!"
[ "$(count_lines "D Set record id 2 to list_mounts")" -eq 0 ] || fail "the row nested 41 deep was read"
[ "$(count_lines "D Execute the task #5 list_mounts")" -eq 0 ] || fail "the task nested 41 deep ran"
check_report 1 3 4

kov_sim_stop
echo ok
