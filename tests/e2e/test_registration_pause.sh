#!/usr/bin/env bash
# A service that refuses registration, or answers too late, is asked once:
# for 30 s after a failed registration the library tries no other, so the
# other tasks of the cycle, its report and the next cycle fail at once
# through their ordinary error paths instead of waiting for the service.
source "$(dirname "$0")/lib.sh" "$1"

seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 3);
insert into tasks (task) values ('{\"taskType\":\"update\"}');
insert into tasks (task) values ('{\"taskType\":\"list_mounts\",\"id\":4,\"settings\":{\"ns\":1}}');
insert into tasks (task) values ('{\"taskType\":\"list_mounts\",\"id\":5,\"settings\":{\"ns\":1}}');
insert into tasks (task) values ('{\"taskType\":\"list_mounts\",\"id\":6,\"settings\":{\"ns\":1}}');"
mounts=$E2E_WORK/mounts
printf '/dev/root / ext4 rw 0 0\n' > "$mounts"
export E2E_BINDS="$mounts:/proc/1/mounts"
registrations() {
    sqlite3 "$KOV_SIM_DB" "select count(*) from calls where name = 'registerClient';"
}
# The console records of the list_mounts tasks, one per task and cycle.
connect_errors() {
    log_messages | grep -c -F '"47":"KOV connect error"' || true
}

check_two_cycles() {   # check_two_cycles WHAT
    [ "$(count_lines "D I'm finishing!")" -eq 2 ] || fail "$1: expected two finished cycles"
    [ "$(count_lines "W new KovClient")" -eq 1 ] || fail "$1: registered more than once"
    [ "$(count_lines "W Cannot register")" -eq 1 ] || fail "$1: expected one failed registration"
    [ "$(connect_errors)" -eq 6 ] || fail "$1: expected 6 connect errors, got $(connect_errors)"
    [ "$(count_lines "W Cannot send the report")" -eq 2 ] || fail "$1: reports not refused"
    expect_in_order "W Cannot register" "D I'm finishing!" "I Starting qelThread.." \
        "D Execute the task #6 list_mounts" "W Cannot send the report" "D I'm finishing!"
}

kov_sim_start

# 1. Registration refused.
kov_sim_ctl refuse-registration on > /dev/null
run_host --checks 2 --interval 1000 || fail "qel-host exited with $?"
check_two_cycles "refused"
[ "$(registrations)" -eq 1 ] || fail "the service was asked $(registrations) times"
kov_sim_ctl refuse-registration off > /dev/null

# 2. A service that answers after the client's time-out.
kov_sim_ctl delay 2000 > /dev/null
rm -f "$E2E_LOG"
KOV_SIM_TIMEOUT_MS=300 run_host --checks 2 --interval 1000 || fail "qel-host exited with $?"
check_two_cycles "slow"
kov_sim_ctl delay 0 > /dev/null
kov_sim_stop
echo ok
