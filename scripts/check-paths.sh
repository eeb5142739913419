#!/usr/bin/env bash
# Checks that no tracked file of the repository names a path outside it,
# so that a clone builds and tests alone, in any folder.  Refused:
#   - a folder beside the repository (the shared folder of its parent);
#   - a path built from the repository's root and then climbing: the root's
#     parent ($root/.., ${CMAKE_SOURCE_DIR}/.., dirname of the root);
#   - a relative path that climbs more folders than the file lies deep
#     (two folders up, from a file of scripts/);
#   - a tracked symbolic link whose target lies outside.
# Absolute paths (the device's, the system's) are not its business.
# Outside a git checkout it reads every file but the build folders.
# Usage: scripts/check-paths.sh [REPOSITORY]   (default: this script's own)
# Prints each finding as FILE:LINE: TEXT; exits 1 when there is one.
set -uo pipefail

top=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$top" || exit 2

# The patterns are written so that this file does not match them itself
# ([/] and [.] instead of / and .).
beside='[.][.][/]shared'
from_root='(\$\{?(root|repo|top)\}?|\$\{(CMAKE|PROJECT)_SOURCE_DIR\})[/][.][.]([/"'"'"' )}]|$)'
parent_of_root='dirname[ (]+"?\$\{?(root|repo|top|CMAKE_SOURCE_DIR|PROJECT_SOURCE_DIR)\}?"?[ )]'
cmake_parent='\$\{(CMAKE|PROJECT)_SOURCE_DIR\}[^)]*(DIRECTORY|PARENT_PATH)'

if git -C "$top" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    search() { git grep -n -I -E "$@"; }
    links() { git ls-files -s | awk '$1 == "120000" { sub(/^[^\t]*\t/, ""); print }'; }
else
    search() { grep -r -n -I -E --exclude-dir='build-*' --exclude-dir=.git "$@" .; }
    links() { find . -path './build-*' -prune -o -path ./.git -prune -o -type l -print; }
fi

found=$(mktemp)
trap 'rm -f "$found"' EXIT
for pattern in "$beside" "$from_root" "$parent_of_root" "$cmake_parent"; do
    search -e "$pattern" >> "$found"
done

# Relative climbs that name something beyond them, against the depth of
# the file that holds them.
search -o -e '(^|[^A-Za-z0-9_.-])[.][.]([/][.][.])*[/][A-Za-z0-9_$]' |
    awk -F: '{
        file = $1; sub(/^\.\//, "", file)
        depth = gsub(/\//, "/", file)
        text = $0; sub(/^[^:]*:[^:]*:/, "", text)
        climbs = gsub(/\.\./, "..", text)
        if (climbs > depth) print $1 ":" $2 ": climbs " climbs " folder(s) from a file " depth " deep"
    }' >> "$found"

while read -r link; do
    [ -n "$link" ] || continue
    target=$(realpath -m "$(dirname "$link")/$(readlink "$link")")
    case "$target/" in
        "$top"/*) ;;
        *) echo "$link: a link to $(readlink "$link"), outside the repository" >> "$found" ;;
    esac
done < <(links)

if [ -s "$found" ]; then
    echo "check-paths: tracked files name paths outside the repository:" >&2
    sort -u "$found" >&2
    exit 1
fi
echo "check-paths: no tracked file names a path outside the repository"
