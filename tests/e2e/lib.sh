# Shared helpers of the end-to-end tests.  Each test runs the real library
# through qel-host inside a private mount namespace, where temporary
# directories are mounted over the library's built-in data directories, so
# nothing outside the test's own temporary folder is read or written.
#
# Usage: source lib.sh OUT_DIR   (OUT_DIR holds qel-host and libqel.so.0)

set -euo pipefail

E2E_OUT=$(cd "$1" && pwd)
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
in_namespace() {
    local unshare=(unshare -m --propagation private)
    [ "$(id -u)" -eq 0 ] || unshare=(unshare -Urm --propagation private)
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
exec "$@"
INNER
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

# Runs qel-host in the namespace with its log captured in $E2E_LOG.
run_host() {
    DLOG_FILE=$E2E_LOG in_namespace "$E2E_OUT/qel-host" "$@"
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
    local messages
    messages=$(log_messages)
    python3 - "$messages" "$@" <<'PY' || fail "log lines missing or out of order: $*"
import sys
lines = sys.argv[1].split("\n")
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

# Starts kov-sim serve in the background and waits for its ready line.
kov_sim_start() {
    local out=$E2E_WORK/kov-sim.out
    : > "$out"
    "$E2E_OUT/kov-sim" serve --socket "$KOV_SIM_SOCKET" --db "$KOV_SIM_DB" \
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
    "$E2E_OUT/kov-sim" ctl --socket "$KOV_SIM_SOCKET" "$@"
}

# Run at exit: a service still running is killed.
kov_sim_cleanup() {
    kov_sim_kill
}
