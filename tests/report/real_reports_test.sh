#!/usr/bin/env bash
# qel-report on the reports of the real library: one cycle through qel-host
# against kov-sim, with a task of each fragment-making family (a collected
# text, a statistics report, file checks) and an error record of each kind
# (console and service log).  Every fragment must be decoded as a task's
# or an error record's, with no member left over, the same in the table
# and in the JSON, from the records database and from the report as a line.
# Usage: real_reports_test.sh OUT_DIR
source "$(dirname "$0")/../e2e/lib.sh" "$1"

files=$E2E_WORK/files
mkdir -p "$files/empty"
printf 'x\n' > "$files/a"
seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 12);
insert into tasks (task) values ('{\"taskType\":\"list_mounts\",\"id\":31}');
insert into tasks (task) values ('{\"taskType\":\"stat\",\"id\":32}');
insert into tasks (task) values ('{\"taskType\":\"check_file\",\"id\":33,\"settings\":{\"files\":[\"$files/a\",\"$files/missing\"]}}');
insert into tasks (task) values ('{\"taskType\":\"check_file\",\"id\":34,\"settings\":{\"files\":\"$files/empty/*\"}}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"
kov_sim_start
# A pid namespace of its own: no process of the machine can end in the middle
# of the statistics read and add a record.
E2E_PID_NS=1 run_host --checks 1 --interval 1000 || fail "qel-host exited with $?"
kov_sim_stop

report=$E2E_TOOLS_OUT/qel-report
"$report" --db "$KOV_SIM_DB" --json > "$E2E_WORK/db.json" 2> "$E2E_WORK/db.err" ||
    fail "qel-report --db --json: $(cat "$E2E_WORK/db.err")"
"$report" --db "$KOV_SIM_DB" --full > "$E2E_WORK/db.txt" 2> "$E2E_WORK/db.err" ||
    fail "qel-report --db: $(cat "$E2E_WORK/db.err")"
sqlite3 "$KOV_SIM_DB" "select text from reports where kind = 602 order by id;" > "$E2E_WORK/lines"
"$report" --json < "$E2E_WORK/lines" > "$E2E_WORK/lines.json" 2> "$E2E_WORK/lines.err" ||
    fail "qel-report --json on a line: $(cat "$E2E_WORK/lines.err")"
[ ! -s "$E2E_WORK/db.err" ] && [ ! -s "$E2E_WORK/lines.err" ] || fail "messages on stderr"

python3 - "$E2E_WORK/db.json" "$E2E_WORK/lines.json" "$E2E_WORK/db.txt" "$KOV_SIM_DB" \
    "$files" <<'PY' || fail "qel-report does not show the library's report as sent"
import datetime, json, sqlite3, sys
db_json, lines_json, table, database, files = sys.argv[1:]
db = sqlite3.connect(database)
((rowid, recorded, text),) = db.execute(
    "select id, time, text from reports where kind = 602").fetchall()
sent = json.loads(text)
(shown,) = [json.loads(l) for l in open(db_json)]
(line,) = [json.loads(l) for l in open(lines_json)]
assert shown["row"] == rowid and shown["recorded"] == recorded, shown
assert line["line"] == 1 and line["source"] == "<stdin>", line
for decoded in (shown, line):
    assert decoded["version"] == sent["43"] == 12, decoded
    assert "other" not in decoded, decoded
    assert len(decoded["fragments"]) == len(sent["35"]), decoded

def iso(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")

kinds = []
for raw, got in zip(sent["35"], shown["fragments"]):
    assert "other" not in got, (raw, got)
    kinds.append(got["kind"])
    if got["kind"] == "task":
        assert got == {"kind": "task", "taskId": raw["84"], "type": raw["7"],
                       "start": iso(raw["0"]), "end": iso(raw["41"]),
                       "seconds": raw["41"] - raw["0"], "hash": raw["4"], "result": 0}, (raw, got)
    else:
        assert got == {"kind": "error", "taskId": raw["84"], "code": raw["4"],
                       "message": raw["47"], "time": iso(raw["0"])}, (raw, got)
assert line["fragments"] == shown["fragments"]
tasks = [(f["taskId"], f["type"]) for f in shown["fragments"] if f["kind"] == "task"]
errors = [(f["taskId"], f["code"], f["message"]) for f in shown["fragments"]
          if f["kind"] == "error"]
assert tasks == [(31, "list_mounts"), (32, "stat"), (33, "check_file")], tasks
assert errors == [(33, 0, "Not found " + files + "/missing"), (34, 4, "No files found")], errors

# The table: a row per fragment with the same figures, whole hashes.
rows = [l.split() for l in open(table).read().splitlines()[2:]]
assert [r[0] for r in rows] == kinds, rows
for row, f in zip(rows, shown["fragments"]):
    if f["kind"] == "task":
        assert row[1:6] == [str(f["taskId"]), f["type"], f["start"], f["end"],
                            str(f["seconds"])], row
        assert row[7] == f["hash"], row
    else:
        assert row[1:3] == [str(f["taskId"]), f["time"]], row
        assert " ".join(row[3:]) == "code %d: %s" % (f["code"], f["message"]), row
PY
echo ok
