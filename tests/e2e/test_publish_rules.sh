#!/usr/bin/env bash
# A rule set made and published in one step with "kov-sim ctl publish-rules":
# signed with the development key, the real library takes it ("Update
# received."), stores it, and qel-ruleset show lists it from the writable
# task database; signed with another key, the library refuses it and
# stores nothing.
source "$(dirname "$0")/lib.sh" "$1"

require_development_key
key=$E2E_DEVELOPMENT_KEY

db=$E2E_WRITABLE/.qeldfl6020
seed_task_db "$db" "insert into version values ('version', 3);
insert into tasks (task) values ('{\"taskType\":\"update\"}');"
feedback() { sqlite3 "$KOV_SIM_DB" "select kind || ' ' || version || ' ' || accepted from feedback order by id;"; }

rules=$E2E_WORK/rules.json
cat > "$rules" <<'JSON'
{
  "tasks": [
    {"taskType": "update"},
    {"taskType": "list_mounts", "id": 7, "securityLevel": 1, "settings": {"ns": 1}}
  ]
}
JSON
"$E2E_TOOLS_OUT/qel-ruleset" sign --key "$key" "$rules" > /dev/null || fail "qel-ruleset refuses the rules"

kov_sim_start
kov_sim_ctl publish-rules 5 "$rules" --key "$key" 2> "$E2E_WORK/stderr" || fail "publish-rules exited with $?"
[ ! -s "$E2E_WORK/stderr" ] || fail "publish-rules warned: $(cat "$E2E_WORK/stderr")"
# The body signed with its version: "version":5, written after the brace.
kov_sim_ctl status | grep -q -x -F "update 5 $(( $(wc -c < "$rules") + 12 + 1 + 512 + 1 )) bytes" ||
    fail "status: $(kov_sim_ctl status)"
run_host --checks 1 --interval 1500 || fail "qel-host exited with $?"
expect_in_order "D Execute the task #0 update" "I Rule-set update. Restart code -371489" \
    "I Update received." "D Build tasks.." "D I'm finishing!"
[ "$(feedback)" = "604 5 1" ] || fail "feedback: $(feedback)"
shown=$("$E2E_TOOLS_OUT/qel-ruleset" show "$db") || fail "show exited with $?"
[ "$shown" = 'version 5
signed-floor 5
security-level 0
row 2 task 0 {"taskType":"update","id":0,"enabled":1,"securityLevel":0,"maxRunCount":-1,"settings":{}}
row 3 task 7 {"taskType":"list_mounts","id":7,"enabled":1,"securityLevel":1,"maxRunCount":-1,"settings":{"ns":1}}' ] ||
    fail "stored rule set: $shown"

# Another key: the signature does not verify, nothing is stored.
other=$E2E_WORK/other.key.pem
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$other" 2> /dev/null
cp "$db" "$E2E_WORK/db.before"
kov_sim_ctl publish-rules 6 "$rules" --key "$other" || fail "publish-rules exited with $?"
rm -f "$E2E_LOG"
run_host --checks 1 --interval 1500 || fail "qel-host exited with $?"
expect_in_order "D Execute the task #0 update" "W Bad signature :(" "D I'm finishing!"
[ "$(count_lines "I Update received.")" -eq 0 ] || fail "an update with another key was received"
cmp -s "$db" "$E2E_WORK/db.before" || fail "the task database was written"
[ "$(feedback)" = "$(printf '604 5 1\n604 6 0')" ] || fail "feedback: $(feedback)"

kov_sim_stop
echo ok
