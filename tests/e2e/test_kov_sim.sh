#!/usr/bin/env bash
# kov-sim, the simulated remote service: it documents itself, starts, is
# read and changed through ctl (also from inside the namespace where the
# library runs), refuses a socket that is in use or unusable with one line,
# replaces the socket a killed service left, and stops cleanly.
source "$(dirname "$0")/lib.sh" "$1"
sim=$E2E_OUT/kov-sim

"$sim" --help | grep -q -F 'kov-sim serve [--socket PATH] --db PATH' || fail "--help: no serve usage"
"$sim" serve --help | grep -q -F -- '--db PATH' || fail "serve --help does not document --db"
"$sim" ctl --help | grep -q -F 'refuse-registration on|off' || fail "ctl --help lacks the faults"

# Usage errors exit with 2, service errors with 1, each with one line.
expect_error() {   # expect_error STATUS MESSAGE COMMAND...
    local want_status=$1 want=$2 status=0 err
    shift 2
    err=$("$@" 2>&1) || status=$?
    [ "$status" -eq "$want_status" ] || fail "$* exited with $status, not $want_status: $err"
    [ "$err" = "$want" ] || fail "$*: unexpected message: $err"
}
expect_error 2 "kov-sim: serve needs --db PATH (see kov-sim serve --help)" "$sim" serve
expect_error 2 "kov-sim: ctl: unknown command bogus (see kov-sim ctl --help)" \
    "$sim" ctl --socket "$KOV_SIM_SOCKET" bogus
expect_error 1 "kov-sim: cannot connect to $KOV_SIM_SOCKET: connect: No such file or directory (is kov-sim serve running?)" \
    "$sim" ctl --socket "$KOV_SIM_SOCKET" status

kov_sim_start
[ "$(kov_sim_ctl status | head -n 1)" = "level 0" ] || fail "fresh service not at level 0"
kov_sim_ctl level 3
kov_sim_ctl pack-size 5
printf 'signed update' > "$E2E_WORK/update.txt"
kov_sim_ctl publish 7 "$E2E_WORK/update.txt"
kov_sim_ctl fail checkFiles 2
status=$(kov_sim_ctl status)
for line in "level 3" "pack-size 5" "update 7 13 bytes" "fail checkFiles 2"; do
    grep -q -x -F "$line" <<<"$status" || fail "status lacks '$line': $status"
done
[ -z "$(kov_sim_ctl reports)" ] || fail "reports before any device call"

# A replay of a published update shows in the status until it is ended;
# what is not published cannot be replayed or unpublished.
kov_sim_ctl replay 7
kov_sim_ctl status | grep -q -x -F "replay 7" || fail "status lacks the replay: $(kov_sim_ctl status)"
expect_error 1 "kov-sim: replay: no update 8 is published" \
    "$sim" ctl --socket "$KOV_SIM_SOCKET" replay 8
kov_sim_ctl replay off
kov_sim_ctl status | grep -q '^replay' && fail "replay off left the replay: $(kov_sim_ctl status)"
kov_sim_ctl publish 8 "$E2E_WORK/update.txt"
kov_sim_ctl unpublish 8
kov_sim_ctl status | grep -q -F "update 8 " && fail "unpublish 8 left the update"
expect_error 1 "kov-sim: unpublish: no update 8 is published" \
    "$sim" ctl --socket "$KOV_SIM_SOCKET" unpublish 8
# A text signed with another version than the one it is published under is
# published, with a warning.
printf '{"version":5,"tasks":[]}\nABCD\n' > "$E2E_WORK/five.txt"
expect_error 0 "kov-sim: publish: warning: the update is signed with version 5 and published as version 12; a device refuses it" \
    "$sim" ctl --socket "$KOV_SIM_SOCKET" publish 12 "$E2E_WORK/five.txt"
kov_sim_ctl status | grep -q -x -F "update 12 30 bytes" || fail "the warned update was not published"
kov_sim_ctl unpublish 12
# An empty file is no update: refused with status 1, nothing published.
: > "$E2E_WORK/empty"
printf ' \n\n' > "$E2E_WORK/blank"
expect_error 1 "kov-sim: publish: $E2E_WORK/empty: the file is empty; nothing published" \
    "$sim" ctl --socket "$KOV_SIM_SOCKET" publish 8 "$E2E_WORK/empty"
expect_error 1 "kov-sim: publish-rules: $E2E_WORK/blank: the file holds only whitespace; nothing published" \
    "$sim" ctl --socket "$KOV_SIM_SOCKET" publish-rules 8 "$E2E_WORK/blank" --key "$E2E_DEVELOPMENT_KEY"
[ "$(kov_sim_ctl status | grep '^update ')" = "update 7 13 bytes" ] ||
    fail "an empty file was published: $(kov_sim_ctl status)"

# The library runs inside the namespace: the socket works from there too.
in_namespace "$sim" ctl status | grep -q -x "level 3" || fail "service not reachable from the namespace"

# A second service on the socket in use, or on unusable paths: one line,
# status 1, no database created, the first service unharmed.
expect_error 1 "kov-sim: socket $KOV_SIM_SOCKET is in use by a running service" \
    "$sim" serve --socket "$KOV_SIM_SOCKET" --db "$E2E_WORK/other.db"
expect_error 1 "kov-sim: cannot listen on $E2E_WORK/no/such.sock: No such file or directory" \
    "$sim" serve --socket "$E2E_WORK/no/such.sock" --db "$E2E_WORK/other.db"
: > "$E2E_WORK/plain"
expect_error 1 "kov-sim: $E2E_WORK/plain exists and is not a socket" \
    "$sim" serve --socket "$E2E_WORK/plain" --db "$E2E_WORK/other.db"
[ ! -e "$E2E_WORK/other.db" ] || fail "a refused service created its database"
kov_sim_ctl status > /dev/null || fail "the first service was harmed"

# The records are an SQLite file that the sqlite3 program reads.
if command -v sqlite3 > /dev/null; then
    tables=$(sqlite3 "$KOV_SIM_DB" .tables | tr -s ' \n' '\n' | sort | tr '\n' ' ')
    [ "$tables" = "calls contents feedback file_checks log_entries reports " ] ||
        fail "unexpected tables: $tables"
fi

# A killed service leaves its socket; the next one replaces it and starts
# from the defaults.
kov_sim_kill
[ -S "$KOV_SIM_SOCKET" ] || fail "no socket left by the killed service"
kov_sim_start
kov_sim_ctl status | grep -q -x "level 0" || fail "restarted service not at the defaults"
kov_sim_stop
echo "ok"
