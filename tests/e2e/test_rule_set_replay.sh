#!/usr/bin/env bash
# A replaying service against the real library: a device that holds rule
# set 9, signed with its version, is handed the signed rule set 5, under its
# own version and under version 12.  Both are refused with negative
# feedback, the stored rule set, version and signed floor stay, and every
# next cycle asks about 9 again (the same text again is refused without a
# second check); a signed rule set 10 is then stored and raises the floor.
# The rule sets are signed with qel-ruleset sign --version and kov-sim ctl
# publish-rules.
source "$(dirname "$0")/lib.sh" "$1"

require_development_key
key=$E2E_DEVELOPMENT_KEY

db=$E2E_WRITABLE/.qeldfl6020
seed_task_db "$db" "insert into version values ('version', 9);
insert into version values ('signedfloor', '9');
insert into version values ('seclevel', 0);
insert into tasks (task) values ('{\"taskType\":\"update\"}');
insert into tasks (task) values ('{\"taskType\":\"list_mounts\",\"id\":9,\"settings\":{\"ns\":1}}');"
mounts=$E2E_WORK/mounts
printf '/dev/root / ext4 rw 0 0\n' > "$mounts"
export E2E_BINDS="$mounts:/proc/1/mounts"

stored() { sqlite3 "$db" "select paramkey || '=' || paramval from version order by paramkey; select task from tasks order by id;"; }
feedback() { sqlite3 "$KOV_SIM_DB" "select version || ' ' || accepted from feedback order by id;"; }
update_requests() {
    sqlite3 "$KOV_SIM_DB" "select arguments from calls where name = 'getUpdate' order by id;"
}
run_cycles() {   # run_cycles COUNT
    rm -f "$E2E_LOG"
    run_host --checks "$1" --interval 1500 || fail "qel-host exited with $?"
    [ "$(count_lines "D I'm finishing!")" -eq "$1" ] || fail "expected $1 finished cycles"
    [ "$(count_lines "I Update received.")" -eq 0 ] || fail "a replayed rule set was received"
}
rules() {   # rules ID: a rule set of the update task and a mounts task ID
    printf '{"tasks":[{"taskType":"update"},{"taskType":"list_mounts","id":%s,"settings":{"ns":1}}]}\n' "$1"
}
refused_5_below_9="W Rule-set update refused: signed version 5 is lower than the stored signed version 9"
refused_5_as_12="W Rule-set update refused: signed version 5 differs from the delivered version 12"

rules 5 > "$E2E_WORK/rules5.json"
"$E2E_TOOLS_OUT/qel-ruleset" sign --key "$key" --version 5 -o "$E2E_WORK/rules5.update" \
    "$E2E_WORK/rules5.json" || fail "qel-ruleset refuses rule set 5"
before=$(stored)

kov_sim_start
# 1. Rule set 5 under its own version, replayed although the device asks
# about 9.
kov_sim_ctl publish 5 "$E2E_WORK/rules5.update"
kov_sim_ctl replay 5
run_cycles 1
expect_in_order "D Execute the task #0 update" "Version: 5" \
    "$refused_5_below_9" "W Error parsing update" "D Execute the task #9 list_mounts" "D I'm finishing!"
[ "$(stored)" = "$before" ] || fail "stored after the replay of 5: $(stored)"

# 2. Rule set 5 under version 12, above the one asked: refused, and the
# next cycle asks about 9 again and is handed the same text, which is
# refused at once.
kov_sim_ctl replay off
kov_sim_ctl publish 12 "$E2E_WORK/rules5.update" 2> /dev/null
run_cycles 2
expect_in_order "Version: 12" "$refused_5_as_12" "W Error parsing update" \
    "D Execute the task #9 list_mounts" "D I'm finishing!" \
    "Version: 12" "D Same update text as refused before (version 12): refused without a check" \
    "W Error parsing update" "D I'm finishing!"
[ "$(count_lines "$refused_5_as_12")" -eq 1 ] || fail "the same text was checked twice"
[ "$(stored)" = "$before" ] || fail "stored after rule set 5 as 12: $(stored)"
[ "$(feedback)" = "$(printf '5 0\n12 0\n12 0')" ] || fail "feedback: $(feedback)"
[ "$(update_requests)" = "$(printf 'kind=604 version=9\nkind=604 version=9\nkind=604 version=9')" ] ||
    fail "getUpdate calls: $(update_requests)"

# 3. Rule set 10, signed with its version: stored, and the next cycle asks
# about 10.
kov_sim_ctl unpublish 12
rules 10 > "$E2E_WORK/rules10.json"
kov_sim_ctl publish-rules 10 "$E2E_WORK/rules10.json" --key "$key"
rm -f "$E2E_LOG"
run_host --checks 2 --interval 1500 || fail "qel-host exited with $?"
expect_in_order "Version: 10" "I Rule-set update. Restart code -371489" \
    "I Update received." "D I'm finishing!" "D No updates available" \
    "D Execute the task #10 list_mounts" "D I'm finishing!"
[ "$(count_lines "W Rule-set update refused:" )" -eq 0 ] || fail "rule set 10 was refused"
[ "$(sqlite3 "$db" "select paramval from version where paramkey in ('version', 'signedfloor') order by paramkey;")" = "$(printf '10\n10')" ] ||
    fail "stored: $(stored)"
sqlite3 "$db" "select task from tasks;" | grep -q -F '"id":10,' || fail "stored tasks: $(stored)"
[ "$(feedback | tail -n 1)" = "10 1" ] || fail "feedback: $(feedback)"
[ "$(update_requests | tail -n 2)" = "$(printf 'kind=604 version=9\nkind=604 version=10')" ] ||
    fail "getUpdate calls: $(update_requests)"

kov_sim_stop
echo ok
