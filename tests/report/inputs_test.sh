#!/usr/bin/env bash
# qel-report on inputs it cannot read: a folder, a missing path, a file that
# is no records database.  Given to --db or as a file of report lines, the
# same condition gets the same message, on one line, with status 1.
# Usage: inputs_test.sh OUT_DIR
set -euo pipefail
report=$1/qel-report
work=$(mktemp -d "${TMPDIR:-/tmp}/qel-report-inputs.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# run ARGUMENTS...: "STATUS|STDERR" of one call, standard output dropped.
run() {
    local status=0 err
    err=$("$report" "$@" 2>&1 > /dev/null) || status=$?
    echo "$status|$err"
}

mkdir "$work/folder"
# CASE|PATH|MESSAGE of both forms
while IFS='|' read -r name path message; do
    for form in --db file; do
        if [ "$form" = --db ]; then got=$(run --db "$path"); else got=$(run "$path"); fi
        [ "$got" = "1|qel-report: $message" ] ||
            fail "$name ($form): \"$got\", not status 1 with \"qel-report: $message\""
    done
done <<CASES
folder|$work/folder|cannot read $work/folder: a directory
missing|$work/none|cannot read $work/none: No such file or directory
CASES

# A text file given to --db: SQLite's reason.
printf 'not a report database\n' > "$work/text"
[ "$(run --db "$work/text")" = "1|qel-report: cannot read $work/text: file is not a database" ] ||
    fail "--db on a text file: $(run --db "$work/text")"
echo ok
