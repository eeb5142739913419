#!/usr/bin/env bash
# The integrator's example host (tools/qel-example, C) drives the real
# library as a device's host would: from a fresh install, its first cycle
# fetches and stores the published rule set, its second runs the rule set's
# task and reports it, then it shuts the library down and unloads it.
source "$(dirname "$0")/lib.sh" "$1"

require_development_key
example=("${E2E_EMULATOR_WORDS[@]}" "$E2E_OUT/qel-example")
seconds=2
[ ${#E2E_EMULATOR_WORDS[@]} -eq 0 ] || seconds=6   # each cycle ends before the next check

cat > "$E2E_WORK/rules.json" <<'JSON'
{"tasks": [
  {"taskType": "update"},
  {"taskType": "list_mounts", "id": 7, "settings": {"ns": 1}}
]}
JSON
kov_sim_start
kov_sim_ctl publish-rules 3 "$E2E_WORK/rules.json" --key "$E2E_DEVELOPMENT_KEY"
out=$(DLOG_FILE=$E2E_LOG in_namespace "${example[@]}" "$E2E_OUT/libqel.so.0" 2 "$seconds") ||
    fail "qel-example exited with $?: $out"
kov_sim_stop
[ "$out" = "qel-example: check 1 started
qel-example: check 2 started
qel-example: done" ] || fail "qel-example printed: $out"
expect_in_order "D QEL init completed" "D QEL check proceed with new thread" "I Update received." \
    "D I'm finishing!" "D QEL check proceed with new thread" "D Execute the task #7 list_mounts" \
    "I Report sent" "D I'm finishing!" "D QEL shutdown completed"
[ "$(sqlite3 "$KOV_SIM_DB" "select kind || ' ' || version || ' ' || accepted from feedback;")" = \
    "604 3 1" ] || fail "update feedback: $(sqlite3 "$KOV_SIM_DB" "select * from feedback;")"
grep -q '"7":"list_mounts"' <<< "$(sqlite3 "$KOV_SIM_DB" "select text from reports where kind = 602;")" ||
    fail "no report of the list_mounts task: $(sqlite3 "$KOV_SIM_DB" "select * from reports;")"

# Usage and loading errors, each on one line.
status=0
err=$("${example[@]}" "$E2E_WORK/missing.so" 2>&1) || status=$?
[ "$status" -eq 1 ] && [[ "$err" == "qel-example: $E2E_WORK/missing.so: cannot open"* ]] ||
    fail "missing library: status $status, $err"
status=0
err=$("${example[@]}" "$E2E_OUT/libdlog.so.0" 2>&1) || status=$?
[ "$status" -eq 1 ] && [ "$err" = "qel-example: $E2E_OUT/libdlog.so.0 has no qelInit" ] ||
    fail "library without entry points: status $status, $err"
status=0
err=$("${example[@]}" lib 2 x 2>&1) || status=$?
[ "$status" -eq 2 ] && [ "$err" = "usage: qel-example [LIBRARY [CHECKS [SECONDS]]]" ] ||
    fail "bad seconds: status $status, $err"
echo ok
