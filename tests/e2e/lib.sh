# Shared helpers of the end-to-end tests.  Each test runs the real library
# through qel-host inside a private mount namespace, where temporary
# directories are mounted over the library's built-in data directories, so
# nothing outside the test's own temporary folder is read or written.
#
# Usage: source lib.sh OUT_DIR   (OUT_DIR holds qel-host and libqel.so.0)
#
# For a cross build, two variables point the tests at the build machine:
#   E2E_EMULATOR   words put before qel-host wherever it runs (for example
#                  "qemu-arm -L /"); they are split at blanks.  Empty: none.
#   E2E_TOOLS_OUT  folder of the build machine's kov-sim and qel-ruleset
#                  (default OUT_DIR); sqlite3 is the system's.
# Tests run the host program as "${E2E_HOST[@]}".

set -euo pipefail

E2E_OUT=$(cd "$1" && pwd)
# The drivers of the hostile-device tests import hostile_driver from here.
export PYTHONPATH=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)${PYTHONPATH:+:$PYTHONPATH}
E2E_TOOLS_OUT=$(cd "${E2E_TOOLS_OUT:-$E2E_OUT}" && pwd)
read -r -a E2E_EMULATOR_WORDS <<< "${E2E_EMULATOR:-}"
E2E_HOST=("${E2E_EMULATOR_WORDS[@]}" "$E2E_OUT/qel-host")
E2E_WORK=$(mktemp -d "${TMPDIR:-/tmp}/qel-e2e.XXXXXX")
E2E_WRITABLE=$E2E_WORK/writable     # appears as /opt/usr/apps/qel
E2E_INSTALLED=$E2E_WORK/installed   # appears as /usr/share/qel
E2E_LOG=$E2E_WORK/dlog.txt
mkdir -p "$E2E_WRITABLE" "$E2E_INSTALLED"
trap 'kov_sim_cleanup; rm -rf "$E2E_WORK"' EXIT

fail() {
    echo "FAIL: $*" >&2
    if [ -f "$E2E_LOG" ]; then
        echo "--- captured log ---" >&2
        cat "$E2E_LOG" >&2
    fi
    exit 1
}

# Runs a command in a private mount namespace with the data directories
# replaced.  Directories that do not exist on this machine are made inside
# an overlay whose upper layer is in the test's folder.
# With E2E_PID_NS=1 the command also gets a private pid namespace with its
# own /proc (it runs as process 1 there, and every process left in the
# namespace is killed when it or unshare ends); E2E_BINDS are laid after
# that /proc is mounted, so they may cover files of the new /proc.
# E2E_NS_SETUP names a bash script run inside the namespace after the binds
# (extra mounts of a test).
in_namespace() {
    local unshare=(unshare -m --propagation private)
    [ "$(id -u)" -eq 0 ] || unshare=(unshare -Urm --propagation private)
    [ "${E2E_PID_NS:-0}" != 1 ] || unshare+=(-p -f --kill-child --mount-proc)
    "${unshare[@]}" bash -s -- "$E2E_WORK" "$E2E_WRITABLE" "$E2E_INSTALLED" "$@" <<'INNER'
set -euo pipefail
work=$1 writable=$2 installed=$3
shift 3
mount_over() {   # mount_over SOURCE TARGET
    local source=$1 target=$2 base
    if [ ! -d "$target" ]; then
        base=$(dirname "$target")
        while [ ! -d "$base" ]; do base=$(dirname "$base"); done
        local layer="$work/overlay$(echo "$base" | tr / _)"
        if ! grep -q " $base overlay " /proc/self/mounts; then
            mkdir -p "$layer/upper" "$layer/work"
            mount -t overlay overlay -o "lowerdir=$base,upperdir=$layer/upper,workdir=$layer/work" "$base"
        fi
        mkdir -p "$target"
    fi
    mount --bind "$source" "$target"
}
mount_over "$writable" /opt/usr/apps/qel
mount_over "$installed" /usr/share/qel
# Extra files a test lays over system files, "SOURCE:TARGET ..." (for
# example a fixture mount table over /proc/1/mounts).
for bind in ${E2E_BINDS:-}; do
    mount --bind "${bind%%:*}" "${bind#*:}"
done
[ -z "${E2E_NS_SETUP:-}" ] || bash -e "$E2E_NS_SETUP"
exec "$@"
INNER
}

