#!/usr/bin/env bash
# The "check_file" task of the real library against kov-sim.  A fixture
# folder holds files with verdicts set by their SHA-256 in the service.  A
# task naming "*.bin" files, one more file and one missing file has the
# candidates checked in batches of the service's pack size (3, then 1), in
# directory order; a task naming one file uses the single-file call, also
# when the service offers no batches (pack size 0), when the task of several
# files fails with "KOV-error".  The verdicts become records and log lines,
# and the task's fragment carries the service's per-file texts joined with
# ":".
source "$(dirname "$0")/lib.sh" "$1"

dir=$E2E_WORK/files
mkdir -p "$dir/dir.bin"
printf 'alpha\n' > "$dir/a.bin"            # malicious, detail 42
printf 'bravo\n' > "$dir/b.bin"            # the service fails on it (-2)
printf 'charlie\n' > "$dir/c.bin"          # not found (-1)
printf 'delta\n' > "$dir/d.bin"            # no verdict
printf 'hidden\n' > "$dir/.hidden.bin"     # status 5: nothing recorded
ln -s a.bin "$dir/link.bin"                # a regular file through its link
ln -s nowhere "$dir/gone.bin"              # dangling: not a regular file
printf 'single\n' > "$dir/single"          # malicious with detail 0: nothing recorded
printf 'notes\n' > "$dir/notes.txt"        # not matched
missing=$dir/missing                       # never made: the client cannot read it

sha() { sha256sum "$1" | cut -d' ' -f1 | tr a-f A-F; }

seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 3);
insert into tasks (task) values ('{\"taskType\":\"check_file\",\"id\":11,\"settings\":{\"files\":[\"$dir/*.bin\",\"$dir/single\",\"$missing\"]}}');
insert into tasks (task) values ('{\"taskType\":\"check_file\",\"id\":12,\"settings\":{\"files\":\"$dir/a.bin\"}}');
insert into tasks (task) values ('{\"taskType\":\"check_file\",\"id\":13,\"settings\":{\"files\":[\"$dir/b.bin\"]}}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"

# The candidates of task 11 in the order the library must check them: the
# regular files (links followed) of the folder matching *.bin, in the order
# the folder yields them, then the two plain paths.
mapfile -t candidates < <(python3 - "$dir" <<'PY'
import fnmatch, os, sys
d = sys.argv[1]
for name in os.listdir(d):
    path = os.path.join(d, name)
    if fnmatch.fnmatchcase(name, "*.bin") and os.path.isfile(path):
        print(path)
print(os.path.join(d, "single"))
print(os.path.join(d, "missing"))
PY
)
[ "${#candidates[@]}" -eq 8 ] || fail "fixture: expected 8 candidates, got ${candidates[*]}"

# Verdicts by content: status and detail per file.
declare -A status=([a.bin]=1 [link.bin]=1 [b.bin]=-2 [c.bin]=-1 [d.bin]=0 [.hidden.bin]=5
                   [single]=1 [missing]=-1)
declare -A detail=([a.bin]=42 [link.bin]=42 [b.bin]=0 [c.bin]=0 [d.bin]=0 [.hidden.bin]=3
                   [single]=0 [missing]=0)

setup_service() {   # setup_service PACK_SIZE
    kov_sim_ctl reset > /dev/null
    kov_sim_ctl pack-size "$1" > /dev/null
    local name
    for name in a.bin b.bin c.bin .hidden.bin single; do
        kov_sim_ctl verdict "$(sha "$dir/$name")" "${status[$name]}" "${detail[$name]}" > /dev/null
    done
    rm -f "$E2E_LOG"
}

# What the service answers as each candidate's text: its SHA-256, empty for
# a file the client cannot read.
texts=()
for c in "${candidates[@]}"; do
    if [ -f "$c" ]; then texts+=("$(sha "$c")"); else texts+=(""); fi
done
joined=$(IFS=:; echo "${texts[*]}")

# The file checks the service recorded: call, path, SHA-256, status, detail,
# whether a read error came instead of a hash.
file_checks() {
    sqlite3 -separator '|' "$KOV_SIM_DB" \
        "select call, path, sha256, status, detail, error != '' from file_checks order by id;"
}
# The check calls in order, with their arguments' summary and result.
check_calls() {
    sqlite3 -separator '|' "$KOV_SIM_DB" "select name, arguments, result from calls
        where name in ('getHeuristicPackSize', 'checkFiles', 'checkFile') order by id;"
}

# expected_checks PACK: the file checks and calls the service must have seen.
expected_checks() {
    local pack=$1 i n=${#candidates[@]} name start count
    : > "$E2E_WORK/want-checks" ; : > "$E2E_WORK/want-calls"
    echo "getHeuristicPackSize||size=$pack" >> "$E2E_WORK/want-calls"
    if [ "$pack" -gt 0 ]; then
        for ((start = 0; start < n; start += pack)); do
            count=$((n - start < pack ? n - start : pack))
            echo "checkFiles|files=[$count items]|files=$count" >> "$E2E_WORK/want-calls"
        done
        for i in "${!candidates[@]}"; do
            name=$(basename "${candidates[$i]}")
            echo "checkFiles|${candidates[$i]}|${texts[$i]}|${status[$name]}|${detail[$name]}|$([ -n "${texts[$i]}" ] && echo 0 || echo 1)" \
                >> "$E2E_WORK/want-checks"
        done
    fi
    echo "checkFile|file={$dir/a.bin}|status=1 detail=42" >> "$E2E_WORK/want-calls"
    echo "checkFile|file={$dir/b.bin}|status=-2 detail=0" >> "$E2E_WORK/want-calls"
    echo "checkFile|$dir/a.bin|$(sha "$dir/a.bin")|1|42|0" >> "$E2E_WORK/want-checks"
    echo "checkFile|$dir/b.bin|$(sha "$dir/b.bin")|-2|0|0" >> "$E2E_WORK/want-checks"
}

# check_service_saw PACK: the file checks and check calls that the service
# recorded are those of expected_checks PACK.
check_service_saw() {
    expected_checks "$1"
    [ "$(file_checks)" = "$(cat "$E2E_WORK/want-checks")" ] ||
        fail "file checks (pack $1): $(file_checks)"$'\n'"expected: $(cat "$E2E_WORK/want-checks")"
    [ "$(check_calls)" = "$(cat "$E2E_WORK/want-calls")" ] ||
        fail "check calls (pack $1): $(check_calls)"$'\n'"expected: $(cat "$E2E_WORK/want-calls")"
}

# check_report PACK: the one cycle report: fragments of the tasks that
# succeeded, then the records of task 11 (with a pack size above 0).
check_report() {
    local pack=$1
    sqlite3 -json "$KOV_SIM_DB" "select kind, text from reports order by id;" > "$E2E_WORK/reports.json"
    python3 - "$E2E_WORK/reports.json" "$pack" "$joined" "$(sha "$dir/a.bin")" \
        "${candidates[@]}" <<'PY' || fail "report not as expected (pack $pack): $(cat "$E2E_WORK/reports.json")"
import json, os, sys
reports = json.load(open(sys.argv[1]))
pack, joined, a_hash = int(sys.argv[2]), sys.argv[3], sys.argv[4]
candidates = sys.argv[5:]
assert [r["kind"] for r in reports] == [602], reports
report = json.loads(reports[0]["text"])
assert sorted(report) == ["35", "43"] and report["43"] == 3, report
fragments = report["35"]
tasks = [f for f in fragments if f.get("5") == 0]
records = [f for f in fragments if f.get("5") == "99"]
assert len(tasks) + len(records) == len(fragments), fragments
assert fragments == tasks + records, "records before task fragments"
want_tasks = ([(11, joined)] if pack > 0 else []) + [(12, a_hash)]
assert [(f["83"], f["4"]) for f in tasks] == want_tasks, (tasks, want_tasks)
for f in tasks:
    assert sorted(f) == ["0", "4", "41", "5", "7", "83", "84"], f
    assert f["7"] == "check_file" and f["84"] == f["83"] and f["0"] <= f["41"], f
want_records = []
if pack > 0:
    for c in candidates:
        name = os.path.basename(c)
        if name == "b.bin":
            want_records.append("KOV reported error for " + c)
        elif name in ("c.bin", "missing"):
            want_records.append("Not found " + c)
assert [r["47"] for r in records] == want_records, (records, want_records)
for r in records:
    assert sorted(r) == ["0", "4", "41", "47", "5", "84"], r
    assert r["84"] == 11 and r["4"] == 0 and r["0"] == r["41"], r
PY
}

kov_sim_start

# 1. Pack size 3: 8 candidates in batches of 3, 3 and 2.
setup_service 3
run_host --checks 1 --interval 1000 || fail "qel-host exited with $?"
check_service_saw 3
want=("D Execute the task #11 check_file" "D Use KOV-3 interface"
      "D Check 3 hashes starting from 0" "D Check 3 hashes starting from 3"
      "D Check 2 hashes starting from 6")
for c in "${candidates[@]}"; do
    name=$(basename "$c")
    want+=("I File $c is checked. Result is ${status[$name]}")
    [ "${status[$name]}" != 1 ] || [ "${detail[$name]}" -le 0 ] ||
        want+=("I KOV_HS_MALICIOUS : ${detail[$name]}")
done
want+=("D checked" "D successfully completed."
       "D Execute the task #12 check_file" "D Use KOV-3 interface"
       "I File $dir/a.bin checked. Result is 1" "I File $dir/a.bin is checked. Result is 1"
       "I KOV_HS_MALICIOUS : 42" "D checked" "D successfully completed."
       "D Execute the task #13 check_file" "D Use KOV-3 interface"
       "I KOV_HS_ERROR on processing file $dir/b.bin" "W KOV-error"
       "D Execute the task #0 update" "I Report sent" "D I'm finishing!")
expect_in_order "${want[@]}"
[ "$(count_lines "I KOV_HS_MALICIOUS : 42")" -eq 3 ] || fail "malicious lines: expected 3"
[ "$(count_lines "I KOV_HS_MALICIOUS : 3")" -eq 0 ] || fail "status 5 reported as malicious"
[ "$(count_lines "I KOV_HS_MALICIOUS : 0")" -eq 0 ] || fail "detail 0 reported as malicious"
[ "$(count_lines "W KOV-error")" -eq 1 ] || fail "expected one KOV-error (task 13)"
[ "$(count_lines "I File $dir/b.bin is checked. Result is -2")" -eq 1 ] ||
    fail "task 13 reached the verdict lines"
check_report 3

# 2. Pack size 1: one checkFiles call per candidate, still not checkFile.
setup_service 1
run_host --checks 1 --interval 1000 || fail "qel-host exited with $?"
check_service_saw 1
want=("D Execute the task #11 check_file")
for i in "${!candidates[@]}"; do
    want+=("D Check 1 hashes starting from $i")
done
want+=("D checked" "D Execute the task #12 check_file")
expect_in_order "${want[@]}"
check_report 1

# 3. Pack size 0: no batches, so the task of several files fails without
# a check; the single-file task does not ask for the pack size.
setup_service 0
run_host --checks 1 --interval 1000 || fail "qel-host exited with $?"
check_service_saw 0
expect_in_order "D Execute the task #11 check_file" "D Use KOV-3 interface" "W KOV-error" \
    "D Execute the task #12 check_file" "I KOV_HS_MALICIOUS : 42" "D successfully completed." \
    "D Execute the task #13 check_file" "W KOV-error" "I Report sent"
[ "$(count_lines "W KOV-error")" -eq 2 ] || fail "expected two KOV-error lines"
[ "$(log_messages | grep -c '^I File .* is checked\. Result is ' || true)" -eq 1 ] ||
    fail "verdict lines without a batch check"
[ "$(log_messages | grep -c '^D Check [0-9]* hashes starting from ' || true)" -eq 0 ] ||
    fail "batches without a pack size"
check_report 0

kov_sim_stop
echo ok
