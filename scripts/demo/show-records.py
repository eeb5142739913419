#!/usr/bin/env python3
"""Shows what kov-sim received in the main job's demo, cycle by cycle: for
each task of the cycle's report, the data text it sent (shortened where
long) or why it sent none; then the service-log entries and the file
checks.

Usage: show-records.py KOV_SIM_DB
       show-records.py --cycles KOV_SIM_DB   (which kov-sim row holds the
                                             report of which cycle)

A cycle begins with the update task's getSecurityLevel call (the update
task runs first in every cycle); what kov-sim recorded from then on, up to
the next cycle, belongs to it.
"""
import hashlib
import json
import sqlite3
import sys

LINES = 6     # lines shown of each text
WIDTH = 110   # characters shown of each line


def text_lines(text):
    """The lines of a data text; a process list (one line of JSON) one
    process a line."""
    try:
        value = json.loads(text)
    except ValueError:
        value = None
    if isinstance(value, dict) and len(value) == 1:
        (key, items), = value.items()
        if isinstance(items, list):
            return ["%s[%d]: %s" % (key, i, json.dumps(item, separators=(",", ":")))
                    for i, item in enumerate(items)]
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def short(text):
    lines = text_lines(text)
    shown = [l if len(l) <= WIDTH else l[:WIDTH] + "..." for l in lines[:LINES]]
    if len(lines) > LINES:
        shown.append("... %d more lines" % (len(lines) - LINES))
    return shown or ["(empty)"]


def cycle_starts(db):
    return [t for (t,) in db.execute(
        "select time from calls where name = 'getSecurityLevel' order by id")]


def show_cycles(path):
    """One line a cycle: the kov-sim row of its report, as qel-report names
    it, or why it has none."""
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    starts = cycle_starts(db)
    rows = {}
    for row, time in db.execute("select id, time from reports where kind = 602 order by id"):
        rows[sum(1 for s in starts if s <= time)] = row
    for number in range(1, len(starts) + 1):
        if number in rows:
            print("cycle %d: its report is row %d" % (number, rows[number]))
        else:
            print("cycle %d: no report (the update task stores the rule set)" % number)


def main(path):
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    starts = cycle_starts(db)

    def cycle(time):
        return sum(1 for s in starts if s <= time)

    reports = {}
    for time, text in db.execute("select time, text from reports where kind = 602 order by id"):
        reports[cycle(time)] = json.loads(text)
    sent = {}   # cycle -> [[type, sha256, how, data, shown]]
    for time, type_, description, sha, data in db.execute(
            "select time, type, description, sha256, data from contents order by id"):
        sent.setdefault(cycle(time), []).append(
            [type_, sha, "as content %r" % description.strip(), data, False])
    for time, kind, text in db.execute(
            "select time, kind, text from reports where kind != 602 order by id"):
        sha = hashlib.sha256(text.encode()).hexdigest().upper()
        sent.setdefault(cycle(time), []).append(
            ["stat" if kind == 8 else str(kind), sha, "as a report of kind %d" % kind, text, False])
    checks = {}
    for time, path_, sha, status, detail, error in db.execute(
            "select time, path, sha256, status, detail, error from file_checks order by id"):
        checks.setdefault(cycle(time), []).append((path_, sha, status, detail, error))

    def show(entry, why):
        type_, sha, how, data, _ = entry
        entry[4] = True
        print("    sent %s, %d bytes, SHA-256 %s (%s):" % (how, len(data.encode()), sha[:12], why))
        for line in short(data):
            print("      | " + line)

    print("=== What each cycle sent (kov-sim's contents and reports tables)")
    last_hash = {}
    for number in range(1, len(starts) + 1):
        report = reports.get(number)
        if not report:
            print("cycle %d: no report: no task reported anything (the update task stores the "
                  "rule set and the task list is rebuilt)" % number)
            continue
        print("cycle %d:" % number)
        texts = sent.get(number, [])
        for f in report.get("35", []):
            if f.get("5") != 0:
                continue
            key = (f.get("84"), f.get("7"))
            print("  %s #%s" % (f.get("7"), f.get("84")))
            before = last_hash.get(key)
            last_hash[key] = f.get("4")
            if f.get("7") == "check_file":
                print("    no text: the service checked %d files (below)"
                      % len(checks.get(number, [])))
                continue
            match = [e for e in texts if not e[4] and e[0] == f.get("7") and e[1] == f.get("4")]
            if match:
                show(match[0], "new" if before is None else "changed since the last cycle")
            elif before == f.get("4"):
                print("    not sent again: unchanged since the last cycle (SHA-256 %s)"
                      % f.get("4", "")[:12])
            else:
                print("    not sent: SHA-256 %s (an empty text is never sent)" % f.get("4", "")[:12])
        for entry in texts:
            if not entry[4]:
                show(entry, "not matched to a task")

    print()
    print("=== Service-log entries (kov-sim's log_entries)")
    entries = list(db.execute("select time, code, task_id, message from log_entries order by id"))
    for time, code, task, message in entries:
        print("  cycle %d: code %d, task %d: %s" % (cycle(time), code, task, message))
    if not entries:
        print("  none")

    print()
    print("=== File checks (kov-sim's file_checks)")
    verdicts = {1: "malicious", 0: "no verdict", -1: "not found", -2: "service error"}
    for number in sorted(checks):
        for path_, sha, status, detail, error in checks[number]:
            verdict = verdicts.get(status, "status %d" % status)
            if status == 1:
                verdict += " (detail %d)" % detail
            print("  cycle %d: %s: %s%s" % (number, path_, verdict,
                                            " (unreadable: %s)" % error if error else
                                            ", SHA-256 " + sha[:12]))
    if not checks:
        print("  none")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--cycles":
        show_cycles(sys.argv[2])
    else:
        main(sys.argv[1])