# record_figure CASE PEAK_KB CYCLE_MS [STUCK]: one line of the hostile-device
# table that the test command prints in its summary ($E2E_FIGURES, by
# default hostile-figures.txt in the build folder); STUCK, when given, is
# the number of the library's threads left waiting after the cycles.
record_figure() {
    local file=${E2E_FIGURES:-$E2E_OUT/../hostile-figures.txt}
    local stuck=${4:+  stuck threads $4}
    printf '%-44s peak %7s kB  cycle %7s ms%s\n' "$1" "$2" "$3" "$stuck" >> "$file"
}

# The peak resident memory (kB) written by qel-host --memory FILE.
host_peak_kb() {
    awk '$1 == "peak" { peak = $2 } END { print peak + 0 }' "$1"
}

# The longest cycle (ms) as kov-sim saw it: from the first to the last call
# of one connection (each cycle's client has one of its own).
service_cycle_ms() {
    sqlite3 "$KOV_SIM_DB" "select cast(coalesce(max(d), 0) as integer) from (select
        (julianday(max(time)) - julianday(min(time))) * 86400000 as d from calls group by connection);"
}

# The two tables of a task database.
E2E_TASK_SCHEMA="create table tasks (id integer primary key autoincrement, task text);
create table version (paramkey VARCHAR(32) UNIQUE ON CONFLICT REPLACE, paramval VARCHAR(128));"

# seed_task_db FILE [SQL]: a new task database at FILE (replacing one there)
# holding the two tables and whatever SQL inserts.
seed_task_db() {
    rm -f "$1"
    sqlite3 "$1" "$E2E_TASK_SCHEMA ${2:-}"
}

# Ends the test as skipped unless the library was built with the
# development key, which the signing tests sign with.
E2E_DEVELOPMENT_KEY=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../keys" && pwd)/ruleset-signing-DEVELOPMENT-ONLY.key.pem
require_development_key() {
    if [ "$(openssl pkey -in "$E2E_DEVELOPMENT_KEY" -pubout)" != \
         "$(cat "$E2E_OUT/../generated/ruleset-signing.pub.pem")" ]; then
        echo "skipped: the library is not built with the development key (QEL_RULESET_PUBKEY)"
        exit 0
    fi
}

# Runs qel-host (under $E2E_EMULATOR, if set) in the namespace with its log
# captured in $E2E_LOG.  The host lets each cycle end before its next check
# and before it exits (--settle), so that a slow machine (an emulated one)
# runs the same cycles as a fast one; a test that means a check or the exit
# to come while a cycle runs passes --settle 0.
E2E_SETTLE_MS=120000
run_host() {
    DLOG_FILE=$E2E_LOG in_namespace "${E2E_HOST[@]}" --settle "$E2E_SETTLE_MS" "$@"
}

# The captured log as "<priority letter> <message>" lines, escapes undone
# (a message with line feeds spans several lines).
log_messages() {
    [ -f "$E2E_LOG" ] || return 0
    sed -e 's/^\(.\)\/QEL([0-9]*:[0-9]*): [^ ]*: [^ ]*([0-9]*) > \[SECURE_LOG\] /\1 /' "$E2E_LOG" |
        awk '{ gsub(/\\\\/, "\001"); gsub(/\\n/, "\n"); gsub(/\001/, "\\"); print }'
}

# Fails unless the log holds these "<priority> <message>" lines in this
# order (other lines may come in between).
expect_in_order() {
    # The messages go through a pipe: a log may be longer than an argument
    # can be.
    python3 - <(log_messages) "$@" <<'PY' || fail "log lines missing or out of order: $*"
import os, sys
with open(sys.argv[1], "rb") as f:
    lines = os.fsdecode(f.read()).rstrip("\n").split("\n")
pos = 0
for want in sys.argv[2:]:
    try:
        pos = lines.index(want, pos) + 1
    except ValueError:
        print("missing after line %d: %r" % (pos, want), file=sys.stderr)
        sys.exit(1)
PY
}

# Number of log lines equal to "<priority> <message>".
count_lines() {
    log_messages | grep -c -x -F -- "$1" || true
}

# --- kov-sim, the simulated remote service ---------------------------------
# The service runs outside the namespace with its socket and records in the
# test's folder, which the namespace shares.  KOV_SIM_SOCKET is exported
# for every test, so the library (through the development client) in
# qel-host reaches this test's service, or none, never another one.
KOV_SIM_SOCKET=$E2E_WORK/kov-sim.sock
KOV_SIM_DB=$E2E_WORK/kov-sim.db
KOV_SIM_PID=
export KOV_SIM_SOCKET
# The time limit of each call of the client: a listing of megabytes to a
# service on an emulated machine takes seconds.  A test of the limit itself
# sets its own.
export KOV_SIM_TIMEOUT_MS=${KOV_SIM_TIMEOUT_MS:-30000}

