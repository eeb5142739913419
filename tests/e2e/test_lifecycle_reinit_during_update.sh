#!/usr/bin/env bash
# qelShutdown, and qelShutdown then qelInit, while the cycle that stored a
# rule-set update is finishing.  The cycle rebuilds only the list of the
# manager it ran with, and only while the library still holds that manager;
# a manager made by qelInit meanwhile is built by qelInit alone and runs the
# new rule set once, in order, at the next check.
source "$(dirname "$0")/lib.sh" "$1"

require_development_key

db=$E2E_WRITABLE/.qeldfl6020
mounts=$E2E_WORK/mounts
printf '/dev/root / ext4 rw 0 0\n' > "$mounts"
export E2E_BINDS="$mounts:/proc/1/mounts"
rules=$E2E_WORK/rules.json
cat > "$rules" <<'JSON'
{"tasks": [
  {"taskType": "update"},
  {"taskType": "list_mounts", "id": 11, "settings": {"ns": 1}},
  {"taskType": "list_mounts", "id": 12, "settings": {"ns": 1}},
  {"taskType": "list_mounts", "id": 13, "settings": {"ns": 1}}
]}
JSON

kov_sim_start
kov_sim_ctl publish-rules 5 "$rules" --key "$E2E_DEVELOPMENT_KEY" > /dev/null

# Every line naming list_mounts holds its thread 150 ms.  A build of either
# list reads 6 such lines (0.9 s).  A cycle of the old list parses the
# update (3 lines) and stores it about 0.5 s after the check, then runs the
# three old tasks (2 lines each) and ends about 1.4 s after the check.  The
# host acts 0.85 s after the check, in between, and a build it starts then
# still runs when the cycle ends.
run_variant() {   # run_variant STEPS
    seed_task_db "$db" "insert into version values ('version', 3);
insert into tasks (task) values ('{\"taskType\":\"update\"}');
insert into tasks (task) values ('{\"taskType\":\"list_mounts\",\"id\":1,\"settings\":{\"ns\":1}}');
insert into tasks (task) values ('{\"taskType\":\"list_mounts\",\"id\":2,\"settings\":{\"ns\":1}}');
insert into tasks (task) values ('{\"taskType\":\"list_mounts\",\"id\":3,\"settings\":{\"ns\":1}}');"
    rm -f "$E2E_LOG"
    DLOG_STALL_ON="list_mounts" DLOG_STALL_MS=150 run_host --steps "$1" ||
        fail "qel-host exited with $? ($1)"
}

# The messages of the thread that logged "Update received.", in order.
updating_thread() {
    python3 - "$E2E_LOG" <<'PY'
import re, sys
lines = [re.match(r"^.\/QEL\(\d+:(\d+)\): \S+: \S+\(\d+\) > \[SECURE_LOG\] (.*)$", line)
         for line in open(sys.argv[1], errors="replace").read().split("\n") if line]
tids = [m.group(1) for m in lines if m and m.group(2) == "Update received."]
if len(tids) != 1:
    sys.exit("expected one 'Update received.', got %d" % len(tids))
for m in lines:
    if m and m.group(1) == tids[0]:
        print(m.group(2))
PY
}

# The task lines of the last cycle.
last_cycle_tasks() {
    log_messages | awk '/^I Starting qelThread\.\.$/ { n = 0; delete t } /^D Execute the task #/ { t[n++] = $0 }
        END { for (i = 0; i < n; ++i) print t[i] }'
}
new_list=$'D Execute the task #0 update\nD Execute the task #11 list_mounts
D Execute the task #12 list_mounts\nD Execute the task #13 list_mounts'

# 1. Shutdown and init while the cycle finishes: the cycle builds nothing,
# its manager goes with it, and the new manager runs the new rule set.
run_variant init,check,sleep:850,shutdown,init,sleep:300,check,sleep:1500,shutdown
worker=$(updating_thread) || fail "no single updating cycle"
! grep -q -x "Build tasks.." <<<"$worker" || fail "the cycle rebuilt a list after qelShutdown"
[ "$(tail -n 2 <<<"$worker")" = $'Delete N3qel12TTaskManagerE\nI\'m finishing!' ] ||
    fail "the cycle did not release its manager last: $(tail -n 3 <<<"$worker")"
expect_in_order "I Update received." "D QEL init completed" "I Starting qelThread.." \
    "D No updates available" "D I'm finishing!"
[ "$(count_lines "D Build tasks..")" -eq 2 ] || fail "expected the two builds of qelInit only"
[ "$(last_cycle_tasks)" = "$new_list" ] || fail "the new manager ran: $(last_cycle_tasks)"

# 2. Shutdown alone: nothing is rebuilt and a check starts nothing.
run_variant init,check,sleep:850,shutdown,check,sleep:1000
worker=$(updating_thread) || fail "no single updating cycle"
! grep -q -x "Build tasks.." <<<"$worker" || fail "the cycle rebuilt a list after qelShutdown"
[ "$(count_lines "I Starting qelThread..")" -eq 1 ] || fail "a check after qelShutdown started a cycle"

# 3. No shutdown: the cycle rebuilds its own manager's list before it ends,
# and the next check runs the new rule set.
run_variant init,check,sleep:2700,check,sleep:1500,shutdown
worker=$(updating_thread) || fail "no single updating cycle"
[ "$(grep -x -c "Build tasks.." <<<"$worker")" -eq 1 ] || fail "the cycle did not rebuild its list"
expect_in_order "I Update received." "D Build tasks.." "D I'm finishing!" "I Starting qelThread.."
[ "$(last_cycle_tasks)" = "$new_list" ] || fail "the rebuilt list ran: $(last_cycle_tasks)"

kov_sim_stop
echo ok
