#!/usr/bin/env bash
# The update task of the real library against kov-sim: a signed rule set is
# stored in the writable task database and the task list is rebuilt from it
# before the cycle ends; a bad signature is refused and stores nothing; the
# service's security level is taken over only when it is 0 or above and
# differs, and then at once.  Signatures are made by the openssl tool with
# the development key.
source "$(dirname "$0")/lib.sh" "$1"

require_development_key
key=$E2E_DEVELOPMENT_KEY

db=$E2E_WRITABLE/.qeldfl6020
seed_task_db "$db" "insert into version values ('version', 3);
insert into tasks (task) values ('{\"taskType\":\"update\"}');"
mounts=$E2E_WORK/mounts
printf '/dev/root / ext4 rw 0 0\n' > "$mounts"
export E2E_BINDS="$mounts:/proc/1/mounts"

# The records of rule set 5 as the library writes them back: the update task
# first, so that a level it takes over applies to the tasks after it.
update='{"taskType":"update","id":0,"enabled":1,"securityLevel":0,"maxRunCount":-1,"settings":{}}'
mounts7='{"taskType":"list_mounts","id":7,"enabled":1,"securityLevel":0,"maxRunCount":-1,"settings":{"ns":1}}'
mounts8='{"taskType":"list_mounts","id":8,"enabled":1,"securityLevel":2,"maxRunCount":-1,"settings":{"ns":1}}'
rules=$(printf '%s\n' "$update" "$mounts7" "$mounts8")

# signed BODY: BODY, a line feed, its signature in hexadecimal, a line feed.
signed() {
    printf '%s\n' "$1"
    printf '%s' "$1" | openssl dgst -sha256 -sign "$key" | od -An -v -tx1 | tr -d ' \n' | tr a-f A-F
    printf '\n'
}
stored_tasks() { sqlite3 "$db" "select task from tasks order by id;"; }
stored_version() { sqlite3 "$db" "select paramkey || '=' || paramval from version order by paramkey;"; }
feedback() { sqlite3 "$KOV_SIM_DB" "select kind || ' ' || version || ' ' || accepted from feedback order by id;"; }
update_requests() {
    sqlite3 "$KOV_SIM_DB" "select arguments from calls where name = 'getUpdate' order by id;"
}
# Number of "is disabled" records of the task with id $1 in the log.
disabled_records() {
    log_messages | grep -c -F "\"47\":\"Task [list_mounts] is disabled.\",\"5\":\"99\",\"84\":$1}" || true
}
run_cycles() {   # run_cycles COUNT
    rm -f "$E2E_LOG"
    run_host --checks "$1" --interval 1500 || fail "qel-host exited with $?"
    [ "$(count_lines "D I'm finishing!")" -eq "$1" ] || fail "expected $1 finished cycles"
}

kov_sim_start
kov_sim_ctl level 1 > /dev/null

# 1. Rule set 5, signed: stored with the service's level, the list rebuilt
# before the cycle ends, and the next cycle runs the new tasks.
signed "{\"tasks\":[$update,$mounts7,$mounts8]}" > "$E2E_WORK/rules5"
kov_sim_ctl publish 5 "$E2E_WORK/rules5" > /dev/null
run_cycles 2
expect_in_order "I Starting qelThread.." "D Execute the task #0 update" "D Returned 1" \
    "I Rule-set update. Restart code -371489" "I Update received." "D Build tasks.." \
    "D I'm finishing!" \
    "I Starting qelThread.." "D Execute the task #0 update" "D No updates available" \
    "D Execute the task #7 list_mounts" "D successfully completed." \
    "D Execute the task #8 list_mounts" "D I'm finishing!"
[ "$(disabled_records 8)" -eq 1 ] || fail "task 8 (level 2) ran at level 1"
[ "$(stored_tasks)" = "$rules" ] || fail "stored tasks: $(stored_tasks)"
[ "$(stored_version)" = "$(printf 'seclevel=1\nversion=5')" ] || fail "stored version: $(stored_version)"
[ "$(feedback)" = "604 5 1" ] || fail "feedback: $(feedback)"
# Cycle 1 asked about version 3, cycle 2 about the stored 5.
[ "$(update_requests)" = "$(printf 'kind=604 version=3\nkind=604 version=5')" ] ||
    fail "getUpdate calls: $(update_requests)"

# 2. A level below 0, and the level already stored: nothing changes and
# nothing is written; task 7 (level 0) still runs, task 8 (level 2) does not.
snapshot=$E2E_WORK/db.before
cp "$db" "$snapshot"
for level in -1 1; do
    kov_sim_ctl level "$level" > /dev/null
    run_cycles 1
    expect_in_order "D Returned $level" "D No updates available" \
        "D Execute the task #7 list_mounts" "D successfully completed." \
        "D Execute the task #8 list_mounts" "D I'm finishing!"
    [ "$(disabled_records 7)" -eq 0 ] || fail "level $level: task 7 did not run"
    [ "$(disabled_records 8)" -eq 1 ] || fail "level $level: task 8 ran"
    cmp -s "$db" "$snapshot" || fail "level $level: the task database was written"
done

# 3. Level 2: stored alone, and task 8 runs in the same cycle.
kov_sim_ctl level 2 > /dev/null
run_cycles 1
expect_in_order "D Returned 2" "D No updates available" "D Execute the task #8 list_mounts" \
    "D successfully completed." "D I'm finishing!"
[ "$(disabled_records 8)" -eq 0 ] || fail "task 8 did not run at level 2"
[ "$(stored_version)" = "$(printf 'seclevel=2\nversion=5')" ] || fail "stored version: $(stored_version)"
[ "$(stored_tasks)" = "$rules" ] || fail "stored tasks: $(stored_tasks)"

# 4. Rule set 6 with the signature of another body: refused, nothing
# written, and the next cycle still asks about the stored version 5: the
# service's 6 is covered by no signature.  It is handed the same text, which
# is refused at once, with negative feedback again.
cp "$db" "$snapshot"
{ printf '{"tasks":[%s]}\n' "$update"; signed "{\"tasks\":[$update,$mounts7,$mounts8]}" | tail -n 1; } \
    > "$E2E_WORK/rules6"
kov_sim_ctl publish 6 "$E2E_WORK/rules6" > /dev/null
run_cycles 2
expect_in_order "D Execute the task #0 update" "W Bad signature :(" "W Error parsing update" \
    "D I'm finishing!" "D Execute the task #0 update" \
    "D Same update text as refused before (version 6): refused without a check" \
    "W Error parsing update" "D I'm finishing!"
[ "$(count_lines "W Bad signature :(")" -eq 1 ] || fail "the same text was checked twice"
[ "$(count_lines "I Update received.")" -eq 0 ] || fail "a refused update was received"
cmp -s "$db" "$snapshot" || fail "the task database was written"
[ "$(feedback)" = "$(printf '604 5 1\n604 6 0\n604 6 0')" ] || fail "feedback: $(feedback)"
[ "$(update_requests | tail -n 2)" = "$(printf 'kind=604 version=5\nkind=604 version=5')" ] ||
    fail "getUpdate calls: $(update_requests)"

kov_sim_stop
echo ok