# Starts kov-sim serve in the background and waits for its ready line.
kov_sim_start() {
    local out=$E2E_WORK/kov-sim.out
    : > "$out"
    [ -x "$E2E_TOOLS_OUT/kov-sim" ] || fail "no kov-sim in $E2E_TOOLS_OUT"
    "$E2E_TOOLS_OUT/kov-sim" serve --socket "$KOV_SIM_SOCKET" --db "$KOV_SIM_DB" \
        > "$out" 2>> "$E2E_WORK/kov-sim.err" &
    KOV_SIM_PID=$!
    local i
    for i in $(seq 1 400); do
        if grep -q -x -F "kov-sim: listening on $KOV_SIM_SOCKET" "$out"; then
            return 0
        fi
        kill -0 "$KOV_SIM_PID" 2>/dev/null || break
        sleep 0.05
    done
    fail "kov-sim did not start: $(cat "$E2E_WORK/kov-sim.err")"
}

# Stops the service with SIGTERM; fails unless it ended with status 0 and
# removed its socket.
kov_sim_stop() {
    [ -n "$KOV_SIM_PID" ] || return 0
    local status=0
    kill -TERM "$KOV_SIM_PID"
    wait "$KOV_SIM_PID" || status=$?
    KOV_SIM_PID=
    [ "$status" -eq 0 ] || fail "kov-sim exited with $status: $(cat "$E2E_WORK/kov-sim.err")"
    [ ! -e "$KOV_SIM_SOCKET" ] || fail "kov-sim left its socket behind"
}

# Kills the service with SIGKILL, as a crash would; the socket file stays.
kov_sim_kill() {
    [ -n "$KOV_SIM_PID" ] || return 0
    kill -KILL "$KOV_SIM_PID" 2>/dev/null || true
    wait "$KOV_SIM_PID" 2>/dev/null || true
    KOV_SIM_PID=
}

# kov-sim ctl on this test's service: kov_sim_ctl COMMAND [ARGUMENT...]
kov_sim_ctl() {
    "$E2E_TOOLS_OUT/kov-sim" ctl --socket "$KOV_SIM_SOCKET" "$@"
}

# Run at exit: a service still running is killed.
kov_sim_cleanup() {
    kov_sim_kill
}

