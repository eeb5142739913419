#!/usr/bin/env bash
# The "scan" task of the real library with the real YARA plug-in, which the
# library finds by its file name through its own run path (the build's out
# folder), without LD_LIBRARY_PATH; the rules come from QEL_FILESCAN_RULES.
# A finding reaches kov-sim as the scan text ("path result\n" per finding)
# through the content check of type "scan", once while it stays the same;
# clean files give an empty result, which is never sent.  A plug-in that
# cannot be loaded, or whose rules cannot be read, gives one service-log
# record of code 5 per cycle, and the cycles still report.
source "$(dirname "$0")/lib.sh" "$1"

plugin=$E2E_OUT/libfilescan.so
[ -f "$plugin" ] || fail "no plug-in at $plugin"
runpath=$(readelf -d "$E2E_OUT/libqel.so.0" | sed -n 's/.*(RUNPATH) *Library runpath: \[\(.*\)\]$/\1/p')
[ "$runpath" -ef "$E2E_OUT" ] || fail "libqel.so.0 has the run path \"$runpath\", not $E2E_OUT"

# The library finds the plug-in through its own run path, so the host runs
# without LD_LIBRARY_PATH.  Under AddressSanitizer, whose dlopen does not
# search the calling library's run path, the folder is named instead.
plugin_search_path() {
    if [ -n "${ASAN_OPTIONS:-}" ]; then
        export LD_LIBRARY_PATH=$E2E_OUT
    else
        unset LD_LIBRARY_PATH
    fi
}

rules=$E2E_WORK/rules.yar
cat > "$rules" <<'EOF'
rule qel_e2e_coded {
  meta:
    code = 7
  strings:
    $m = "qel-e2e-coded-marker"
  condition:
    $m
}
rule qel_e2e_plain {
  strings:
    $m = "qel-e2e-plain-marker"
  condition:
    $m
}
EOF
dir=$E2E_WORK/scan
mkdir -p "$dir/folder.txt"
printf 'x qel-e2e-coded-marker y\n' > "$dir/marked.txt"
printf 'qel-e2e-plain-marker\n' > "$dir/plain.txt"
printf 'qel-e2e-plain-marker qel-e2e-coded-marker\n' > "$dir/both.txt"
printf 'qel-e2e-coded-marker\n' > "$dir/line"$'\n'"feed.txt"
printf 'nothing to see\n' > "$dir/clean1.txt"
printf 'qel-e2e-coded\n' > "$dir/clean2.txt"
printf 'qel-e2e-coded-marker\n' > "$dir/other.dat"   # not matched by *.txt

sha_text() { printf '%s' "$1" | sha256sum | cut -d' ' -f1 | tr a-f A-F; }
empty_hash=$(sha_text "")

# The scan text the library must send for *.txt: the regular files of the
# folder matching the pattern, in the order the folder yields them, with
# the verdict yara itself gives with the same rules (the first matching
# rule's "code", else 2); backslashes, line feeds and carriage returns in
# names written as \134, \012 and \015.
expected=$E2E_WORK/expected-scan
python3 - "$dir" "$rules" > "$expected" <<'PY' || fail "cannot work out the expected scan text"
import fnmatch, os, re, subprocess, sys
d, rules = sys.argv[1:3]
out = []
for name in os.listdir(d):
    path = os.path.join(d, name)
    if not (fnmatch.fnmatchcase(name, "*.txt") and os.path.isfile(path)):
        continue
    # yara -m prints "RULE [META] PATH" per matching rule, in rule order.
    lines = subprocess.run(["yara", "-m", rules, path], check=True, stdout=subprocess.PIPE,
                           text=True).stdout.splitlines()
    if not lines:
        continue
    code = re.match(r"^\S+ \[(.*?)\] ", lines[0] + " ")
    # (yara 4.2 writes an integer as "code =7").
    meta = dict((k.strip(), v.strip()) for k, v in
                (m.split("=", 1) for m in code.group(1).split(",") if "=" in m)) if code else {}
    result = int(meta["code"]) if "code" in meta else 2
    escaped = path.replace("\\", "\\134").replace("\n", "\\012").replace("\r", "\\015")
    out.append(escaped + " " + str(result) + "\n")
sys.stdout.write("".join(out))
PY
grep -q " 7$" "$expected" && grep -q " 2$" "$expected" ||
    fail "fixture: expected findings of both rules: $(cat "$expected")"
