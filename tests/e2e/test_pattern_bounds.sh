#!/usr/bin/env bash
# Wildcard patterns that a device can turn against the agent, run by the
# real library against kov-sim, one cycle each:
# 1. Patterns of 10,000 components ("*" after "*" over a chain of 250
#    folders, and one "*" followed by 9,999 plain names) in a "list_dir",
#    a "check_file" and a "scan" task: the host used to die of a stack
#    overflow on its 128 KiB worker near 200 levels.  The cycle ends, the
#    ordinary tasks around them report, the walk reaches the chain's end,
#    and the growing-pattern lines of one pattern stop after 300 with one
#    line telling how many were left out.
# 2. A folder holding 30 links to "." (and a link to "." in each of its
#    sub-folders) under the pattern d/*/*/*/*, which used to give 810,000
#    matches and a cycle of more than a minute, and a folder of 10,050
#    sub-folders under one "*": the first lists only the two real matches,
#    the second ends at 10,000 with the record "Too many matches for " and
#    the pattern; the cycle is short.
source "$(dirname "$0")/lib.sh" "$1"

# run_cycle NAME [HOST_ENV...]: one cycle of the task database in place,
# in the namespace, with kov-sim; the cycle's time (ms, from the host's
# start to the cycle's last line) in $E2E_WORK/NAME.ms and the host's peak
# resident memory (kB) in $E2E_WORK/NAME.peak.
run_cycle() {
    local name=$1
    shift
    : > "$E2E_LOG"
    local command=(env "$@" "${E2E_HOST[@]}")
    cat > "$E2E_WORK/inside.sh" <<EOF
set -euo pipefail
start=\$(date +%s%N)
$(printf '%q ' "${command[@]}")--steps init,check,sleep:300000,shutdown &
host=\$!
ended=0
for _ in \$(seq 1 12000); do
    if grep -q -F "[SECURE_LOG] I'm finishing!" "$E2E_LOG" 2>/dev/null; then ended=1; break; fi
    kill -0 \$host 2>/dev/null || break
    sleep 0.01
done
end=\$(date +%s%N)
awk '\$1 == "VmHWM:" { print \$2 }' /proc/\$host/status > "$E2E_WORK/$name.peak" 2>/dev/null || true
kill -TERM \$host 2>/dev/null || true
wait \$host || true
[ \$ended = 1 ] || { echo "the cycle did not end" >&2; exit 1; }
echo \$(( (end - start) / 1000000 )) > "$E2E_WORK/$name.ms"
EOF
    rm -f "$KOV_SIM_DB"
    kov_sim_start
    DLOG_FILE=$E2E_LOG in_namespace bash "$E2E_WORK/inside.sh" || fail "$name: the cycle failed ($?)"
    sqlite3 -json "$KOV_SIM_DB" "select type, description, data from contents order by id;" \
        > "$E2E_WORK/$name.contents.json"
    sqlite3 -json "$KOV_SIM_DB" "select kind, text from reports order by id;" \
        > "$E2E_WORK/$name.reports.json"
    kov_sim_stop
}

