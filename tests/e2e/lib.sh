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
trap 'rm -rf "$E2E_WORK"' EXIT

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
exec "$@"
INNER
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