scan_text=$(cat "$expected"; echo .)
scan_text=${scan_text%.}
scan_hash=$(sha_text "$scan_text")

# 1. Two cycles: a task finding the markers, and one with clean files.
seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 4);
insert into tasks (task) values ('{\"taskType\":\"scan\",\"id\":21,\"settings\":{\"files\":[\"$dir/*.txt\"]}}');
insert into tasks (task) values ('{\"taskType\":\"scan\",\"id\":22,\"settings\":{\"files\":[\"$dir/clean1.txt\",\"$dir/clean2.txt\"]}}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"
kov_sim_start
(
    plugin_search_path
    QEL_FILESCAN_RULES=$rules run_host --checks 2 --interval 1500
) || fail "qel-host exited with $?"
grep -q -F "/FILESCAN(" "$E2E_LOG" || fail "the plug-in wrote no log line"
sed -n 's/^I\/FILESCAN([0-9]*:[0-9]*): //p' "$E2E_LOG" | grep -q -x -F "$rules: 2 rule(s) loaded (source)" ||
    fail "the plug-in did not load the rules of QEL_FILESCAN_RULES"
sqlite3 -json "$KOV_SIM_DB" "select type, description, extra, flags, sha256, data from contents order by id;" \
    > "$E2E_WORK/contents.json"
sqlite3 -json "$KOV_SIM_DB" "select kind, text from reports order by id;" > "$E2E_WORK/reports.json"
python3 - "$E2E_WORK/contents.json" "$E2E_WORK/reports.json" "$expected" "$dir" "$empty_hash" <<'PY' ||
import hashlib, json, sys
contents = json.load(open(sys.argv[1]))
reports = json.load(open(sys.argv[2]))
expected = open(sys.argv[3], newline="").read()
d, empty_hash = sys.argv[4], sys.argv[5]
digest = hashlib.sha256(expected.encode()).hexdigest().upper()
# Sent once, by the finding task only.
assert len(contents) == 1, contents
(c,) = contents
assert c["type"] == "scan" and c["description"] == d + "/*.txt ", c
assert c["data"] == expected, (c["data"], expected)
assert c["sha256"] == digest and c["extra"] == "" and c["flags"] == 0, c
assert [r["kind"] for r in reports] == [602, 602], reports
for r in reports:
    report = json.loads(r["text"])
    assert report["43"] == 4, report
    fragments = report["35"]
    assert [(f["83"], f["7"], f["4"], f["5"]) for f in fragments] == \
        [(21, "scan", digest, 0), (22, "scan", empty_hash, 0)], fragments
PY
    fail "scan results not as expected: $(cat "$E2E_WORK/contents.json") $(cat "$E2E_WORK/reports.json")"
expect_in_order "D Execute the task #21 scan" "I Init libfilescan.so" \
    "D References resolved & Lib inited" "I Start scan" "D Scan for $dir/marked.txt" \
    "D $dir/marked.txt is BAD [7]" "I End scan" "D [scan] old_hash:$empty_hash new_hash:$scan_hash" \
    "D Send to Heuristic" "D successfully completed." \
    "D Execute the task #22 scan" "I Init libfilescan.so" "I Start scan" \
    "D Scan for $dir/clean1.txt" "D Scan for $dir/clean2.txt" "I End scan" \
    "D [scan] old_hash:$empty_hash new_hash:$empty_hash" "D successfully completed." \
    "I Report sent" "D I'm finishing!" \
    "D Execute the task #21 scan" "I Init libfilescan.so" "I Start scan" \
    "D $dir/marked.txt is BAD [7]" "I End scan" "D [scan] old_hash:$scan_hash new_hash:$scan_hash" \
    "D successfully completed." "D Execute the task #22 scan" "I End scan" \
    "I Report sent" "D I'm finishing!"
# Each finding (of a name without an escaped byte) is logged at both cycles.
while read -r path result; do
    case $path in *\\*) continue ;; esac
    [ "$(count_lines "D $path is BAD [$result]")" -eq 2 ] || fail "$path not found BAD [$result] twice"
