#!/usr/bin/env bash
# qel-ruleset from the command line: sign writes the rules file's bytes and
# the same signature as the openssl tool; verify accepts what the library
# accepts (also texts signed by openssl) and says why it refuses the rest;
# sign refuses rule sets the library would refuse and names the record;
# show reads task databases made with the sqlite3 program, exactly, without
# changing or creating files; the library's log is shown only on request.
source "$(dirname "$0")/lib.sh" "$1"
tool=$E2E_OUT/qel-ruleset
keys=$(cd "$(dirname "$0")/../../keys" && pwd)
key=$keys/ruleset-signing-DEVELOPMENT-ONLY.key.pem
pub=$keys/ruleset-signing-DEVELOPMENT-ONLY.pub.pem
w=$E2E_WORK

# expect STATUS STDOUT STDERR COMMAND...: the exact status and outputs.
expect() {
    local want_status=$1 want_out=$2 want_err=$3 status=0 out err
    shift 3
    out=$("$@" 2> "$w/stderr") || status=$?
    err=$(cat "$w/stderr")
    [ "$status" -eq "$want_status" ] || fail "$* exited with $status, not $want_status: $out $err"
    [ "$out" = "$want_out" ] || fail "$*: standard output '$out', not '$want_out'"
    [ "$err" = "$want_err" ] || fail "$*: standard error '$err', not '$want_err'"
}
# hex_signature FILE: the openssl tool's signature of FILE, upper-case hex.
hex_signature() {
    openssl dgst -sha256 -sign "$key" "$1" | od -An -v -tx1 | tr -d ' \n' | tr a-f A-F
}

# --- help and usage errors
"$tool" --help | grep -q -F 'qel-ruleset sign --key PRIVATE.pem [-o OUT] RULES.json' ||
    fail "--help lacks sign"
for command in sign verify show; do
    [ "$("$tool" "$command" --help | head -n 1 | cut -d' ' -f1-3)" = "Usage: qel-ruleset $command" ] ||
        fail "$command --help"
done
expect 2 "" "qel-ruleset: no command (see qel-ruleset --help)" "$tool"
expect 2 "" "qel-ruleset: unknown command bogus (see qel-ruleset --help)" "$tool" bogus
expect 2 "" "qel-ruleset: verify: give either --key PUBLIC.pem or --builtin (see qel-ruleset verify --help)" \
    "$tool" verify "$w/x"

# --- 1. sign: the bytes as given (here ending in two line feeds), a line
# feed, the signature that openssl makes, a line feed; silent on success.
rules=$w/rules.json
printf '{"tasks":[{"taskType":"list_mounts","id":4,"settings":{"ns":1}},\n  {"taskType":"update"}]}\n\n' > "$rules"
{ cat "$rules"; printf '\n%s\n' "$(hex_signature "$rules")"; } > "$w/expected.update"
"$tool" sign --key "$key" "$rules" > "$w/stdout.update" 2> "$w/stderr" || fail "sign exited with $?"
[ ! -s "$w/stderr" ] || fail "sign wrote to standard error: $(cat "$w/stderr")"
cmp -s "$w/stdout.update" "$w/expected.update" || fail "signed text differs from the openssl-made one"
expect 0 "" "" "$tool" sign --key "$key" -o "$w/rules.update" "$rules"
cmp -s "$w/rules.update" "$w/expected.update" || fail "-o wrote other bytes"
expect 0 "accepted: 2 tasks (list_mounts, update)" "" "$tool" verify --key "$pub" "$w/rules.update"
if [ "$(openssl pkey -in "$key" -pubout)" = "$(cat "$E2E_OUT/../generated/ruleset-signing.pub.pem")" ]; then
    expect 0 "accepted: 2 tasks (list_mounts, update)" "" "$tool" verify --builtin "$w/rules.update"
else
    expect 1 "refused: signature invalid: it does not verify with the key built into the library (signed with another key, or the body was changed)" \
        "" "$tool" verify --builtin "$w/rules.update"
fi

# --- 2. A text signed by the openssl tool alone, in lower-case hex without
# a final line feed, is accepted.
printf '{"tasks":[{"taskType":"update"}]}' > "$w/one.json"
{ cat "$w/one.json"; printf '\n'; openssl dgst -sha256 -sign "$key" "$w/one.json" | od -An -v -tx1 | tr -d ' \n'; } > "$w/one.update"
expect 0 "accepted: 1 task (update)" "" "$tool" verify --key "$pub" "$w/one.update"

# An empty rule set is what the library takes too, signed with a warning.
printf '{"tasks":[]}' > "$w/empty.json"
expect 0 "" "qel-ruleset: warning: $w/empty.json holds no task" \
    "$tool" sign --key "$key" -o "$w/empty-rules.update" "$w/empty.json"
expect 0 "accepted: 0 tasks" "" "$tool" verify --key "$pub" "$w/empty-rules.update"

