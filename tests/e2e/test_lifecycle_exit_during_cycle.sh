#!/usr/bin/env bash
# A host that exits while a cycle runs, and whose exit takes a while after
# the library's own exit-time clean-up: the cycle goes on meanwhile with
# what the library relies on (OpenSSL's state for the digests and the
# signature check, the hash text of no data, the library state) still
# intact, so it checks and stores a signed rule set, sends its data and its
# report, and ends.
source "$(dirname "$0")/lib.sh" "$1"

require_development_key

db=$E2E_WRITABLE/.qeldfl6020
seed_task_db "$db" "insert into version values ('version', 3);
insert into tasks (task) values ('{\"taskType\":\"update\"}');
insert into tasks (task) values ('{\"taskType\":\"list_mounts\",\"id\":4,\"settings\":{\"ns\":1}}');"
mounts=$E2E_WORK/mounts
printf '/dev/root / ext4 rw 0 0\n' > "$mounts"
export E2E_BINDS="$mounts:/proc/1/mounts"
rules=$E2E_WORK/rules.json
cat > "$rules" <<'JSON'
{"tasks": [{"taskType": "update"}, {"taskType": "list_mounts", "id": 7, "settings": {"ns": 1}}]}
JSON

kov_sim_start

# The first cycle, with nothing to update, sets OpenSSL up; the rule set is
# published once it has ended (well before the second check, even on an
# emulated ARM machine).  The second cycle is held 600 ms at its
# start, while the host returns from main and then spends 3 s in its exit.
DLOG_STALL_ON="Call for update" DLOG_STALL_MS=600 \
    run_host --settle 0 --steps init,check,sleep:4000,check,sleep:100,shutdown --exit-delay 3000 &
host=$!
for _ in $(seq 1 200); do
    [ "$(count_lines "D I'm finishing!")" -eq 0 ] || break
    sleep 0.05
done
[ "$(count_lines "D I'm finishing!")" -eq 1 ] || fail "the first cycle did not end in time"
kov_sim_ctl publish-rules 5 "$rules" --key "$E2E_DEVELOPMENT_KEY" > /dev/null
wait "$host" || fail "qel-host exited with $?"
expect_in_order "D No updates available" "D I'm finishing!" \
    "D Call for update" "D QEL shutdown completed" "D Key loaded" \
    "I Rule-set update. Restart code -371489" "I Update received." \
    "D Execute the task #4 list_mounts" "D successfully completed." "I Report sent" \
    "D I'm finishing!"
feedback=$(sqlite3 "$KOV_SIM_DB" "select kind || ' ' || version || ' ' || accepted from feedback;")
[ "$feedback" = "604 5 1" ] || fail "feedback: $feedback"
[ "$(sqlite3 "$db" "select paramval from version where paramkey = 'version';")" = 5 ] ||
    fail "the rule set was not stored"
hash=$(printf '/dev/root / ext4 rw 0 0\n' | sha256sum | cut -d' ' -f1 | tr a-f A-F)
[ "$(sqlite3 "$KOV_SIM_DB" "select type || ' ' || sha256 from contents;")" = "list_mounts $hash" ] ||
    fail "contents: $(sqlite3 "$KOV_SIM_DB" "select type, sha256 from contents;")"
kov_sim_stop
echo ok
