#!/usr/bin/env bash
# The signed floor against a replaying service: a device stores rule set 9,
# signed with its version, and with it the floor 9.  The service then
# replays an old rule set signed without a version, under 4294967295,
# whatever the device asks about.  It is refused at every cycle (checked
# once, then refused at once) and again after a restart, which reads the
# floor back; nothing is stored, the tasks of rule set 9 keep running, and
# every cycle asks about 9.  Rule set 10, signed with its version, is then
# published, stored, and raises the floor.
source "$(dirname "$0")/lib.sh" "$1"

require_development_key
key=$E2E_DEVELOPMENT_KEY

db=$E2E_WRITABLE/.qeldfl6020
seed_task_db "$db" "insert into version values ('version', 3);
insert into tasks (task) values ('{\"taskType\":\"update\"}');"
mounts=$E2E_WORK/mounts
printf '/dev/root / ext4 rw 0 0\n' > "$mounts"
export E2E_BINDS="$mounts:/proc/1/mounts"

version_rows() { sqlite3 "$db" "select paramkey || '=' || paramval from version order by paramkey;"; }
stored() { version_rows; sqlite3 "$db" "select task from tasks order by id;"; }
feedback() { sqlite3 "$KOV_SIM_DB" "select version || ' ' || accepted from feedback order by id;"; }
update_requests() {
    sqlite3 "$KOV_SIM_DB" "select arguments from calls where name = 'getUpdate' order by id;"
}
run_cycles() {   # run_cycles COUNT
    rm -f "$E2E_LOG"
    run_host --checks "$1" --interval 1500 || fail "qel-host exited with $?"
    [ "$(count_lines "D I'm finishing!")" -eq "$1" ] || fail "expected $1 finished cycles"
}
rules() {   # rules ID: a rule set of the update task and a mounts task ID
    printf '{"tasks":[{"taskType":"update"},{"taskType":"list_mounts","id":%s,"settings":{"ns":1}}]}\n' "$1"
}
ratchet="W Rule-set update refused: no signed version, and the stored rule set is signed with version 9"
same="D Same update text as refused before (version 4294967295): refused without a check"

kov_sim_start

# 1. Rule set 9, signed with its version: stored with the floor 9.
rules 9 > "$E2E_WORK/rules9.json"
kov_sim_ctl publish-rules 9 "$E2E_WORK/rules9.json" --key "$key"
run_cycles 1
expect_in_order "Version: 9" "I Rule-set update. Restart code -371489" "I Update received." \
    "D I'm finishing!"
[ "$(version_rows)" = "$(printf 'seclevel=0\nsignedfloor=9\nversion=9')" ] ||
    fail "stored: $(version_rows)"
"$E2E_TOOLS_OUT/qel-ruleset" show "$db" | grep -q -x -F "signed-floor 9" ||
    fail "qel-ruleset show: $("$E2E_TOOLS_OUT/qel-ruleset" show "$db")"

# 2. An old rule set, signed before versions were signed (no mounts task),
# replayed under 4294967295: refused by the full check, then at once.
printf '{"tasks":[{"taskType":"update"}]}\n' > "$E2E_WORK/old.json"
"$E2E_TOOLS_OUT/qel-ruleset" sign --key "$key" -o "$E2E_WORK/old.update" "$E2E_WORK/old.json" ||
    fail "qel-ruleset refuses the old rule set"
kov_sim_ctl publish 4294967295 "$E2E_WORK/old.update"
kov_sim_ctl replay 4294967295
before=$(stored)
run_cycles 2
expect_in_order "Version: 4294967295" "$ratchet" "W Error parsing update" \
    "D Execute the task #9 list_mounts" "D I'm finishing!" \
    "Version: 4294967295" "$same" "W Error parsing update" \
    "D Execute the task #9 list_mounts" "D I'm finishing!"
[ "$(count_lines "$ratchet")" -eq 1 ] || fail "the same text was checked twice"

# 3. A restart reads the floor back: refused again.
run_cycles 1
expect_in_order "D Read version = 9" "Version: 4294967295" "$ratchet" "W Error parsing update" \
    "D Execute the task #9 list_mounts" "D I'm finishing!"
[ "$(count_lines "I Update received.")" -eq 0 ] || fail "the replayed rule set was received"
[ "$(stored)" = "$before" ] || fail "stored after the replay: $(stored)"
[ "$(feedback)" = "$(printf '9 1\n-1 0\n-1 0\n-1 0')" ] || fail "feedback: $(feedback)"
[ "$(update_requests)" = "$(printf 'kind=604 version=%s\n' 3 9 9 9 | head -c -1)" ] ||
    fail "getUpdate calls: $(update_requests)"

# 4. Rule set 10, signed with its version, published in place of the
# replay: stored, and the floor is 10.
kov_sim_ctl replay off
kov_sim_ctl unpublish 4294967295
rules 10 > "$E2E_WORK/rules10.json"
kov_sim_ctl publish-rules 10 "$E2E_WORK/rules10.json" --key "$key"
run_cycles 2
expect_in_order "Version: 10" "I Rule-set update. Restart code -371489" "I Update received." \
    "D I'm finishing!" "D No updates available" "D Execute the task #10 list_mounts" \
    "D I'm finishing!"
[ "$(version_rows)" = "$(printf 'seclevel=0\nsignedfloor=10\nversion=10')" ] ||
    fail "stored: $(version_rows)"
[ "$(feedback | tail -n 1)" = "10 1" ] || fail "feedback: $(feedback)"
[ "$(update_requests | tail -n 2)" = "$(printf 'kind=604 version=9\nkind=604 version=10')" ] ||
    fail "getUpdate calls: $(update_requests)"

kov_sim_stop
echo ok
