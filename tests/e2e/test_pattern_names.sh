#!/usr/bin/env bash
# A folder of a million names of 200 bytes (made up by qel-hostile-fs as
# it is read) under "list_dir" patterns of the real library, one cycle
# each against kov-sim: "many/*/x" matches every name at its middle
# component, "many/*.none" none at all.  The expansion used to hold every
# matching name of a folder before testing any (49 MiB for 200,000 names);
# now the first stops at the bound of the names one pattern holds, with
# the record "Too many names for " + pattern (and a warning), the second
# reads the whole folder and holds nothing, and the host's peak stays a
# few MiB above a cycle over a folder of one name.
source "$(dirname "$0")/lib.sh" "$1"

hostile=$E2E_OUT/qel-hostile-fs
[ -x "$hostile" ] || fail "no qel-hostile-fs in $E2E_OUT"
fuse=$E2E_WORK/fuse
mkdir -p "$fuse" "$E2E_WORK/plain"
: > "$E2E_WORK/control"

# run_cycle NAME NAMES: one cycle of the task database in place, in the
# namespace, with kov-sim, over a mount of qel-hostile-fs whose folder
# "many" holds NAMES names; the host's peak resident memory (kB) in
# $E2E_WORK/NAME.peak and the cycle's time (ms) in $E2E_WORK/NAME.ms.
run_cycle() {
    local name=$1 names=$2
    : > "$E2E_LOG"
    cat > "$E2E_WORK/inside.sh" <<EOF
set -euo pipefail
QEL_HOSTILE_MANY=$names $(printf '%q ' "$hostile" "$E2E_WORK/control" "$fuse") -f -o fsname=hostile,subtype=hostile 2>/dev/null &
fs=\$!
for _ in \$(seq 1 200); do mountpoint -q $(printf '%q' "$fuse") && break; sleep 0.02; done
mountpoint -q $(printf '%q' "$fuse") || { echo "qel-hostile-fs did not mount" >&2; exit 1; }
start=\$(date +%s%N)
$(printf '%q ' "${E2E_HOST[@]}")--steps init,check,sleep:300000,shutdown &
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
umount $(printf '%q' "$fuse")
wait \$fs || true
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

printf 'x\n' > "$E2E_WORK/plain/file"
seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 5);
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":81,\"settings\":{\"dir\":\"$fuse/many/*/x\"}}');
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":82,\"settings\":{\"dir\":\"$fuse/many/*.none\"}}');
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":83,\"settings\":{\"dir\":\"$E2E_WORK/plain\"}}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"

run_cycle baseline 1
run_cycle million 1000000
base_peak=$(cat "$E2E_WORK/baseline.peak")
peak=$(cat "$E2E_WORK/million.peak")
ms=$(cat "$E2E_WORK/million.ms")
grown=$((peak - base_peak))
echo "a million names of 200 bytes: peak $peak kB, over one name $base_peak kB (+$grown kB), cycle $ms ms"

for run in baseline million; do
    python3 - "$E2E_WORK" "$fuse" "$E2E_WORK/plain" "$run" <<'PY' || fail "$run: results not as expected"
import json, os, sys
work, fuse, plain, run = sys.argv[1:5]
contents = json.load(open(os.path.join(work, run + ".contents.json")))
# Only the ordinary listing reaches the service.
assert [c["type"] for c in contents] == ["list_dir"], contents
assert contents[0]["data"].startswith("[" + plain + "]\n"), contents[0]
reports = json.load(open(os.path.join(work, run + ".reports.json")))
assert [r["kind"] for r in reports] == [602], reports
fragments = json.loads(reports[0]["text"])["35"]
records = sorted((f["84"], f["4"], f["47"]) for f in fragments if "47" in f)
want = [(81, 6, "No directories found"), (82, 6, "No directories found")]
if run == "million":
    want.append((81, 0, "Too many names for " + fuse + "/many/*/x"))
assert records == sorted(want), records
PY
done
[ "$(count_lines "W Too many names for $fuse/many/*/x")" -eq 1 ] || fail "no warning for the cut pattern"
# AddressSanitizer holds freed memory back for a while: there the figure
# is recorded, not checked.
if [ -z "${ASAN_OPTIONS:-}" ]; then
    [ "$grown" -lt 8192 ] || fail "the host's peak grew by $grown kB over a folder of a million names"
fi
record_figure "a million 200-byte names under patterns" "$peak" "$ms"
