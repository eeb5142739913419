#!/usr/bin/env bash
# 2,000 cycles of a rule set holding every kind of task in one host process,
# against kov-sim: the host's resident memory and its open descriptors do
# not grow from the first cycles to the last.
source "$(dirname "$0")/lib.sh" "$1"

cycles=${SOAK_CYCLES:-2000}
fixture=$E2E_WORK/fixture
mkdir -p "$fixture/sub"
printf 'a soak marker\n' > "$fixture/marked"
printf 'plain\n' > "$fixture/sub/plain"
ln -s marked "$fixture/link"
rules=$E2E_WORK/scan.yar
printf 'rule soak { strings: $m = "soak marker" condition: $m }\n' > "$rules"

seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 3);
insert into tasks (task) values ('{\"taskType\":\"list_proc\",\"id\":1,\"settings\":{\"filter\":511}}');
insert into tasks (task) values ('{\"taskType\":\"list_root_proc\",\"id\":2}');
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":3,\"settings\":{\"dir\":\"$fixture\",\"depth\":3,\"inode\":1,\"fileTime\":1,\"resolveLinks\":1}}');
insert into tasks (task) values ('{\"taskType\":\"list_mounts\",\"id\":4,\"settings\":{\"ns\":1}}');
insert into tasks (task) values ('{\"taskType\":\"check_file\",\"id\":5,\"settings\":{\"files\":[\"$fixture/*\"]}}');
insert into tasks (task) values ('{\"taskType\":\"stat\",\"id\":6}');
insert into tasks (task) values ('{\"taskType\":\"scan\",\"id\":7,\"settings\":{\"files\":[\"$fixture/*\"]}}');
insert into tasks (task) values ('{\"taskType\":\"update\",\"id\":8}');"

reports() { sqlite3 "$KOV_SIM_DB" "select count(*) from reports where kind = 602;"; }

# "RSS_KB FDS" of a process between cycles: the least of 25 samples 20 ms
# apart, since a cycle holds descriptors and buffers while it runs.
usage_of() {
    local rss fds i least_rss= least_fds=
    for i in $(seq 1 25); do
        rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status")
        fds=$(ls "/proc/$1/fd" | wc -l)
        { [ -z "$least_rss" ] || [ "$rss" -lt "$least_rss" ]; } && least_rss=$rss
        { [ -z "$least_fds" ] || [ "$fds" -lt "$least_fds" ]; } && least_fds=$fds
        sleep 0.02
    done
    echo "$least_rss $least_fds"
}

# Waits until kov-sim holds at least $1 cycle reports (bounded).
wait_for_reports() {
    local i
    for i in $(seq 1 1200); do
        [ "$(reports)" -ge "$1" ] && return 0
        kill -0 "$host" 2>/dev/null || fail "qel-host ended early after $(reports) cycles"
        sleep 0.1
    done
    fail "only $(reports) of $1 cycles in 120 s"
}

# The qel-host process below the job `job`: the namespace's command, which
# unshare and the setup shell exec.
host_of() {
    local job=$1 pid p i
    for i in $(seq 1 100); do
        for pid in $(pgrep -x qel-host); do
            p=$pid
            while [ -n "$p" ] && [ "$p" -gt 1 ]; do
                if [ "$p" = "$job" ]; then echo "$pid"; return 0; fi
                p=$(awk '{ print $4 }' "/proc/$p/stat" 2>/dev/null || true)
            done
        done
        sleep 0.05
    done
    return 1
}

kov_sim_start
# The log of 2,000 cycles is not kept.  A pid namespace of its own keeps
# the process lists short; the host asks for a cycle every 2 ms, so one
# starts as soon as the last has ended, and is stopped after the last
# cycle counted.
E2E_PID_NS=1 QEL_FILESCAN_RULES=$rules DLOG_FILE=/dev/null in_namespace "$E2E_OUT/qel-host" \
    --checks 1000000 --interval 2 &
job=$!
host=$(host_of "$job") || fail "host process not found"
wait_for_reports 200
read -r rss_first fds_first < <(usage_of "$host")
wait_for_reports "$cycles"
read -r rss_last fds_last < <(usage_of "$host")
# The host is process 1 of its namespace, which ignores SIGTERM.
kill -KILL "$host" 2>/dev/null || true
wait "$job" 2>/dev/null || true
kov_sim_stop

echo "after 200 cycles: ${rss_first} kB resident, ${fds_first} descriptors;" \
    "after $cycles: ${rss_last} kB, ${fds_last} descriptors"
[ "$fds_last" -le "$fds_first" ] || fail "descriptors grew from $fds_first to $fds_last"
# AddressSanitizer holds freed memory back for a while, so there resident
# memory says nothing about the library.
if [ -z "${ASAN_OPTIONS:-}" ]; then
    [ "$rss_last" -le $((rss_first + 1024)) ] || fail "resident memory grew from $rss_first kB to $rss_last kB"
fi
echo ok
