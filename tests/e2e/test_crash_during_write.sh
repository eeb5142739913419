#!/usr/bin/env bash
# A host killed with SIGKILL while it stores a large signed rule set, at
# random points of the cycle (many of them inside the write and its commit):
# after every kill the writable task database holds exactly the rule set
# stored before or exactly the new one (integrity_check ok, the same task
# rows, version, signed floor and security level), the next qelInit reads that rule set
# from the writable copy, and the next cycle runs it to its end; every fifth
# time that cycle is also given the update again, and stores it.
#
# E2E_CRASH_KILLS (default 100) sets the number of kills, E2E_CRASH_RECORDS
# (default 2000) the number of records of the new rule set, which holds
# about 3 MB of paths whatever their number: a task database of about
# 4 MiB, larger than SQLite's page cache, so that the write spills pages
# into the file before it commits.  E2E_CRASH_SEED repeats the kill points
# of an earlier run (each run prints its seed).
source "$(dirname "$0")/lib.sh" "$1"

require_development_key

kills=${E2E_CRASH_KILLS:-100}
records=${E2E_CRASH_RECORDS:-2000}
[[ "$kills" =~ ^[1-9][0-9]*$ && "$records" =~ ^[1-9][0-9]*$ ]] ||
    fail "E2E_CRASH_KILLS and E2E_CRASH_RECORDS must be positive numbers"

# The old rule set: the update task and 10 directory lists; the new one: the
# update task and $records directory lists with long paths.  The lists are
# disabled, so that a cycle over them reads nothing but still runs each one
# (it records "is disabled").
python3 - "$E2E_WORK" "$records" <<'PY'
import json, sys
work, count = sys.argv[1], int(sys.argv[2])
def rules(count, first_id, padding):
    tasks = [{"taskType": "update"}]
    tasks += [{"taskType": "list_dir", "id": first_id + i, "enabled": 0,
               "settings": {"depth": 1, "dir": "/nonexistent/%06d/%s" % (i, "p" * padding)}}
              for i in range(count)]
    return {"tasks": tasks}
with open(work + "/old.json", "w") as f:
    json.dump(rules(10, 1, 20), f)
