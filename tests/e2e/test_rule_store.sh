#!/usr/bin/env bash
# qelInit reads the rule set at the built-in paths: the writable copy first,
# the installed copy when that yields no task, and appends an update task.
source "$(dirname "$0")/lib.sh" "$1"

writable=/opt/usr/apps/qel/.qeldfl6020
installed=/usr/share/qel/.qeldfl6020

# 1. Both copies hold a rule set: only the writable one is read.
seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 21);
    insert into tasks (task) values ('{\"taskType\":\"update\",\"id\":5}');"
seed_task_db "$E2E_INSTALLED/.qeldfl6020" "insert into version values ('version', 3);
    insert into tasks (task) values ('{\"taskType\":\"update\"}');"
run_host --checks 0 --interval 0 || fail "qel-host exited with $?"
expect_in_order "D Build tasks.." "D Reading tasks from '$writable'" "D Read version = 21" \
    "D Set record id 1 to update" "D Read complete. DB closed." "D ..tasks read.." "D QEL init completed"
[ "$(count_lines "D Reading tasks from '$installed'")" -eq 0 ] || fail "installed copy read"
[ "$(count_lines "I Here is no update task! Add update task with default settings")" -eq 0 ] ||
    fail "a second update task was added"

# 2. The writable copy is missing: the installed one is read.
rm -f "$E2E_WRITABLE/.qeldfl6020" "$E2E_LOG"
run_host --checks 0 --interval 0 || fail "qel-host exited with $?"
expect_in_order "W Cannot open '$writable' for read." "W Can't read tasks from '$writable'." \
    "D Reading tasks from '$installed'" "D Read version = 3" "D ..tasks read.."

# 3. No rule set anywhere: an update task is added, and it runs in a cycle.
rm -f "$E2E_INSTALLED/.qeldfl6020" "$E2E_LOG"
run_host --checks 1 --interval 300 || fail "qel-host exited with $?"
expect_in_order "W Can't read tasks from '$writable'." "W Can't read tasks from '$installed'." \
    "D ..tasks read.." "I Here is no update task! Add update task with default settings" \
    "D QEL init completed" "I Starting qelThread.." "D Execute the task #0 update" "D I'm finishing!"
[ ! -e "$E2E_WRITABLE/.qeldfl6020" ] || fail "reading created the writable copy"
echo ok