done < "$expected"
[ "$(count_lines "D Send to Heuristic")" -eq 1 ] || fail "the unchanged scan text was sent again"
[ "$(count_lines "D Scan for $dir/other.dat")" -eq 0 ] || fail "a file outside the pattern was scanned"
[ "$(count_lines "D Scan for $dir/folder.txt")" -eq 0 ] || fail "a folder was scanned"
[ "$(count_lines "D References resolved & Lib inited")" -eq 2 ] ||
    fail "the plug-in must be loaded once per scan task"
[ "$(sqlite3 "$KOV_SIM_DB" "select count(*) from log_entries;")" -eq 0 ] ||
    fail "service-log records: $(sqlite3 "$KOV_SIM_DB" "select * from log_entries;")"

# check_unloadable VERSION CYCLES: the run just made had the plug-in fail
# at every cycle: one code-5 record per cycle, in the service's log and in
# each cycle's report, and no scan.
check_unloadable() {
    local cycles=$1
    [ "$(count_lines "I Init libfilescan.so")" -eq "$cycles" ] || fail "expected $cycles load attempts"
    [ "$(count_lines "W logged error for 5:23 Could not init libfilescan.so")" -eq "$cycles" ] ||
        fail "expected $cycles service-log lines"
    [ "$(count_lines "I Start scan")" -eq 0 ] || fail "scanned without a plug-in"
    [ "$(count_lines "I Report sent")" -eq "$cycles" ] || fail "expected $cycles reports"
    [ "$(sqlite3 -separator '|' "$KOV_SIM_DB" "select code, task_id, message from log_entries order by id;")" = \
        "$(for _ in $(seq "$cycles"); do echo "5|23|Could not init libfilescan.so"; done)" ] ||
        fail "log entries: $(sqlite3 "$KOV_SIM_DB" "select * from log_entries;")"
    [ "$(sqlite3 "$KOV_SIM_DB" "select count(*) from contents;")" -eq 0 ] || fail "content sent"
    sqlite3 -json "$KOV_SIM_DB" "select kind, text from reports order by id;" > "$E2E_WORK/reports.json"
    python3 - "$E2E_WORK/reports.json" "$cycles" <<'PY' || fail "reports: $(cat "$E2E_WORK/reports.json")"
import json, sys
reports = json.load(open(sys.argv[1]))
assert [r["kind"] for r in reports] == [602] * int(sys.argv[2]), reports
for r in reports:
    (fragment,) = json.loads(r["text"])["35"]
    assert fragment["5"] == "99" and fragment["84"] == 23 and fragment["4"] == 5, fragment
    assert fragment["47"] == "Could not init libfilescan.so", fragment
PY
}
seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 4);
insert into tasks (task) values ('{\"taskType\":\"scan\",\"id\":23,\"settings\":{\"files\":\"$dir/marked.txt\"}}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"

# 2. The plug-in unfindable: an empty file laid over it in the namespace
# (the library's run path still names the folder).  Two cycles, two records.
kov_sim_ctl reset > /dev/null
rm -f "$E2E_LOG"
: > "$E2E_WORK/empty.so"
(
    plugin_search_path
    E2E_BINDS="$E2E_WORK/empty.so:$plugin" QEL_FILESCAN_RULES=$rules run_host --checks 2 --interval 1500
) || fail "qel-host exited with $?"
check_unloadable 2
[ "$(log_messages | grep -c -x -F "W $plugin: file too short" || true)" -eq 2 ] ||
    fail "expected the loader's error at each attempt"
[ "$(count_lines "D References resolved & Lib inited")" -eq 0 ] || fail "an empty file was loaded"
if grep -q -F "/FILESCAN(" "$E2E_LOG"; then fail "the plug-in ran"; fi

# 3. The plug-in found, its rules file missing: its update fails, which
# counts as a plug-in that cannot be initialised.
kov_sim_ctl reset > /dev/null
rm -f "$E2E_LOG"
(
    plugin_search_path
    QEL_FILESCAN_RULES=$E2E_WORK/no-rules.yar run_host --checks 2 --interval 1500
) || fail "qel-host exited with $?"
check_unloadable 2
enoent=$(python3 -c 'import errno, os; print(os.strerror(errno.ENOENT))')
[ "$(grep -c -x -F ": $E2E_WORK/no-rules.yar: cannot read rules: $enoent" \
    <(sed -n 's/^E\/FILESCAN([0-9]*:[0-9]*)//p' "$E2E_LOG"))" -eq 2 ] ||
    fail "expected the plug-in's error at each attempt"
kov_sim_stop
echo ok
