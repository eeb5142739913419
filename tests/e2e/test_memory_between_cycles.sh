#!/usr/bin/env bash
# Between cycles the library keeps the hashes of what it collected, not the
# texts: after a heavy cycle (a listing of some megabytes, sent once) the
# host's resident memory is back to its level after the light cycle before
# it, and stays there.  The heavy task runs once ("maxRunCount":1) and
# arrives with a rule-set update in the first cycle, so the cycle before it
# runs the same light tasks and the same code.  A private pid namespace
# keeps the process list the same from cycle to cycle.
source "$(dirname "$0")/lib.sh" "$1"

require_development_key
# Resident memory may differ this much (kB) from its level after the first
# cycle: allocator and loader noise, well below the listing's size.
bound_kb=1024

light=$E2E_WORK/light
heavy=$E2E_WORK/heavy
mkdir -p "$light/a"
touch "$light/a/one" "$light/two"
# 24 folders of 1,000 files with names of 150 characters.
python3 - "$heavy" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(24):
    folder = os.path.join(root, "d%02d" % d)
    os.makedirs(folder)
    for f in range(1000):
        open(os.path.join(folder, ("%04d" % f) + "n" * 146), "w").close()
PY

task() { printf '{"taskType":"%s","id":%d,"settings":%s}' "$1" "$2" "$3"; }
light_tasks="$(task list_mounts 4 '{"ns":1}'),$(task list_dir 5 "{\"dir\":\"$light\",\"depth\":3}"),$(task list_proc 6 '{"filter":511}'),$(task stat 7 '{}')"
seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 3);
insert into tasks (task) values ('{\"taskType\":\"update\"}');
$(IFS=$'\n'; for t in $(echo "$light_tasks" | sed 's/},{"taskType/}\n{"taskType/g'); do
    echo "insert into tasks (task) values ('$t');"; done)"
rules=$E2E_WORK/rules.json
printf '{"tasks":[{"taskType":"update"},%s,{"taskType":"list_dir","id":8,"maxRunCount":1,"settings":{"dir":"%s","depth":3,"inode":1,"fileTime":1}}]}\n' \
    "$light_tasks" "$heavy" > "$rules"

kov_sim_start
kov_sim_ctl publish-rules 5 "$rules" --key "$E2E_DEVELOPMENT_KEY" > /dev/null ||
    fail "publish-rules exited with $?"
memory=$E2E_WORK/memory.txt
E2E_PID_NS=1 run_host --checks 5 --interval 1500 --memory "$memory" || fail "qel-host exited with $?"
[ "$(count_lines "D I'm finishing!")" -eq 5 ] || fail "expected five finished cycles"
[ "$(count_lines "I Update received.")" -eq 1 ] || fail "the rule set was not received once"
[ "$(count_lines "D Execute the task #8 list_dir")" -eq 4 ] || fail "the heavy task was not in the list"
[ "$(count_lines "D Max run count reached. Disable")" -eq 1 ] || fail "the heavy task did not run once"
listed=$(sqlite3 "$KOV_SIM_DB" "select max(length(data)) from contents where type = 'list_dir';")
[ "$listed" -gt 4000000 ] || fail "the heavy listing was not sent whole: $listed bytes"

mapfile -t rss < <(awk '$1 == "rss" { print $2 }' "$memory")
[ "${#rss[@]}" -eq 5 ] || fail "expected five rss lines: $(cat "$memory")"
peak=$(host_peak_kb "$memory")
echo "rss after each cycle (kB): ${rss[*]}; peak $peak kB; heavy listing $listed bytes"
# AddressSanitizer holds freed memory back for a while, so there resident
# memory says nothing about the library.
if [ -z "${ASAN_OPTIONS:-}" ]; then
    # The heavy cycle took memory, of the order of its listing...
    [ $(( peak - rss[0] )) -gt $(( listed / 1024 )) ] ||
        fail "the heavy cycle took no memory: peak $peak kB, after the first cycle ${rss[0]} kB"
    # ... and gave it back: after it, and after the light cycles that follow.
    for i in 1 2 3 4; do
        [ $(( rss[i] - rss[0] )) -le $bound_kb ] ||
            fail "after cycle $(( i + 1 )): ${rss[i]} kB, ${rss[0]} kB after the first (bound $bound_kb kB)"
    done
fi
record_figure "memory between cycles, heavy cycle of $(( listed / 1000000 )) MB" "$peak" \
    "$(service_cycle_ms)"
kov_sim_stop
echo ok
