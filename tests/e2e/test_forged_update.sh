#!/usr/bin/env bash
# One forged reply: whoever answers in the service's place hands the device
# a text with a bad signature under 4294967295.  It is refused with negative
# feedback, and the version the device asks about stays the one it holds:
# the signed rule set 8 published a second later is delivered and stored at
# the very next cycle of the same host, without a restart.
source "$(dirname "$0")/lib.sh" "$1"

require_development_key
key=$E2E_DEVELOPMENT_KEY

db=$E2E_WRITABLE/.qeldfl6020
seed_task_db "$db" "insert into version values ('version', 3);
insert into tasks (task) values ('{\"taskType\":\"update\"}');"
mounts=$E2E_WORK/mounts
printf '/dev/root / ext4 rw 0 0\n' > "$mounts"
export E2E_BINDS="$mounts:/proc/1/mounts"

feedback() { sqlite3 "$KOV_SIM_DB" "select version || ' ' || accepted from feedback order by id;"; }
update_requests() {
    sqlite3 "$KOV_SIM_DB" "select arguments from calls where name = 'getUpdate' order by id;"
}

printf '{"tasks":[{"taskType":"update"}]}\n00\n' > "$E2E_WORK/forged"
printf '{"tasks":[{"taskType":"update"},{"taskType":"list_mounts","id":8,"settings":{"ns":1}}]}\n' \
    > "$E2E_WORK/rules8.json"

kov_sim_start
kov_sim_ctl publish 4294967295 "$E2E_WORK/forged"

# The first cycle meets the forged reply; once it has ended, the forgery is
# withdrawn and rule set 8 published, well before the second check (5 s
# after the first cycle ended, even on an emulated ARM machine).
rm -f "$E2E_LOG"
run_host --steps init,check,settle,sleep:5000,check,settle,shutdown &
host=$!
for _ in $(seq 1 4800); do
    [ "$(count_lines "D I'm finishing!")" -eq 0 ] || break
    sleep 0.05
done
[ "$(count_lines "D I'm finishing!")" -eq 1 ] || fail "the first cycle did not end in time"
kov_sim_ctl unpublish 4294967295
kov_sim_ctl publish-rules 8 "$E2E_WORK/rules8.json" --key "$key"
wait "$host" || fail "qel-host exited with $?"

expect_in_order "Version: 4294967295" "W Bad signature :(" "W Error parsing update" \
    "D I'm finishing!" "Version: 8" "I Rule-set update. Restart code -371489" \
    "I Update received." "D I'm finishing!"
[ "$(count_lines "D I'm finishing!")" -eq 2 ] || fail "expected 2 finished cycles"
[ "$(update_requests)" = "$(printf 'kind=604 version=3\nkind=604 version=3')" ] ||
    fail "getUpdate calls: $(update_requests)"
[ "$(feedback)" = "$(printf -- '-1 0\n8 1')" ] || fail "feedback: $(feedback)"
[ "$(sqlite3 "$db" "select paramkey || '=' || paramval from version order by paramkey;")" = \
    "$(printf 'seclevel=0\nsignedfloor=8\nversion=8')" ] || fail "stored: $(sqlite3 "$db" "select * from version;")"
sqlite3 "$db" "select task from tasks;" | grep -q -F '"id":8,' || fail "rule set 8 not stored"

kov_sim_stop
echo ok
