#!/usr/bin/env bash
# Main job: installs what is missing, builds the x86-64 flavour, starts the
# simulated remote service with a signed demo rule set published, and runs
# check cycles through the host program: the first cycle's update task
# receives and stores the rule set, the next cycle runs it.  Then it prints
# the library's log lines and what the service received.
# The host runs in a private mount namespace with temporary folders over the
# library's data directories (the end-to-end tests' harness), so nothing on
# this machine outside that temporary folder is read or written.
# Usage: scripts/main.sh [qel-host options]   (default: --checks 2 --interval 1500)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
dir=build-x86_64

bash scripts/install-deps.sh --native-only
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
cmake -S . -B "$dir" "${generator[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target qel-host qel kov-sim qel-ruleset >/dev/null

# Provides run_host (DLOG_FILE=$E2E_LOG in the namespace) and the kov_sim_*
# helpers, and removes its temporary folder at exit.
source tests/e2e/lib.sh "$dir/out"

# The demo rule set, signed with the development key the build trusts.
"$dir/out/qel-ruleset" sign --key keys/ruleset-signing-DEVELOPMENT-ONLY.key.pem \
    scripts/demo-rules.json -o "$E2E_WORK/demo-rules.update"
kov_sim_start
kov_sim_ctl publish 1 "$E2E_WORK/demo-rules.update" >/dev/null
kov_sim_ctl level 1 >/dev/null

[ $# -gt 0 ] || set -- --checks 2 --interval 1500
status=0
run_host "$@" || status=$?
echo "--- library log ($(wc -l <"$E2E_LOG" 2>/dev/null || echo 0) lines)"
[ -f "$E2E_LOG" ] && cat "$E2E_LOG"
for records in calls feedback reports log-entries; do
    echo "--- kov-sim received: $records"
    kov_sim_ctl "$records"
done
kov_sim_stop
exit "$status"
