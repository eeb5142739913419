#!/usr/bin/env bash
# A service that refuses registration, or answers too late, is asked once a
# cycle: after a failed registration the library tries no other for the
# rest of that cycle, so its other tasks and its report fail at once
# through their ordinary error paths instead of waiting for the service;
# the next cycle tries again.  A registration that fails once, with cycles
# a second apart, costs only the sends of its own cycle.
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
    [ "$(count_lines "W new KovClient")" -eq 2 ] || fail "$1: expected one registration a cycle"
    [ "$(count_lines "W Cannot register")" -eq 2 ] || fail "$1: expected two failed registrations"
    [ "$(connect_errors)" -eq 6 ] || fail "$1: expected 6 connect errors, got $(connect_errors)"
    [ "$(count_lines "W Cannot send the report")" -eq 2 ] || fail "$1: reports not refused"
    # Each cycle: one registration, at its first call that needs the
    # service (the update task's), and none after it.
    expect_in_order "I Starting qelThread.." "D Execute the task #0 update" "W new KovClient" \
        "W Cannot register" "D Execute the task #6 list_mounts" "W Cannot send the report" \
        "D I'm finishing!" "I Starting qelThread.." "D Execute the task #0 update" \
        "W new KovClient" "W Cannot register" "D Execute the task #4 list_mounts" \
        "W Cannot send the report" "D I'm finishing!"
    log_messages | awk '/^W new KovClient$/ { n++ } /^D Execute the task #4 list_mounts$/ { if (n != ++c) bad = 1 } END { exit bad }' ||
        fail "$1: a registration was tried after the first failed one of its cycle"
}

kov_sim_start

# 1. Registration refused.
kov_sim_ctl refuse-registration on > /dev/null
run_host --checks 2 --interval 1000 || fail "qel-host exited with $?"
check_two_cycles "refused"
[ "$(registrations)" -eq 2 ] || fail "the service was asked $(registrations) times"
kov_sim_ctl refuse-registration off > /dev/null

# 2. A service that answers after the client's time-out.
kov_sim_ctl delay 2000 > /dev/null
rm -f "$E2E_LOG"
KOV_SIM_TIMEOUT_MS=300 run_host --checks 2 --interval 1000 || fail "qel-host exited with $?"
check_two_cycles "slow"
kov_sim_ctl delay 0 > /dev/null

# 3. One registration fails, cycles a second apart: that cycle's sends are
# lost, every later cycle's arrive.
kov_sim_ctl reset > /dev/null
kov_sim_ctl fail registerClient 1 > /dev/null
rm -f "$E2E_LOG"
memory=$E2E_WORK/memory.txt
checks=6
run_host --checks $checks --interval 1000 --memory "$memory" || fail "qel-host exited with $?"
[ "$(count_lines "D I'm finishing!")" -eq $checks ] || fail "once: expected $checks finished cycles"
[ "$(count_lines "W Cannot register")" -eq 1 ] || fail "once: expected one failed registration"
[ "$(count_lines "W new KovClient")" -eq $checks ] || fail "once: expected one registration a cycle"
[ "$(count_lines "W Cannot send the report")" -eq 1 ] || fail "once: more than one report lost"
[ "$(count_lines "I Report sent")" -eq $(( checks - 1 )) ] || fail "once: reports lost"
reports=$(sqlite3 "$KOV_SIM_DB" "select count(*) from reports where kind = 602;")
[ "$reports" -eq $(( checks - 1 )) ] || fail "once: $reports of $(( checks - 1 )) reports arrived"
# The mount table, not delivered in the first cycle, is delivered in the
# second, whose report holds no connect error.
contents=$(sqlite3 "$KOV_SIM_DB" "select count(*) from contents where type = 'list_mounts';")
[ "$contents" -ge 1 ] || fail "once: the mount table never arrived"
first=$(sqlite3 "$KOV_SIM_DB" "select text from reports where kind = 602 order by id limit 1;")
case $first in
    *'KOV connect error'*) fail "once: the second cycle's report holds a connect error: $first" ;;
esac
record_figure "registration fails once, cycles 1 s apart" "$(host_peak_kb "$memory")" \
    "$(service_cycle_ms)"
kov_sim_stop
echo ok