# --- 3. Rule sets the library would refuse: nothing written, an existing
# output file left as it was, the wrong record named.
printf 'old' > "$w/out.update"
while IFS=$'\t' read -r body message; do
    printf '%s' "$body" > "$w/bad.json"
    expect 1 "" "qel-ruleset: $w/bad.json: $message" \
        "$tool" sign --key "$key" -o "$w/out.update" "$w/bad.json"
    [ "$(cat "$w/out.update")" = "old" ] || fail "refused rules changed the output: $body"
done <<'CASES'
{"tasks":[	not JSON: Line 1, Column 11: Syntax error: value, object or array expected.
["tasks"]	not a JSON object; a rule set is {"tasks":[...]}
{"tasks":{"taskType":"update"}}	"tasks" is not an array
{"tasks":[{"taskType":"update"},"list_mounts"]}	tasks[1]: not a JSON object
{"tasks":[{"taskType":"update"},{"taskType":"update"},{"taskType":"bogus"}]}	tasks[2]: unknown task type "bogus"
{"tasks":[{"taskType":"list_mounts","id":"4"}]}	tasks[0]: the library refuses this "list_mounts" record (Value is not convertible to Int.)
{"tasks":[{"id":4}]}	tasks[0]: no string "taskType"
{"tasks":[]}{"tasks":[]}	more than one JSON value (Line 1, Column 13: Extra non-whitespace after JSON value.)
CASES
ls "$w" | grep -q '\.tmp\.' && fail "a temporary file was left behind"
expect 1 "" "qel-ruleset: $pub: a public key; signing needs the private key" \
    "$tool" sign --key "$pub" "$rules"
expect 1 "" "qel-ruleset: cannot read $w/none.json: No such file or directory" \
    "$tool" sign --key "$key" "$w/none.json"

# --- 4. Updates the library would refuse, and why.
other=$w/other.key.pem
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$other" 2> /dev/null
openssl pkey -in "$other" -pubout -out "$w/other.pub.pem"
sed 's/"ns":1/"ns":0/' "$w/rules.update" > "$w/changed.update"
printf '{"tasks":[{"taskType":"bogus"}]}' > "$w/bogus.json"
{ cat "$w/bogus.json"; printf '\n%s\n' "$(hex_signature "$w/bogus.json")"; } > "$w/bogus.update"
printf '{"tasks":[]}' > "$w/nosig.update"
: > "$w/empty.update"
invalid="refused: signature invalid: it does not verify with this key (signed with another key, or the body was changed)"
expect 1 "$invalid" "" "$tool" verify --key "$w/other.pub.pem" "$w/rules.update"
expect 1 "$invalid" "" "$tool" verify --key "$pub" "$w/changed.update"
expect 1 "refused: body: tasks[0]: unknown task type \"bogus\"" "" "$tool" verify --key "$pub" "$w/bogus.update"
expect 1 "refused: no signature: no whitespace separates a signature from the body" "" \
    "$tool" verify --key "$pub" "$w/nosig.update"
expect 1 "refused: no signature: the text is empty or only whitespace" "" \
    "$tool" verify --key "$pub" "$w/empty.update"
# A rules file of several lines given as an update, as a one-line one above.
printf '{"tasks": [\n  {"taskType": "update"}\n]}\n' > "$w/lines.json"
expect 1 "refused: no signature: the text ends with the JSON body; no signature follows it" "" \
    "$tool" verify --key "$pub" "$w/lines.json"
expect 1 "" "qel-ruleset: $key: a private key; give its public half (openssl pkey -in KEY -pubout)" \
    "$tool" verify --key "$key" "$w/rules.update"

# --- 5. show: a database made with the sqlite3 program, read exactly and
# left unchanged.
db=$w/tasks.db
sqlite3 "$db" "
create table tasks (id integer primary key autoincrement, task text);
create table version (paramkey VARCHAR(32) UNIQUE ON CONFLICT REPLACE, paramval VARCHAR(128));
insert into version values ('version', 9);
insert into version values ('seclevel', 2);
insert into tasks (task) values ('{\"taskType\":\"list_mounts\",\"id\":4,\"settings\":{\"ns\":1}}');
insert into tasks (task) values ('{\"taskType\":\"bogus\"}');
insert into tasks (task) values ('{\"taskType\":\"update\"}
');"
before=$(sha256sum < "$db")
expect 0 'version 9
signed-floor 0
security-level 2
row 1 task 4 {"taskType":"list_mounts","id":4,"settings":{"ns":1}}
row 2 skipped {"taskType":"bogus"}
row 3 task 0 {"taskType":"update"}\n' "" "$tool" show "$db"
[ "$(sha256sum < "$db")" = "$before" ] || fail "show changed the database"
[ "$(ls "$w" | grep -c '^tasks\.db')" -eq 1 ] || fail "show left files beside the database"

expect 1 "" "qel-ruleset: $w/missing.db: No such file or directory" "$tool" show "$w/missing.db"
[ ! -e "$w/missing.db" ] || fail "show created a missing database"
printf 'plain text, not a database\n' > "$w/plain.db"
expect 1 "" "qel-ruleset: $w/plain.db: not an SQLite database" "$tool" show "$w/plain.db"
[ "$(cat "$w/plain.db")" = "plain text, not a database" ] || fail "show changed a non-database file"
sqlite3 "$w/other.db" "create table other (a);"
expect 1 "" "qel-ruleset: $w/other.db: no version table (not a task database)" "$tool" show "$w/other.db"
sqlite3 "$w/none.db" "create table tasks (id integer primary key autoincrement, task text);
create table version (paramkey VARCHAR(32) UNIQUE ON CONFLICT REPLACE, paramval VARCHAR(128));
insert into tasks (task) values ('{\"taskType\":\"bogus\"}');"
expect 1 'version 0
signed-floor 0
security-level 0
row 1 skipped {"taskType":"bogus"}' "qel-ruleset: $w/none.db: the library reads no task from it" \
    "$tool" show "$w/none.db"
# A floor row that is no number: the library reads nothing from the file.
sqlite3 "$w/floor.db" "create table tasks (id integer primary key autoincrement, task text);
create table version (paramkey VARCHAR(32) UNIQUE ON CONFLICT REPLACE, paramval VARCHAR(128));
insert into version values ('version', 9);
insert into version values ('signedfloor', '9 ');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"
expect 1 'version 9
signed-floor unreadable
security-level 0
row 1 skipped {"taskType":"update"}' "qel-ruleset: $w/floor.db: the library reads no task from it" \
    "$tool" show "$w/floor.db"

# --- 6. The library's log lines only with --verbose, on standard error.
"$tool" verify --verbose --key "$pub" "$w/bogus.update" > /dev/null 2> "$w/verbose" && fail "bogus accepted"
grep -q -F 'Unknown task type [bogus] or could not setup the task' "$w/verbose" ||
    fail "--verbose shows no library line: $(cat "$w/verbose")"

# --- 7. Signed versions: sign --version writes the member first into the
# body and nothing else; verify names it and says how a device holding a
# signed floor judges it.
printf '{"tasks":[{"taskType":"update"}]}\n' > "$w/v.json"
expect 0 "" "" "$tool" sign --key "$key" --version 5 -o "$w/v5.update" "$w/v.json"
printf '{"version":5,"tasks":[{"taskType":"update"}]}\n' > "$w/v5.json"
{ cat "$w/v5.json"; printf '\n%s\n' "$(hex_signature "$w/v5.json")"; } > "$w/v5.expected"
cmp -s "$w/v5.update" "$w/v5.expected" || fail "sign --version wrote other bytes: $(head -n 1 "$w/v5.update")"
expect 0 "" "" "$tool" sign --key "$key" --version 5 -o "$w/v5.again" "$w/v5.json"
cmp -s "$w/v5.again" "$w/v5.expected" || fail "a body carrying its version was changed"
printf 'old' > "$w/out.update"
expect 1 "" "qel-ruleset: $w/v5.json: cannot sign version 6: it already carries version 5, not 6" \
    "$tool" sign --key "$key" --version 6 -o "$w/out.update" "$w/v5.json"
[ "$(cat "$w/out.update")" = "old" ] || fail "a refused version changed the output"
signed5=$'accepted: 1 task (update)\nsigned version: 5'
expect 0 "$signed5" "" "$tool" verify --key "$pub" "$w/v5.update"
expect 0 "$signed5" "" "$tool" verify --key "$pub" --delivered 5 --floor 5 "$w/v5.update"
expect 1 $'refused: version: signed version 5 is lower than the stored signed version 9\nsigned version: 5' "" \
    "$tool" verify --key "$pub" --floor 9 "$w/v5.update"
expect 1 $'refused: version: signed version 5 differs from the delivered version 12\nsigned version: 5' "" \
    "$tool" verify --key "$pub" --delivered 12 --floor 9 "$w/v5.update"
expect 0 $'accepted: 1 task (update)\nsigned version: none' "" \
    "$tool" verify --key "$pub" --floor 0 "$w/one.update"
expect 1 $'refused: version: no signed version, and the stored rule set is signed with version 9\nsigned version: none' "" \
    "$tool" verify --key "$pub" --delivered 4294967295 --floor 9 "$w/one.update"
expect 2 "" "qel-ruleset: verify: --stored is gone: a device judges replays by its signed floor; give it with --floor N (see qel-ruleset verify --help)" \
    "$tool" verify --key "$pub" --stored 9 "$w/v5.update"
expect 1 $'refused: version: no signed version (delivered as version 12), and this build requires one\nsigned version: none' "" \
    "$tool" verify --key "$pub" --require-version --delivered 12 "$w/one.update"
printf '{"version":5.5,"tasks":[]}' > "$w/fraction.json"
{ cat "$w/fraction.json"; printf '\n%s\n' "$(hex_signature "$w/fraction.json")"; } > "$w/fraction.update"
expect 1 'refused: body: "version" is not an unsigned 32-bit integer' "" \
    "$tool" verify --key "$pub" --floor 3 "$w/fraction.update"
echo "ok"
