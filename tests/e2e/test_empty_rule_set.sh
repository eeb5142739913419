#!/usr/bin/env bash
# An empty signed rule set ("tasks":[]) is taken once: the writable task
# database then holds version 9 and no task, so the list is rebuilt from the
# installed copy, whose update record (of version 3) must still ask the
# service about version 9.  Asked about 3, the service would deliver the
# same empty rule set every cycle, and it would be written and acknowledged
# again each time.
source "$(dirname "$0")/lib.sh" "$1"

require_development_key
seed_task_db "$E2E_INSTALLED/.qeldfl6020" "insert into version values ('version', 3);
insert into tasks (task) values ('{\"taskType\":\"update\"}');
insert into tasks (task) values ('{\"taskType\":\"list_mounts\",\"id\":4,\"settings\":{\"ns\":1}}');"
rules=$E2E_WORK/empty.json
printf '{"tasks":[]}\n' > "$rules"

kov_sim_start
kov_sim_ctl publish-rules 9 "$rules" --key "$E2E_DEVELOPMENT_KEY" > /dev/null ||
    fail "publish-rules exited with $?"
# Each pause outlasts a cycle, on an emulated ARM machine too.
run_host --checks 3 --interval 2000 || fail "qel-host exited with $?"
[ "$(count_lines "D I'm finishing!")" -eq 3 ] || fail "expected three finished cycles"
[ "$(count_lines "I Update received.")" -eq 1 ] || fail "the empty rule set was taken more than once"
feedback=$(sqlite3 "$KOV_SIM_DB" "select kind || ' ' || version || ' ' || accepted from feedback order by id;")
[ "$feedback" = "604 9 1" ] || fail "feedback: $feedback"
asked=$(sqlite3 "$KOV_SIM_DB" "select arguments from calls where name = 'getUpdate' order by id;")
[ "$(echo "$asked" | wc -l)" -eq 3 ] || fail "getUpdate calls: $asked"
# The installed tasks still run in every cycle.
[ "$(count_lines "D Execute the task #4 list_mounts")" -eq 3 ] || fail "list_mounts did not run every cycle"
stored=$(sqlite3 "$E2E_WRITABLE/.qeldfl6020" "select paramval from version where paramkey = 'version';
select count(*) from tasks;")
[ "$stored" = "$(printf '9\n0')" ] || fail "stored: $stored"
kov_sim_stop
echo ok
