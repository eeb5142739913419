#!/usr/bin/env bash
# The README's check against a README that names what does not exist
# (broken-README.md): it must fail, naming each fault on its line, and pass
# the project's own README.
# Usage: test_check_readme.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

python3 "$here/check_readme.py" "$source_dir" || fail "the project's README"

out=$(python3 "$here/check_readme.py" "$source_dir" "$here/broken-README.md")
status=$?
[ "$status" -eq 1 ] || fail "exit status $status for the broken README"
fixture=$here/broken-README.md
# Each fault on its line, in the order of the lines (bash words its own
# parse error).
expected="$fixture:5: no path scripts/no-such-script.sh in the sources
$fixture:7: does not parse: *
$fixture:16: no file named TNoSuchClass.h in the sources
$fixture:16: no target nosuchlib builds libnosuchlib.so.0
$fixture:16: no program qel-nosuchtool among the tools and targets
$fixture:17: ../outside climbs out of the sources"
[ "$(wc -l <<< "$out")" -eq "$(wc -l <<< "$expected")" ] || fail "findings:
$out
expected:
$expected"
while IFS= read -r want && IFS= read -r line <&3; do
    # shellcheck disable=SC2053
    [[ $line == $want ]] || fail "finding: $line
expected: $want"
done <<< "$expected" 3<<< "$out"

# The commands of a block that parses: each program and script must exist.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed 's/ && ( cmake --build build-x$/ \&\& cmake --build build-x/' "$fixture" > "$work/README.md"
out=$(python3 "$here/check_readme.py" "$source_dir" "$work/README.md")
for want in "$work/README.md:7: no script scripts/gone.sh in the sources" \
            "$work/README.md:7: no program no-such-program-anywhere on PATH"; do
    grep -qxF "$want" <<< "$out" || fail "missing finding: $want
in:
$out"
done
echo "the README's check finds each fault of the broken README"