# --- qel-host among known processes, in a private pid namespace -------------
# run_host_among_processes [OPTION...] -- QEL_HOST_ARG...
#
# Runs, as process 1 of a private pid and mount namespace (with the data
# directories replaced as in_namespace does), a small program that starts a
# known set of processes, runs qel-host with the arguments after "--" and
# its log in $E2E_LOG, and then ends them all.  Every process of the
# namespace has a known environment.  The processes (their pids are in the
# result under "roles"):
#   odd_parent  sh, whose only child is odd
#   odd         a copy of sleep named "we ird) Z 1" ($E2E_ODD_NAME)
#   threads     python3 with three threads besides its main one
#   nobody      sleep with real user and group id 65534
#   mixed_parent  python3 with real user id 65534 (effective 0), whose only
#               child is root_child
#   root_child  sleep with real user id 0
#   twin_a, twin_b  sleeps with the same environment, QEL_E2E_TWIN=1
#   zombie      true, ended and never waited for
#   bare        sleep with an empty environment
#   changer     sleep with the environment QEL_E2E_ROLE=changer
# twin_b, bare, changer and qel-host have pids of three digits, the others
# of one or two.
# The program itself runs with only PATH, DLOG_FILE, E2E_ODD_NAME and the
# KOV_SIM_* and DLOG_STALL_* variables set; qel-host and the processes not
# named above with an environment of their own get the same without
# E2E_ODD_NAME (sh and python3 add a variable or two of their own).
# Options:
#   --snapshot-on MESSAGE  take the "during" snapshot as soon as the log holds
#                          a line with this message (with DLOG_STALL_ON set to
#                          the same message the library waits there meanwhile)
#   --kill-after N         kill changer once N cycles ended ("I'm finishing!")
#   --statfs PATH          record `stat -f` and the mount options of PATH in
#                          each snapshot (repeatable)
# (qel-host runs under $E2E_EMULATOR when that is set.)
# The result, $E2E_WORK/population.json, holds "roles", "host" (pid of
# qel-host), "killed" (whether changer was killed) and the snapshots
# "during" (null when the message never came; qel-host is stopped while it
# is taken) and "after" (taken when qel-host ended): "ps" is the pid of the
# ps run, "procs" maps each pid (text) to ps's ppid, nlwp, ruid and
# comm, with cmdline, environ and statm as read from /proc (NUL bytes kept)
# and exe (the link target, "" when unreadable); "statfs" maps each PATH to
# the figures of `stat -f` and "ro".  The exit status is qel-host's (124
# when it had to be killed after 90 s).
E2E_ODD_NAME="we ird) Z 1"
run_host_among_processes() {
    local program=$E2E_WORK/population.py python
    python=$(python3 -c 'import sys; print(sys.executable)')
    cat > "$program" <<'PY'
import json, os, shutil, signal, subprocess, sys, time

work, qel_host = sys.argv[1], sys.argv[2]
args = sys.argv[3:]
snapshot_on, kill_after, statfs_paths, emulator = None, None, [], []
while args and args[0] != "--":
    option, value = args[0], args[1]
    args = args[2:]
    if option == "--snapshot-on":
        snapshot_on = value
    elif option == "--kill-after":
        kill_after = int(value)
    elif option == "--statfs":
        statfs_paths.append(value)
    elif option == "--emulator":
        emulator = value.split()
    else:
        sys.exit("population: unknown option " + option)
host_command = emulator + [qel_host] + args[1:]
log = os.environ["DLOG_FILE"]
sleep = os.path.realpath(shutil.which("sleep"))
odd = os.path.join(work, os.environ["E2E_ODD_NAME"])
shutil.copy(sleep, odd)
odd = os.path.realpath(odd)
own_env = dict(os.environ)
del own_env["E2E_ODD_NAME"]

def stat_fields(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    return text.rpartition(")")[2].split()

def exe_of(pid):
    try:
        return os.readlink("/proc/%s/exe" % pid)
    except OSError:
        return ""

def wait_for(what, condition):
    deadline = time.monotonic() + 10
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            sys.exit("population: %s did not get ready" % what)
        time.sleep(0.01)

started = {}
def start(role, command, env, ready):
    started[role] = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL)
    wait_for(role, lambda: ready(started[role].pid))

def runs(program):
    return lambda pid: exe_of(pid) == program

start("odd_parent", ["sh", "-c", '"$0" infinity & wait', odd], own_env,
      runs(os.path.realpath(shutil.which("sh"))))
def child_of(parent, program):
    def find():
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                fields = stat_fields(int(entry))
                if fields and int(fields[1]) == parent and exe_of(entry) == program:
                    return int(entry)
        return None
    return find
odd_pid = wait_for("odd", child_of(started["odd_parent"].pid, odd))
start("threads", [sys.executable, "-c",
      "import threading, time\n"
      "for _ in range(3): threading.Thread(target=time.sleep, args=(10000,), daemon=True).start()\n"
      "time.sleep(10000)\n"], own_env,
      lambda pid: len(os.listdir("/proc/%d/task" % pid)) == 4)
def real_uid(pid):
    with open("/proc/%d/status" % pid) as f:
        return [line for line in f if line.startswith("Uid:")][0].split()[1]
def runs_as_nobody(pid):
    return exe_of(pid) == sleep and real_uid(pid) == "65534"
start("nobody", ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", sleep, "infinity"],
      own_env, runs_as_nobody)
start("mixed_parent", [sys.executable, "-c",
      "import os, sys\n"
      "os.setresuid(65534, 0, 0)\n"
      "if os.fork() == 0:\n"
      "    os.setresuid(0, 0, 0)\n"
      "    os.execv(sys.argv[1], [sys.argv[1], 'infinity'])\n"
      "os.wait()\n", sleep], own_env,
      lambda pid: real_uid(pid) == "65534")
root_child = wait_for("root_child", child_of(started["mixed_parent"].pid, sleep))
start("twin_a", [sleep, "infinity"], {"QEL_E2E_TWIN": "1"}, runs(sleep))
start("zombie", ["true"], own_env, lambda pid: (stat_fields(pid) or ["?"])[0] == "Z")
# The rest get pids of three digits, which sort before the others as text.
for _ in range(1000):
    burner = subprocess.Popen(["true"])
    burner.wait()
    if burner.pid >= 99:
        break
start("twin_b", [sleep, "infinity"], {"QEL_E2E_TWIN": "1"}, runs(sleep))
start("bare", [sleep, "infinity"], {}, runs(sleep))
start("changer", [sleep, "infinity"], {"QEL_E2E_ROLE": "changer"}, runs(sleep))
roles = {role: p.pid for role, p in started.items()}
roles["odd"] = odd_pid
roles["root_child"] = root_child

def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return None

def snapshot():
    ps = subprocess.Popen(["ps", "-e", "-o", "pid=,ppid=,nlwp=,ruid=,comm="],
                          stdout=subprocess.PIPE, text=True)
    out, _ = ps.communicate()
    if ps.returncode != 0:
        sys.exit("population: ps failed")
    procs = {}
    for line in out.splitlines():
        pid, ppid, nlwp, ruid, comm = line.split(None, 4)
        if int(pid) == ps.pid:
            continue
        procs[pid] = {"ppid": int(ppid), "nlwp": int(nlwp), "ruid": int(ruid), "comm": comm,
                      "cmdline": read_text("/proc/%s/cmdline" % pid),
                      "environ": read_text("/proc/%s/environ" % pid),
                      "statm": read_text("/proc/%s/statm" % pid), "exe": exe_of(pid)}
    statfs = {}
    for path in statfs_paths:
        figures = subprocess.run(["stat", "-f", "-c", "%i %s %S %b %f %a %c %d", path],
                                 stdout=subprocess.PIPE, text=True, check=True).stdout.split()
        options = subprocess.run(["findmnt", "-n", "-o", "OPTIONS", "-T", path],
                                 stdout=subprocess.PIPE, text=True, check=True).stdout
        statfs[path] = dict(zip(["fsid", "bsize", "frsize", "blocks", "bfree", "bavail",
                                 "files", "ffree"], figures))
        statfs[path]["ro"] = "ro" in options.strip().split(",")
    return {"procs": procs, "statfs": statfs, "ps": ps.pid}

def log_lines():
    try:
        with open(log, errors="replace") as f:
            return f.read().split("\n")
    except OSError:
        return []

host = subprocess.Popen(host_command, env=own_env, stdin=subprocess.DEVNULL)
during, killed, status = None, False, None
deadline = time.monotonic() + 90
while status is None:
    status = host.poll()
    lines = log_lines()
    # qel-host is stopped meanwhile, so that it reads nothing before the
    # snapshot or the end of changer is complete.
    if status is None and snapshot_on is not None and during is None and \
            any(line.endswith("[SECURE_LOG] " + snapshot_on) for line in lines):
        host.send_signal(signal.SIGSTOP)
        during = snapshot()
        host.send_signal(signal.SIGCONT)
    if status is None and kill_after is not None and not killed and \
            sum(line.endswith("[SECURE_LOG] I'm finishing!") for line in lines) >= kill_after:
        host.send_signal(signal.SIGSTOP)
        started["changer"].kill()
        started["changer"].wait()
        killed = True
        host.send_signal(signal.SIGCONT)
    if status is None and time.monotonic() > deadline:
        host.kill()
        host.wait()
        status = 124
    time.sleep(0.01)
after = snapshot()
for p in started.values():
    p.kill()
    p.wait()
with open(os.path.join(work, "population.json"), "w") as f:
    json.dump({"roles": roles, "host": host.pid, "killed": killed, "during": during,
               "after": after}, f)
sys.exit(status)
PY
    local env=(PATH=/usr/sbin:/usr/bin:/sbin:/bin DLOG_FILE="$E2E_LOG" E2E_ODD_NAME="$E2E_ODD_NAME")
    local name
    for name in KOV_SIM_SOCKET KOV_SIM_TIMEOUT_MS KOV_SIM_VERBOSE DLOG_STALL_ON DLOG_STALL_MS; do
        [ -z "${!name+set}" ] || env+=("$name=${!name}")
    done
    local emulator=()
    [ ${#E2E_EMULATOR_WORDS[@]} -eq 0 ] || emulator=(--emulator "${E2E_EMULATOR_WORDS[*]}")
    E2E_PID_NS=1 in_namespace env -i "${env[@]}" "$python" "$program" "$E2E_WORK" "$E2E_OUT/qel-host" \
        "${emulator[@]}" "$@"
}