json_list() { python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$@"; }

# --- 1. Patterns of 10,000 components ---------------------------------------
chain=$E2E_WORK/chain
levels=250
deepest=$chain$(printf '/d%.0s' $(seq 1 "$levels"))
mkdir -p "$deepest"
printf 'marker qel-e2e-pattern\n' > "$chain/marked.txt"
stars=$chain$(printf '/*%.0s' $(seq 1 10000))
plain=$chain/*$(printf '/x%.0s' $(seq 1 9999))
rules=$E2E_WORK/rules.yar
cat > "$rules" <<'EOF'
rule qel_e2e_pattern {
    meta: code = 4
    strings: $m = "qel-e2e-pattern"
    condition: $m
}
EOF
seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 5);
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":51,\"settings\":{\"dir\":$(json_list "$stars" "$plain"),\"depth\":2}}');
insert into tasks (task) values ('{\"taskType\":\"check_file\",\"id\":52,\"settings\":{\"files\":$(json_list "$stars" "$plain")}}');
insert into tasks (task) values ('{\"taskType\":\"scan\",\"id\":53,\"settings\":{\"files\":$(json_list "$stars" "$plain" "$chain/marked.txt")}}');
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":54,\"settings\":{\"dir\":\"$chain\"}}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"
if [ -n "${ASAN_OPTIONS:-}" ]; then
    run_cycle long QEL_FILESCAN_RULES="$rules" LD_LIBRARY_PATH="$E2E_OUT"
else
    run_cycle long QEL_FILESCAN_RULES="$rules"
fi
long_ms=$(cat "$E2E_WORK/long.ms")
long_peak=$(cat "$E2E_WORK/long.peak")
log_mb=$(( $(stat -c %s "$E2E_LOG") / 1048576 ))

python3 - "$E2E_WORK" "$chain" <<'PY' || fail "10,000-component patterns: results not as expected"
import json, os, sys
work, chain = sys.argv[1:3]
contents = json.load(open(os.path.join(work, "long.contents.json")))
# Only the ordinary listing and the scan's finding reach the service.
assert [c["type"] for c in contents] == ["scan", "list_dir"], contents
assert contents[0]["data"] == chain + "/marked.txt 4\n", contents[0]
assert contents[1]["data"].startswith("[" + chain + "]\n"), contents[1]
reports = json.load(open(os.path.join(work, "long.reports.json")))
assert [r["kind"] for r in reports] == [602], reports
fragments = json.loads(reports[0]["text"])["35"]
tasks = [(f.get("83"), f.get("7")) for f in fragments if "83" in f]
assert tasks == [(53, "scan"), (54, "list_dir")], fragments
records = sorted((f["84"], f["4"], f["47"]) for f in fragments if "47" in f)
assert records == [(51, 6, "No directories found"), (52, 4, "No files found")], records
PY
for message in "I Enter to  the directory $deepest" \
    "W Error reading $chain/d$(printf '/x%.0s' $(seq 1 9998))"; do
    [ "$(count_lines "$message")" -ge 1 ] || fail "missing: ${message:0:120}..."
done
# Per pattern: 300 growing-pattern lines, then one line with the rest.
left=$(grep -c -F "[SECURE_LOG] Left out " "$E2E_LOG" || true)
[ "$left" -eq 6 ] || fail "expected 6 lines of left-out progress lines (3 tasks, 2 patterns), got $left"
[ "$(count_lines "D Left out $((9999 - 300)) progress lines of $plain")" -eq 3 ] ||
    fail "the plain pattern's left-out line is not as expected"
record_figure "pattern of 10,000 components" "$long_peak" "$long_ms"
echo "10,000-component patterns: cycle $long_ms ms, peak $long_peak kB, log $log_mb MB"

# --- 2. A folder of links to "." and a folder wider than the bound -----------
dots=$E2E_WORK/dots
mkdir -p "$dots/d/s/a/b/c" "$dots/many"
for i in $(seq 1 30); do ln -s . "$dots/d/l$i"; done
for f in s s/a s/a/b; do ln -s . "$dots/d/$f/self"; done
python3 -c '
import os, sys
for i in range(10050):
    os.mkdir(os.path.join(sys.argv[1], "m%05d" % i))' "$dots/many"
seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 5);
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":61,\"settings\":{\"dir\":\"$dots/d/*/*/*/*\"}}');
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":62,\"settings\":{\"dir\":\"$dots/many/*\"}}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"
run_cycle dots
dots_ms=$(cat "$E2E_WORK/dots.ms")
dots_peak=$(cat "$E2E_WORK/dots.peak")
python3 - "$E2E_WORK" "$dots" <<'PY' || fail "links to \".\": results not as expected"
import json, os, sys
work, dots = sys.argv[1:3]
contents = json.load(open(os.path.join(work, "dots.contents.json")))
assert [c["type"] for c in contents] == ["list_dir", "list_dir"], contents
def headers(text):
    return [line for line in text.split("\n") if line.startswith("[")]
b = dots + "/d/s/a/b"
want = ["[%s/%s]" % (b, name) for name in os.listdir(b)]
assert headers(contents[0]["data"]) == want, (headers(contents[0]["data"]), want)
many = headers(contents[1]["data"])
assert len(many) == 10000 and len(set(many)) == 10000, len(many)
assert set(many) <= {"[%s/many/%s]" % (dots, n) for n in os.listdir(dots + "/many")}
reports = json.load(open(os.path.join(work, "dots.reports.json")))
fragments = json.loads(reports[0]["text"])["35"]
records = [(f["84"], f["4"], f["47"]) for f in fragments if "47" in f]
assert records == [(62, 0, "Too many matches for " + dots + "/many/*")], records
PY
[ "$(count_lines "W Too many matches for $dots/many/*")" -eq 1 ] || fail "no warning for the cut pattern"
# Well within any cycle interval, even under an emulator.
[ "$dots_ms" -lt 60000 ] || fail "the cycle took $dots_ms ms"
record_figure "links to . under d/*/*/*/*, 10,050 matches" "$dots_peak" "$dots_ms"
echo "links to \".\": cycle $dots_ms ms, peak $dots_peak kB, log $(( $(stat -c %s "$E2E_LOG") / 1024 )) kB"
