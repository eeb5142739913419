#!/usr/bin/env bash
# Main job: installs what is missing, builds the x86-64 flavour into
# build-main, starts the simulated remote service with a signed demo rule
# set of every task kind published, and runs four check cycles through the
# host program: the first cycle's update task receives and stores the rule
# set, the second runs every task and sends every text, the third and
# fourth send only the texts that changed; between the third and the fourth
# the demo changes a few things on purpose (scripts/demo/change-before-cycle4.sh).
# Then it shows each cycle's report (qel-report), the data texts the service
# received, the service-log entries, the file checks, the stored rule set,
# the library's log and, last, what changed in cycle 4 (qel-report changes).
# The host runs in a private mount and pid namespace with temporary folders
# over the library's data directories (the end-to-end tests' harness); the
# folders and files the tasks look at are made in that temporary folder, so
# nothing on this machine outside it is read or written, save the mount
# table and disk figures that list_mounts and stat report.  A copy of what
# kov-sim recorded and the library's whole log are kept in build-main.
# Usage: scripts/main.sh [qel-host options]   (default: --checks 4 --interval 1200)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
dir=build-main
out=$dir/out

echo "=== [1/4] Packages: installing what is missing (scripts/install-deps.sh --native-only)"
bash scripts/install-deps.sh --native-only
echo "=== [2/4] Configuring $dir"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
config_log=$dir.configure.log
if ! cmake -S . -B "$dir" "${generator[@]}" > "$config_log" 2>&1; then
    cat "$config_log" >&2
    exit 1
fi
# The signing key this build trusts, as cmake reported it.
grep -E 'Rule-set signing key|CMake Warning' "$config_log" | sed 's/^-- /    /' || true
rm -f "$config_log"
echo "=== [3/4] Building the library, the host, the tools and the plug-in"
# The build's own progress, one line for each tenth of its steps.
cmake --build "$dir" -j "$(nproc)" \
    --target qel-host qel kov-sim qel-ruleset qel-report filescan 2>&1 |
    awk '/^\[[0-9]+\/[0-9]+\]/ { split(substr($1, 2), n, "/"); step = int(10 * n[1] / n[2]);
                                if (step != shown) { shown = step; printf "    %3d%% (%s)\n", 10 * step, $1 } next }
         /error|Error|FAILED/ { print; failed = 1 }
         END { exit failed }' || { echo "main.sh: the build failed" >&2; exit 1; }
echo "=== [4/4] Running the demo: kov-sim, four check cycles of qel-host, then what they sent"

# Provides run_host (DLOG_FILE=$E2E_LOG in the namespace) and the kov_sim_*
# helpers, and removes its temporary folder at exit.
source tests/e2e/lib.sh "$out"

# The demo's files: folders for list_dir (with a link and file times), files
# for check_file (one the service calls malicious, one missing, and an empty
# quarantine folder that gives a service-log entry) and downloads for scan
# (one holding the marker of scripts/demo/scan.yar).
demo=$E2E_WORK/demo
mkdir -p "$demo/etc/app.d" "$demo/etc/net.d" "$demo/etc/unlisted" "$demo/bin" \
         "$demo/quarantine" "$demo/downloads"
printf 'level=2\n' > "$demo/etc/app.d/app.conf"
ln -s app.conf "$demo/etc/app.d/current.conf"
mkdir "$demo/etc/app.d/plugins"
printf 'plugin=a\n' > "$demo/etc/app.d/plugins/a.conf"
printf '127.0.0.1 localhost\n' > "$demo/etc/net.d/hosts"
printf '#!/bin/sh\necho tool\n' > "$demo/bin/tool"
printf '#!/bin/sh\necho dropper\n' > "$demo/bin/dropper"
printf 'report for May\n' > "$demo/downloads/report.txt"
printf '#!/bin/sh\n# qel-demo-dropper-marker\n' > "$demo/downloads/setup.sh"
touch -d '2024-05-01 12:00:00 UTC' "$demo/etc/app.d/app.conf" "$demo/etc/net.d/hosts"
# Read once now, so that the cycles' reads change no access time (relatime)
# and the listing stays the same from cycle to cycle.
ls -lR "$demo" > /dev/null
cat "$demo"/bin/* "$demo"/downloads/* "$demo"/etc/*/*.conf "$demo"/etc/*/*/*.conf \
    "$demo/etc/net.d/hosts" > /dev/null

# The demo rule set, with the demo folder in its paths, signed with its
# version 1 and the development key the build trusts.
sed "s|@DEMO@|$demo|g" scripts/demo-rules.json > "$E2E_WORK/demo-rules.json"
"$out/qel-ruleset" sign --key keys/ruleset-signing-DEVELOPMENT-ONLY.key.pem --version 1 \
    "$E2E_WORK/demo-rules.json" -o "$E2E_WORK/demo-rules.update"
