#!/usr/bin/env bash
# Damaged, locked or read-only rule-set files never crash qelInit or a
# cycle, and reading never changes them.
source "$(dirname "$0")/lib.sh" "$1"

rows="insert into version values ('version', 8);
insert into tasks (task) values ('{\"taskType\":\"update\"}');"
writable=/opt/usr/apps/qel/.qeldfl6020
installed=/usr/share/qel/.qeldfl6020
db=$E2E_WRITABLE/.qeldfl6020
seed_task_db "$E2E_INSTALLED/.qeldfl6020" "$rows"

# run_case NAME: runs two cycles over whatever $db holds now and checks that
# the installed copy was used and the writable file was left as it was.
run_case() {
    local name=$1 before after
    before=$(sha256sum "$db" | cut -d' ' -f1)
    rm -f "$E2E_LOG"
    run_host --checks 2 --interval 300 "${@:2}" || fail "$name: qel-host exited with $?"
    expect_in_order "D Reading tasks from '$writable'" "W Can't read tasks from '$writable'." \
        "D Reading tasks from '$installed'" "D Read version = 8" "D QEL init completed" \
        "D I'm finishing!" "D I'm finishing!" "D QEL shutdown completed"
    after=$(sha256sum "$db" | cut -d' ' -f1)
    [ "$before" = "$after" ] || fail "$name: reading changed the file"
    echo "$name: ok"
}

seed_task_db "$db" "$rows"
head -c 1500 "$db" > "$db.part" && mv "$db.part" "$db"
run_case truncated

head -c 8192 /dev/urandom > "$db"
run_case "random bytes"

# Another process holds the file under an exclusive lock for the whole run.
rm -f "$db"
seed_task_db "$db" "$rows"
fifo=$E2E_WORK/lock.fifo
mkfifo "$fifo"
sqlite3 "$db" < "$fifo" &
holder=$!
exec 9> "$fifo"
echo "BEGIN EXCLUSIVE;" >&9
sleep 0.5
run_case locked
echo "ROLLBACK;" >&9
exec 9>&-
wait "$holder"

# The writable folder on a read-only mount, holding a damaged file.
head -c 4096 /dev/urandom > "$db"
rm -f "$E2E_LOG"
before=$(sha256sum "$db" | cut -d' ' -f1)
DLOG_FILE=$E2E_LOG in_namespace bash -c \
    'mount -o remount,bind,ro /opt/usr/apps/qel && exec "$0" --checks 1 --interval 300' \
    "$E2E_OUT/qel-host" || fail "read-only: qel-host exited with $?"
expect_in_order "W Can't read tasks from '$writable'." "D Read version = 8" "D I'm finishing!"
[ "$before" = "$(sha256sum "$db" | cut -d' ' -f1)" ] || fail "read-only: file changed"
echo "read-only mount: ok"
