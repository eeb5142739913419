#!/usr/bin/env bash
# A folder that any user may write, holding a million files (hard links of
# one file, on a tmpfs of the test's namespace), listed by a "list_dir" task
# at depth 2 before a second, small folder: the listing of the task ends at
# its bound (16 MiB on the wire after JSON escaping, below the development
# client's 32 MiB frame), on a whole line, and kov-sim receives it; the
# second folder is not listed, the report holds the record "Listing cut at "
# + the big folder, and the host's peak resident memory stays under its
# baseline (the same rule set over an empty folder) plus four times the
# bound.  Figures: peak and cycle time of the big listing.
source "$(dirname "$0")/lib.sh" "$1"

files=1000000
bound=$((16 << 20))
root=$E2E_WORK/fs
big=$root/big
small=$root/small
mkdir -p "$root"
cat > "$E2E_WORK/ns-setup.sh" <<EOF
mount -t tmpfs -o size=64m,mode=1777 qel-listing "$root"
mkdir -p "$big" "$small" "$root/empty"
: > "$big/0"
: > "$small/s"
python3 -c '
import os, sys
os.chdir(sys.argv[1])
for i in range(1, int(sys.argv[2])):
    os.link("0", "f%07d" % i)' "$big" "$files"
EOF

task_db() {   # task_db FILE FIRST_FOLDER
    seed_task_db "$1" "insert into version values ('version', 6);
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":51,\"settings\":{\"dir\":[\"$2\",\"$small\"],\"depth\":2}}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"
}
task_db "$E2E_WORK/baseline.db" "$root/empty"
task_db "$E2E_WORK/big.db" "$big"

timer=$(cd "$(dirname "$0")" && pwd)/cycle_timer.py
host=$(printf '%q ' "${E2E_HOST[@]}")
cat > "$E2E_WORK/inside.sh" <<EOF
set -euo pipefail
cp "$E2E_WORK/baseline.db" "$E2E_WRITABLE/.qeldfl6020"
python3 "$timer" "$E2E_LOG" "$E2E_WORK/baseline.ms" $host --checks 1 --interval 3000 --memory "$E2E_WORK/baseline.mem"
mv "$E2E_LOG" "$E2E_WORK/baseline.log"
cp "$E2E_WORK/big.db" "$E2E_WRITABLE/.qeldfl6020"
python3 "$timer" "$E2E_LOG" "$E2E_WORK/big.ms" $host --checks 1 --interval 20000 --memory "$E2E_WORK/big.mem"
EOF

kov_sim_start
DLOG_FILE=$E2E_LOG E2E_NS_SETUP=$E2E_WORK/ns-setup.sh in_namespace bash "$E2E_WORK/inside.sh" ||
    fail "the cycles failed ($?)"
kov_sim_stop
expect_in_order "D Execute the task #51 list_dir" "I Enter to  the directory $big" \
    "W Listing cut at $big" "D Send to Heuristic" "I Report sent" "D I'm finishing!"
[ "$(count_lines "I Enter to  the directory $small")" -eq 0 ] ||
    fail "the folder after the bound was listed"
cycle_ms=$(head -n 1 "$E2E_WORK/big.ms")
[ -n "$cycle_ms" ] || fail "the big cycle did not end"

python3 - "$KOV_SIM_DB" "$big" "$bound" "$files" <<'PY' || fail "the listing is not as expected"
import json, re, sqlite3, sys
db, big, bound, files = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
con = sqlite3.connect(db)
listings = [data for kind, data in con.execute("select type, data from contents order by id")
            if kind == "list_dir"]
# The baseline's listing, then the big one.
assert len(listings) == 2, len(listings)
data = listings[1]
if isinstance(data, bytes):
    data = data.decode()
wire = len(json.dumps(data, ensure_ascii=False)) - 2
assert wire <= bound, wire
lines = data.split("\n")
assert lines[-1] == "", "the listing does not end on a whole line: %r" % lines[-1][-80:]
lines.pop()
assert lines[0] == "[" + big + "]", lines[0]
entry = re.compile(r"^(0|f\d{7}) 0 000081A4 \d+ \d+ %d$" % files)
bad = [line for line in lines[1:] if not entry.match(line)]
assert not bad, bad[:3]
# Cut by the bound, not before it: one more line would not have fitted.
assert 0 < len(lines) - 1 < files, len(lines)
assert wire + len(lines[1]) + 2 > bound, (wire, bound)
report = json.loads(con.execute("select text from reports order by id desc limit 1").fetchone()[0])
messages = [f.get("47") for f in report["35"] if f.get("5") == "99"]
assert messages == ["Listing cut at " + big], messages
print("listing: %d entries, %d bytes on the wire" % (len(lines) - 1, wire))
PY

base_kb=$(host_peak_kb "$E2E_WORK/baseline.mem")
peak_kb=$(host_peak_kb "$E2E_WORK/big.mem")
echo "peak ${peak_kb} kB, baseline ${base_kb} kB, bound $((bound / 1024)) kB, cycle ${cycle_ms} ms"
[ "$peak_kb" -gt 0 ] && [ "$base_kb" -gt 0 ] || fail "no memory figures"
# AddressSanitizer holds freed memory back for a while: there the figure
# is recorded, not checked.
if [ -z "${ASAN_OPTIONS:-}" ]; then
    [ $((peak_kb - base_kb)) -le $((4 * bound / 1024)) ] ||
        fail "peak ${peak_kb} kB is above the baseline ${base_kb} kB plus four times the bound"
fi
record_figure "list_dir: a million files, bound 16 MiB" "$peak_kb" "$cycle_ms"
echo ok
