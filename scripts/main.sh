#!/usr/bin/env bash
# Main job: installs what is missing, builds the x86-64 flavour and runs one
# check cycle through the host program, then prints the library's log lines.
# The host runs in a private mount namespace with temporary folders over the
# library's data directories (the end-to-end tests' harness), so nothing on
# this machine outside that temporary folder is read or written.
# Usage: scripts/main.sh [qel-host options]   (default: --checks 1 --interval 1000)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
dir=build-x86_64

bash scripts/install-deps.sh --native-only
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B "$dir" "${generator[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target qel-host >/dev/null

# Provides run_host (DLOG_FILE=$E2E_LOG in the namespace) and removes its
# temporary folder at exit.
source tests/e2e/lib.sh "$dir/out"

[ $# -gt 0 ] || set -- --checks 1 --interval 1000
status=0
run_host "$@" || status=$?
echo "--- library log ($(wc -l <"$E2E_LOG" 2>/dev/null || echo 0) lines)"
[ -f "$E2E_LOG" ] && cat "$E2E_LOG"
exit "$status"
