#!/usr/bin/env bash
# Checks that the file-system seam stays at the bottom of the sources: a
# file of Src/fs includes, of the project's own headers, only those of
# Src/fs, so that every other folder may use it and it uses none of them.
# Usage: scripts/check-layers.sh [REPOSITORY]   (default: this script's own)
# Prints each finding as FILE:LINE: TEXT; exits 1 when there is one, 2 when
# there is no Src/fs to check.
set -uo pipefail

top=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$top" || exit 2
[ -d Src/fs ] || { echo "check-layers: no Src/fs in $top" >&2; exit 2; }

# Quoted includes name the project's headers; system headers use <>.
found=$(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' Src/fs/* |
    grep -v -E '#[[:space:]]*include[[:space:]]*"fs/[^"/]+"')
if [ -n "$found" ]; then
    echo "check-layers: Src/fs includes from a folder above it:" >&2
    echo "$found" >&2
    exit 1
fi
echo "check-layers: Src/fs includes only its own headers"