with open(work + "/new.json", "w") as f:
    json.dump(rules(count, 100000, max(20, 3000000 // count - 100)), f)
PY
for rules in old new; do
    "$E2E_TOOLS_OUT/qel-ruleset" sign --key "$E2E_DEVELOPMENT_KEY" -o "$E2E_WORK/$rules.update" \
        "$E2E_WORK/$rules.json" || fail "qel-ruleset refuses the $rules rules"
done

kov_sim_start
kov_sim_ctl level 1 > /dev/null

# The driver runs qel-host through in_namespace, which it finds in its
# environment.
export -f in_namespace
export E2E_WORK E2E_WRITABLE E2E_INSTALLED
driver=$E2E_WORK/crash.py
cat > "$driver" <<'PY'
import filecmp, hashlib, json, os, random, shutil, signal, sqlite3, subprocess, sys, time

(work, writable, log, kov_sim, key, kills, records), host = sys.argv[1:8], sys.argv[8:]
kills, records = int(kills), int(records)
db = os.path.join(writable, ".qeldfl6020")
journal = db + "-journal"
pid_file = os.path.join(work, "host.pid")
old_db = os.path.join(work, "old.db")
seed = int(os.environ.get("E2E_CRASH_SEED", str(int(time.time() * 1000))))
rng = random.Random(seed)
print("kill points of seed %d (E2E_CRASH_SEED)" % seed, flush=True)
# Longest wait for one log line; the cycle over the new rule set takes
# about a second on the build machine.
DEADLINE = 60.0
STDERR = os.dup(2)

def fail(message):
    print("FAIL: %s (seed %d)" % (message, seed), file=sys.stderr)
    try:
        with open(log, errors="replace") as f:
            lines = f.read().split("\n")
        print("--- last lines of the log ---\n" + "\n".join(lines[-40:]), file=sys.stderr)
    except OSError:
        pass
    sys.exit(1)

def ctl(*args):
    subprocess.run([kov_sim, "ctl"] + list(args), check=True, stdout=subprocess.DEVNULL)

def messages(text):
    marker = "[SECURE_LOG] "
    return [line.partition(marker)[2] for line in text.split("\n") if marker in line]

class Host:
    """qel-host in the test's mount namespace: init, one check, then a long
    pause in which it is killed once the test has seen what it waits for."""

    def __init__(self):
        for path in (log, pid_file):
            if os.path.exists(path):
                os.unlink(path)
        env = dict(os.environ, DLOG_FILE=log)
        self.started = time.monotonic()
        # The shell's own standard error, where it would announce the kill,
        # goes nowhere; qel-host's is the test's.
        self.process = subprocess.Popen(
            ["bash", "-c", 'in_namespace "$@"', "-", "bash", "-c",
             'echo $$ > "$0" && exec "$@" 2>&%d' % STDERR, pid_file] + host +
            ["--steps", "init,check,sleep:600000,shutdown"], env=env, stdin=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, pass_fds=(STDERR,))
        self.data = bytearray()
        self.offset = 0
        self.pid = None

    def read(self):
        try:
            with open(log, "rb") as f:
                f.seek(self.offset)
                chunk = f.read()
        except FileNotFoundError:
            chunk = b""
        self.offset += len(chunk)
        self.data += chunk

    def wait_for(self, message):
        """The time at which the log first holds a line ending in message."""
        needle = ("[SECURE_LOG] " + message + "\n").encode()
        start = 0
        while True:
            self.read()
            if self.data.find(needle, start) >= 0:
                return time.monotonic()
            start = max(0, len(self.data) - len(needle))
            if self.process.poll() is not None:
                fail("qel-host ended (status %d) before logging %r"
                     % (self.process.returncode, message))
            if time.monotonic() - self.started > DEADLINE:
                self.kill()
                fail("qel-host did not log %r within %d s" % (message, DEADLINE))
            time.sleep(0.0005)

    def kill(self):
        while self.pid is None:
            try:
                with open(pid_file) as f:
                    text = f.read()
                if text.endswith("\n"):
                    self.pid = int(text)
                    break
            except FileNotFoundError:
                pass
            if self.process.poll() is not None:
                fail("qel-host ended before it could be killed")
            time.sleep(0.0005)
        os.kill(self.pid, signal.SIGKILL)
        status = self.process.wait()
        if status != 128 + signal.SIGKILL:
            fail("qel-host ended with %d instead of being killed" % status)
        self.read()
        return messages(self.data.decode("utf-8", "replace"))

def state(path):
    """What a reader of the file (with its journal, if any) finds: SQLite
    rolls a hot journal back on the first read."""
    con = sqlite3.connect(path)
    try:
        integrity = [row[0] for row in con.execute("pragma integrity_check;")]
        rows = con.execute("select id, task from tasks order by id;").fetchall()
        params = con.execute("select paramkey, paramval from version order by paramkey;").fetchall()
    except sqlite3.Error as e:
        return {"error": str(e)}
    finally:
        con.close()
    digest = hashlib.sha256(json.dumps(rows).encode()).hexdigest()
    return {"integrity": integrity, "tasks": len(rows), "rows": digest, "version": params}

def copied_state():
    """The state of a copy of the file and its journal; the files themselves
    are left for the library to find as the kill left them."""
    copy = os.path.join(work, "copy.db")
    for path in (copy, copy + "-journal"):
        if os.path.exists(path):
            os.unlink(path)
    shutil.copyfile(db, copy)
    hot = os.path.exists(journal)
    if hot:
        shutil.copyfile(journal, copy + "-journal")
    changed = not filecmp.cmp(db, old_db, shallow=False)
    return state(copy), hot, changed

def restore_old():
    if os.path.exists(journal):
        os.unlink(journal)
    shutil.copyfile(old_db, db + ".tmp")
    os.rename(db + ".tmp", db)

def full_cycle(update):
    """Runs qelInit and one cycle to its end; the log's messages."""
    host_run = Host()
    for message in ("QEL init completed", "I'm finishing!"):
        host_run.wait_for(message)
    lines = host_run.kill()
    if update and "DB closed. Tasks written." not in lines:
        fail("the cycle did not store the rule set")
    return lines

def expect_state(found, expected, what):
    if found != expected:
        fail("%s: %s, expected %s" % (what, found, expected))

# The old rule set, stored by a cycle of the library.
ctl("publish-rules", "1", os.path.join(work, "old.json"), "--key", key)
full_cycle(update=True)
os.rename(db, old_db)
OLD = state(old_db)
expect_state((OLD.get("integrity"), OLD.get("tasks"), OLD.get("version")),
             (["ok"], 11, [("seclevel", "1"), ("signedfloor", "1"), ("version", "1")]),
             "old rule set")

# The new rule set stored without a kill, timed to place the kills.
ctl("publish-rules", "2", os.path.join(work, "new.json"), "--key", key)
restore_old()
calibration = Host()
times = {}
for message in ("Starting qelThread..", "Writing tasks to '/opt/usr/apps/qel/.qeldfl6020'",
                "Complete. Commit.", "DB closed. Tasks written.", "I'm finishing!"):
    times[message] = calibration.wait_for(message)
calibration.kill()
NEW = state(db)
expect_state((NEW.get("integrity"), NEW.get("tasks"), NEW.get("version")),
             (["ok"], records + 1, [("seclevel", "1"), ("signedfloor", "2"), ("version", "2")]),
             "new rule set")
start = times["Starting qelThread.."]
write = times["Writing tasks to '/opt/usr/apps/qel/.qeldfl6020'"]
commit = times["Complete. Commit."]
written = times["DB closed. Tasks written."]
cycle = times["I'm finishing!"] - start
print("cycle %.0f ms: write from %.0f to %.0f ms, commit from %.0f ms"
      % (cycle * 1000, (write - start) * 1000, (written - start) * 1000, (commit - start) * 1000))

# Kill points: anywhere in the cycle, inside the write, or inside its commit,
# each after the log line that begins that span.
schemes = [("Starting qelThread..", cycle),
           ("Writing tasks to '/opt/usr/apps/qel/.qeldfl6020'", written - write),
           ("Writing tasks to '/opt/usr/apps/qel/.qeldfl6020'", written - write),
           ("Complete. Commit.", 2 * (written - commit) + 0.002)]
outcomes = {"old": 0, "new": 0}
hot_journals = 0
torn = 0
for kill in range(kills):
    what = "kill %d" % (kill + 1)
    restore_old()
    anchor, span = schemes[kill % len(schemes)]
    delay = rng.uniform(0, span)
    host_run = Host()
    seen = host_run.wait_for(anchor)
    time.sleep(max(0.0, seen + delay - time.monotonic()))
    host_run.kill()

    found, hot, changed = copied_state()
    hot_journals += hot
    torn += hot and changed
    if found == OLD:
        outcome, expected = "old", OLD
    elif found == NEW:
        outcome, expected = "new", NEW
    else:
        fail("%s, %.1f ms after %r: the file holds %s; old %s, new %s"
             % (what, delay * 1000, anchor, found, OLD, NEW))
    outcomes[outcome] += 1

    # The next start reads that rule set from the writable copy, and its
    # cycle runs every task of it.  Every fifth time the update is delivered
    # again; otherwise the service fails the request for it.
    deliver = kill % 5 == 4
    if not deliver:
        ctl("fail", "getUpdate", "1")
    lines = full_cycle(update=deliver and outcome == "old")
    ctl("fail", "getUpdate", "0")
    if "Can't read tasks from '/opt/usr/apps/qel/.qeldfl6020'." in lines:
        fail("%s (%s): the next start did not read the writable copy" % (what, outcome))
    version = "1" if outcome == "old" else "2"
    if "Read version = " + version not in lines:
        fail("%s (%s): the next start did not read version %s" % (what, outcome, version))
    ran = sum(line.startswith("Execute the task #") for line in lines)
    if ran != expected["tasks"]:
        fail("%s (%s): the next cycle ran %d tasks of %d" % (what, outcome, ran, expected["tasks"]))
    after = state(db)
    expect_state(after, NEW if deliver else expected,
                 "%s (%s): after the next cycle" % (what, outcome))

print("%d kills: %d with the old rule set, %d with the new one; %d left a journal, %d of them "
      "beside a file already changed" % (kills, outcomes["old"], outcomes["new"], hot_journals,
                                         torn))
if kills >= len(schemes) * 5 and hot_journals == 0:
    fail("no kill landed inside the write")
PY
python3 "$driver" "$E2E_WORK" "$E2E_WRITABLE" "$E2E_LOG" "$E2E_TOOLS_OUT/kov-sim" \
    "$E2E_DEVELOPMENT_KEY" "$kills" "$records" "${E2E_HOST[@]}" || exit 1

kov_sim_stop
echo ok
