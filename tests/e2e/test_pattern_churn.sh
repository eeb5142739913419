#!/usr/bin/env bash
# Folders coming and going under a "list_dir" pattern, as in a cache or a
# temporary folder, through 30 cycles of the real library against kov-sim:
# 300 folders are made and removed again all the time beside two that
# stay.  A match that vanished between the expansion and its listing used
# to drop the whole pattern's listing, with a false "Not a directory"
# record and "No directories found"; now it is left out in silence, the
# other matches are listed, and the pattern's task has no record in any
# cycle.  A configured path that is missing keeps its "Not a directory".
source "$(dirname "$0")/lib.sh" "$1"

cache=$E2E_WORK/cache
mkdir -p "$cache/stays-a" "$cache/stays-b"
printf 'a\n' > "$cache/stays-a/file"
printf 'b\n' > "$cache/stays-b/file"
cycles=30

seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 5);
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":91,\"settings\":{\"dir\":\"$cache/*\",\"depth\":2}}');
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":92,\"settings\":{\"dir\":\"$E2E_WORK/missing\"}}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"

# The churn: each of 300 folders (with a file and a sub-folder) made and
# removed again, over and over, until the test ends it.
python3 - "$cache" "$E2E_WORK/churn.count" <<'PY' &
import os, shutil, sys
cache, count = sys.argv[1:3]
rounds = 0
while True:
    for i in range(300):
        path = os.path.join(cache, "churn%03d" % i)
        if os.path.isdir(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            try:
                os.makedirs(os.path.join(path, "sub"))
                with open(os.path.join(path, "f"), "w") as f:
                    f.write("x")
            except OSError:
                pass
    rounds += 1
    with open(count, "w") as f:
        f.write(str(rounds))
PY
churn=$!
kov_sim_start
run_host --checks "$cycles" --interval 200 --memory "$E2E_WORK/host.mem" ||
    { kill "$churn"; fail "qel-host exited with $?"; }
kill "$churn"
wait "$churn" 2>/dev/null || true
sqlite3 -json "$KOV_SIM_DB" "select type, description, data from contents order by id;" \
    > "$E2E_WORK/contents.json"
sqlite3 -json "$KOV_SIM_DB" "select kind, text from reports order by id;" > "$E2E_WORK/reports.json"
kov_sim_stop
rounds=$(cat "$E2E_WORK/churn.count")

python3 - "$E2E_WORK" "$cache" "$cycles" <<'PY' || fail "results not as expected"
import json, os, sys
work, cache, cycles = sys.argv[1], sys.argv[2], int(sys.argv[3])
missing = os.path.join(work, "missing")
reports = json.load(open(os.path.join(work, "reports.json")))
assert [r["kind"] for r in reports] == [602] * cycles, [r["kind"] for r in reports]
for n, report in enumerate(reports):
    fragments = json.loads(report["text"])["35"]
    records = sorted((f["84"], f["4"], f["47"]) for f in fragments if "47" in f)
    assert records == [(92, 0, "Not a directory " + missing), (92, 6, "No directories found")], \
        (n, records)
# Every listing sent holds the folders that stay, whatever came and went.
contents = json.load(open(os.path.join(work, "contents.json")))
listings = [c["data"] for c in contents if c["type"] == "list_dir"]
assert listings, contents
for text in listings:
    for name in ("stays-a", "stays-b"):
        assert "[%s/%s]\n" % (cache, name) in text, text[:2000]
print("%d listings sent" % len(listings))
PY
peak=$(host_peak_kb "$E2E_WORK/host.mem")
record_figure "folders coming and going under a pattern" "$peak" "-"
echo "churn under a pattern: $cycles cycles, $rounds rounds of churn, peak $peak kB"