kov_sim_start
kov_sim_ctl publish 1 "$E2E_WORK/demo-rules.update" >/dev/null
kov_sim_ctl verdict "$(sha256sum "$demo/bin/dropper" | cut -d' ' -f1)" 1 42 >/dev/null

# A process of the demo beside qel-host in its pid namespace; it ends with
# the namespace.
cat > "$E2E_WORK/ns-setup.sh" <<'SETUP'
sleep 600 </dev/null >/dev/null 2>&1 &
SETUP

# Between cycles 3 and 4: a process started, a file added to the listed
# folder, a listed file's mode changed, a flagged file in the scanned folder.
bash scripts/demo/change-before-cycle4.sh "$E2E_LOG" "$out/qel-host" "$demo" \
    "$E2E_WORK/demo-change" &
changer=$!

[ $# -gt 0 ] || set -- --checks 4 --interval 1200
status=0
E2E_PID_NS=1 E2E_NS_SETUP=$E2E_WORK/ns-setup.sh QEL_FILESCAN_RULES=$root/scripts/demo/scan.yar \
    run_host "$@" || status=$?
kov_sim_stop
# It ends by itself once it made the changes; a run of fewer cycles leaves
# it waiting.
kill "$changer" 2>/dev/null || true
wait "$changer" 2>/dev/null || true

# Kept after the run (the temporary folder is removed): what kov-sim
# recorded and the library's whole log.
rm -f "$dir/demo-kov-sim.db" "$dir/demo-kov-sim.db-wal" "$dir/demo-kov-sim.db-shm"
sqlite3 "$KOV_SIM_DB" ".backup '$dir/demo-kov-sim.db'"
# A plain journal, so that readers leave no WAL files beside the copy.
sqlite3 "$dir/demo-kov-sim.db" "PRAGMA journal_mode=DELETE;" >/dev/null
cp "$E2E_LOG" "$dir/demo-dlog.txt" 2>/dev/null || : > "$dir/demo-dlog.txt"

echo "=== Demo folder (removed at the end): $demo"
echo
echo "=== Cycle reports, as kov-sim recorded them (qel-report --db $dir/demo-kov-sim.db)"
# The cycles are the host's qelCheck calls, counted from 1; qel-report names
# each report by the row kov-sim keeps it in (its kind-8 statistics reports
# take rows too).
python3 scripts/demo/show-records.py --cycles "$dir/demo-kov-sim.db"
echo
"$out/qel-report" --db "$dir/demo-kov-sim.db" || status=$?
cat <<'NOTE'
Both error rows are deliberate: task 5 also checks bin/missing, a file the
demo does not make ("code 0: Not found ..."), and task 6's pattern
quarantine/*.bin matches no file ("code 4: No files found", which also goes
to the service log).  The scan task's text below lists each file with a
finding and the code of the YARA rule that matched it (7, the "code" of
scripts/demo/scan.yar's rule).
NOTE
echo
python3 scripts/demo/show-records.py "$dir/demo-kov-sim.db"
echo
echo "=== Stored rule set (qel-ruleset show)"
"$out/qel-ruleset" show "$E2E_WRITABLE/.qeldfl6020" || status=$?
echo
echo "=== Library log of cycle 2, INFO, WARN and ERROR lines (all $(wc -l <"$dir/demo-dlog.txt") lines of the run: $dir/demo-dlog.txt)"
log_messages | awk '/^I Starting qelThread\.\.$/ { n++ } n == 2 && /^[IWE] /'
echo
last_row=$(sqlite3 "$dir/demo-kov-sim.db" "select max(id) from reports where kind = 602;")
echo "=== What changed in cycle 4 (qel-report changes --db $dir/demo-kov-sim.db --rows $last_row)"
case "$(cat "$E2E_WORK/demo-change" 2>/dev/null)" in
"in time")
    echo "Made between cycles 3 and 4: a process started (sleep 900), etc/app.d/feature.conf"
    echo "added, etc/net.d/hosts made mode 600, downloads/update.sh added with the scan marker."
    echo "Free blocks and resident pages count only when they moved by more than 1 %." ;;
"late")
    echo "main.sh: the demo's changes came after cycle 4 had started; some may show" \
         "in no cycle (a slow machine)" >&2 ;;
*)
    echo "main.sh: the demo's changes were not made (the host ran fewer than four cycles)" >&2 ;;
esac
if [ -n "$last_row" ]; then
    "$out/qel-report" changes --db "$dir/demo-kov-sim.db" --rows "$last_row" || status=$?
fi
exit "$status"
