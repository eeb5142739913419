# Two cycles of the installed packages: the installed kov-sim serves a
# signed rule set and the installed qel-host runs two cycles of the
# installed libqel.so.0 with the installed plug-in.  Shared by the checks
# that install the project's packages, each its own way: the Debian
# packages in a namespace over the machine's root (test_packages.sh), the
# RPMs in a scratch root (test_rpm_packages.sh) and the Debian packages on
# the ARM VM's own root (scripts/vm/guest-packages.sh).
#
# Usage: source installed_cycles.sh
# The caller defines fail MESSAGE (prints MESSAGE and exits nonzero);
# installed_cycles_check also needs lib.sh's log helpers.

# installed_env [NAME=VALUE...] COMMAND [ARGUMENT...]: runs COMMAND with
# nothing of this shell's environment but PATH, the variables given and
# the sanitizers' options that are set (a sanitized library's host needs
# them as the test run sets them).
installed_env() {
    local keep=(PATH="$PATH") name
    for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS TSAN_OPTIONS; do
        [ -z "${!name+set}" ] || keep+=("$name=${!name}")
    done
    env -i "${keep[@]}" "$@"
}

# installed_cycles_run WORK KEY INTERVAL [EMULATOR_WORD...]
# Run where the packages are installed, as root.  Puts the plug-in's
# example rules in /usr/share/qel/scan.yar (as an integrator does), makes
# WORK/scan (one file with the example's marker, one without) and a rule
# set that updates and scans it, starts /usr/bin/kov-sim with its socket
# and database in WORK, publishes the rule set as version 5 signed with
# KEY, and runs /usr/bin/qel-host for two cycles INTERVAL ms apart; its log
# goes to WORK/dlog.txt and the stored rule set, as qel-ruleset shows it,
# to WORK/stored.txt.  The installed programs run under EMULATOR_WORD...
# when given.  kov-sim is stopped with SIGTERM and must end well; it is
# killed when a step fails.  Calls fail when kov-sim does not start;
# when any other step fails, prints "failed: " and the command and returns
# nonzero.
installed_cycles_run() (
    set -Eeuo pipefail
    trap 'echo "failed: $BASH_COMMAND"' ERR
    local work=$1 key=$2 interval=$3
    shift 3
    local emu=("$@")
    install -m 644 /usr/share/doc/qel-filescan/examples/scan.yar /usr/share/qel/scan.yar
    local scan=$work/scan
    mkdir -p "$scan"
    printf 'x QEL-EXAMPLE-SCAN-MARKER y\n' > "$scan/marked.txt"
    printf 'nothing to see\n' > "$scan/clean.txt"
    cat > "$work/rules.json" <<JSON
{"tasks": [
  {"taskType": "update"},
  {"taskType": "scan", "id": 31, "settings": {"files": ["$scan/*.txt"]}}
]}
JSON

    local socket=$work/kov-sim.sock sim
    "${emu[@]}" /usr/bin/kov-sim serve --socket "$socket" --db "$work/kov-sim.db" \
        > "$work/kov-sim.out" 2> "$work/kov-sim.err" &
    sim=$!
    trap 'kill -KILL "$sim" 2> /dev/null || true' EXIT
    for _ in $(seq 1 400); do
        grep -q -x -F "kov-sim: listening on $socket" "$work/kov-sim.out" && break
        kill -0 "$sim" 2> /dev/null || break
        sleep 0.05
    done
    grep -q -x -F "kov-sim: listening on $socket" "$work/kov-sim.out" ||
        fail "kov-sim did not start: $(cat "$work/kov-sim.err")"
    "${emu[@]}" /usr/bin/kov-sim ctl --socket "$socket" publish-rules 5 "$work/rules.json" --key "$key"

    echo "--- qel-host"
    # The host's own way, with nothing of the build tree in reach:
    # dlopen("libqel.so.0"), found by the loader; each cycle ends before
    # the next check and the exit, however slow the machine.
    installed_env KOV_SIM_SOCKET="$socket" DLOG_FILE="$work/dlog.txt" \
        "${emu[@]}" /usr/bin/qel-host --library libqel.so.0 --settle 120000 \
        --checks 2 --interval "$interval"
    "${emu[@]}" /usr/bin/qel-ruleset show /opt/usr/apps/qel/.qeldfl6020 > "$work/stored.txt"
    kill -TERM "$sim"
    wait "$sim"
    trap - EXIT
)

# installed_cycles_check WORK: fails unless the cycles of
# installed_cycles_run in WORK went as they should: the installed plug-in
# read the installed rules, both cycles ended, the first stored the rule
# set and the second found the marker and reported it, and kov-sim holds
# the update's feedback, the scanned content and that one report.
installed_cycles_check() {
    local work=$1 scan=$1/scan messages
    E2E_LOG=$work/dlog.txt
    grep -q -x -F "/usr/share/qel/scan.yar: 2 rule(s) loaded (source)" \
        <<< "$(sed -n 's/^I\/FILESCAN([0-9]*:[0-9]*): //p' "$E2E_LOG")" ||
        fail "the plug-in did not load /usr/share/qel/scan.yar"
    [ "$(count_lines "D I'm finishing!")" -eq 2 ] || fail "expected two cycles to end"
    # Each line by itself, then their order.
    messages=$(log_messages)
    grep -q -x -F "I Update received." <<< "$messages" || fail "no update received"
    grep -q -x -F "D $scan/marked.txt is BAD [7]" <<< "$messages" || fail "the marker was not found"
    grep -q -x -F "I Report sent" <<< "$messages" || fail "no report sent"
    expect_in_order "I Update received." "D Execute the task #31 scan" "D $scan/marked.txt is BAD [7]" \
        "I Report sent"
    # Stored in the folder the package made, and what the service received.
    [ "$(head -n 1 "$work/stored.txt")" = "version 5" ] ||
        fail "stored rule set: $(cat "$work/stored.txt")"
    [ "$(sqlite3 "$work/kov-sim.db" "select kind || ' ' || version || ' ' || accepted from feedback;")" = \
        "604 5 1" ] || fail "update feedback: $(sqlite3 "$work/kov-sim.db" "select * from feedback;")"
    [ "$(sqlite3 "$work/kov-sim.db" "select type || '|' || data from contents;")" = \
        "scan|$scan/marked.txt 7" ] ||
        fail "scan content: $(sqlite3 "$work/kov-sim.db" "select type, data from contents;")"
    # The first cycle only stores the rule set and has nothing to report.
    sqlite3 -json "$work/kov-sim.db" "select kind, text from reports order by id;" > "$work/reports.json"
    python3 - "$work/reports.json" "$scan/marked.txt 7" <<'PY' ||
import hashlib, json, sys
reports = json.load(open(sys.argv[1]))
assert [r["kind"] for r in reports] == [602], reports
report = json.loads(reports[0]["text"])
digest = hashlib.sha256((sys.argv[2] + "\n").encode()).hexdigest().upper()
assert report["43"] == 5, report
assert [(f["83"], f["7"], f["4"]) for f in report["35"]] == [(31, "scan", digest)], report
PY
        fail "reports: $(cat "$work/reports.json")"
}
