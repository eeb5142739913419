#!/usr/bin/env bash
# One check cycle of each task kind, run by the library of one build through
# its qel-host against kov-sim with the stackmeter shim preloaded, in the
# end-to-end tests' namespace harness (tests/e2e/lib.sh).  Used by
# scripts/vm/figures.sh in each of its three places: natively, under
# qemu-arm, and inside the 32-bit ARM VM.
#
# Usage: scripts/vm/figures-cycles.sh OUT STACKMETER_SO RESULT
#   OUT           the build's out folder (qel-host, libqel.so.0, kov-sim,
#                 qel-ruleset, libfilescan.so)
#   STACKMETER_SO the shim, built for the same machine as qel-host
#   RESULT        where the figures go, one line a kind:
#                   KIND STACK_BYTES TCB_TLS_BYTES PEAK_KB CPU_US WALL_US
#                 and "context" lines (what the tasks looked at); every
#                 kind FIGURES_REPEAT times (default 3), in rounds
# Environment: E2E_EMULATOR and E2E_TOOLS_OUT as for the end-to-end tests
# (the shim then goes to the emulated program with qemu-arm's -E);
# FIGURES_KEEP, a folder where each kind's log, shim lines and what the
# service received (type and length) are kept; FIGURES_WAIT_MS, how long the host waits after qelCheck before qelShutdown
# at first (default 3000; doubled up to three times while the worker has not
# ended by then).
#
# Each kind runs alone from a seeded task database (the update kind: a
# database holding only the update task, the service offering a signed rule
# set of every other kind), one cycle, with fresh data folders:
#   list_proc, list_root_proc  in a private pid namespace holding qel-host
#                  and 64 sleeping processes (the same number everywhere)
#   list_mounts    "ns":1, the mount table of the namespace
#   list_dir       a tree of 10,000 entries (100 folders of 99 files), depth
#                  2, inode numbers and file times
#   check_file     the 990 files of ten of those folders
#   scan           the same files, with a two-rule YARA file
#   stat           the disk figures
#   update         download, verify and store a rule set of 8 tasks
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=$(cd "$1" && pwd)
stackmeter=$(realpath "$2")
result=$3
wait_ms=${FIGURES_WAIT_MS:-3000}
repeat=${FIGURES_REPEAT:-3}
: > "$result"
result=$(realpath "$result")
source "$here/../../tests/e2e/lib.sh" "$out"

# The shim goes to qel-host only: with an emulator, through its -E (in the
# environment it would be preloaded into the emulator itself).
if [ -n "${E2E_EMULATOR:-}" ]; then
    E2E_HOST=("${E2E_EMULATOR_WORDS[@]}" -E "LD_PRELOAD=$stackmeter" "$E2E_OUT/qel-host")
else
    E2E_HOST=(env "LD_PRELOAD=$stackmeter" "$E2E_OUT/qel-host")
fi

tree=$E2E_WORK/tree
python3 - "$tree" <<'PY'
import os, sys
top = sys.argv[1]
for d in range(100):
    folder = os.path.join(top, "d%02d" % d)
    os.makedirs(folder)
    for f in range(99):
        with open(os.path.join(folder, "f%02d" % f), "w") as out:
            out.write("entry %d of folder %d\n" % (f, d) * (1 + f % 7))
PY
entries=$(find "$tree" -mindepth 1 | wc -l)
[ "$entries" -eq 10000 ] || fail "the tree holds $entries entries, not 10000"
cat "$tree"/*/* > /dev/null    # read once: no access-time change during the cycles
files=$(printf '"%s/d0%d/*",' "$tree" 0 "$tree" 1 "$tree" 2 "$tree" 3 "$tree" 4 \
        "$tree" 5 "$tree" 6 "$tree" 7 "$tree" 8 "$tree" 9)
files="[${files%,}]"
yara_rules=$E2E_WORK/rules.yar
cat > "$yara_rules" <<'EOF'
rule figures_coded {
  meta:
    code = 7
  strings:
    $m = "entry 98 of folder"
  condition:
    $m
}
rule figures_plain {
  strings:
    $m = "qel-figures-plain-marker"
  condition:
    $m
}
EOF

declare -A task=(
    [list_proc]='{"taskType":"list_proc","id":1,"settings":{"filter":511,"sort":2}}'
    [list_root_proc]='{"taskType":"list_root_proc","id":2}'
    [list_mounts]='{"taskType":"list_mounts","id":3,"settings":{"ns":1}}'
    [list_dir]="{\"taskType\":\"list_dir\",\"id\":4,\"settings\":{\"dir\":\"$tree\",\"depth\":2,\"inode\":1,\"fileTime\":1}}"
    [check_file]="{\"taskType\":\"check_file\",\"id\":5,\"settings\":{\"files\":$files}}"
    [scan]="{\"taskType\":\"scan\",\"id\":6,\"settings\":{\"files\":$files}}"
    [stat]='{"taskType":"stat","id":7}'
    [update]='{"taskType":"update","id":0}'
)
kinds=(list_proc list_root_proc list_mounts list_dir check_file scan stat update)

# The rule set the update kind receives: every other kind once.
rule_set=$E2E_WORK/rule-set.json
{
    printf '{"tasks":[%s' "${task[update]}"
    for kind in "${kinds[@]}"; do
        [ "$kind" = update ] || printf ',%s' "${task[$kind]}"
    done
    printf ']}\n'
} > "$rule_set"
"$E2E_TOOLS_OUT/qel-ruleset" sign --key "$E2E_DEVELOPMENT_KEY" --version 2 "$rule_set" \
    -o "$E2E_WORK/rule-set.update"

# 64 sleeping processes in the pid namespace of the process-list kinds.
population=$E2E_WORK/population.sh
cat > "$population" <<EOF
for i in \$(seq 1 64); do sleep 600 < /dev/null > /dev/null 2>&1 & done
echo "context processes_in_namespace \$(ls -d /proc/[0-9]* | wc -l)" >> "$result"
EOF
# What the tasks look at, as this place's kernel shows it.
context=$E2E_WORK/context.sh
cat > "$context" <<EOF
echo "context processes \$(ls -d /proc/[0-9]* | wc -l)" >> "$result"
echo "context mounts \$(wc -l < /proc/self/mounts)" >> "$result"
EOF

# run_kind KIND WAIT_MS: one cycle; prints the shim's line of the worker
# (the thread with the 128 KiB stack), nothing when it had not ended.
run_kind() {
    local kind=$1 wait=$2
    rm -rf "$E2E_WRITABLE" "$E2E_INSTALLED" && mkdir -p "$E2E_WRITABLE" "$E2E_INSTALLED"
    seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 1);
        insert into tasks (task) values ('${task[$kind]}');"
    rm -f "$E2E_WORK/stack.txt" "$E2E_WORK/memory.txt" "$E2E_LOG" "$KOV_SIM_DB"
    kov_sim_start
    if [ "$kind" = update ]; then
        kov_sim_ctl publish 2 "$E2E_WORK/rule-set.update" > /dev/null
        kov_sim_ctl level 1 > /dev/null
    fi
    local pid_ns=0 setup=""
    case "$kind" in
        list_proc|list_root_proc) pid_ns=1 setup=$population ;;
        list_mounts) setup=$context ;;
    esac
    E2E_PID_NS=$pid_ns E2E_NS_SETUP=$setup DLOG_FILE=$E2E_LOG QEL_FILESCAN_RULES=$yara_rules \
        STACKMETER_OUT=$E2E_WORK/stack.txt \
        in_namespace "${E2E_HOST[@]}" --memory "$E2E_WORK/memory.txt" \
        --steps "init,check,sleep:$wait,shutdown" ||
        fail "qel-host exited with $? ($kind)"
    kov_sim_stop
    if [ -n "${FIGURES_KEEP:-}" ]; then
        mkdir -p "$FIGURES_KEEP"
        cp "$E2E_LOG" "$FIGURES_KEEP/$kind.log"
        cp "$E2E_WORK/stack.txt" "$FIGURES_KEEP/$kind.stack"
        sqlite3 "$KOV_SIM_DB" "select type, length(data) from contents;
            select kind, length(text) from reports;" > "$FIGURES_KEEP/$kind.service"
    fi
    grep -F 'requested=131072 ' "$E2E_WORK/stack.txt" 2>/dev/null || true
}

# measure KIND: one cycle of KIND, its figures appended to the result;
# the host waits longer while the worker had not ended when it shut down.
measure() {
    local kind=$1 wait=$wait_ms line="" attempt peak
    for attempt in 1 2 3 4; do
        line=$(run_kind "$kind" "$wait")
        [ -z "$line" ] || break
        wait=$((wait * 2))
    done
    [ -n "$line" ] || fail "$kind: the worker did not end within $((wait / 2)) ms"
    [ "$(echo "$line" | wc -l)" -eq 1 ] || fail "$kind: more than one worker: $line"
    # "... used=N (...) pages=N tcb_tls=N below_entry=N cpu_us=N wall_us=N"
    field() { echo "$line" | sed -n "s/.* $1=\([0-9]*\).*/\1/p"; }
    peak=$(host_peak_kb "$E2E_WORK/memory.txt")
    [ "$peak" -gt 0 ] || fail "$kind: no peak memory from qel-host"
    if [ "$kind" = update ]; then
        grep -q 'Received update' "$E2E_LOG" || fail "update: no rule set received"
    fi
    echo "$kind $(field used) $(field tcb_tls) $peak $(field cpu_us) $(field wall_us)" >> "$result"
}

for round in $(seq 1 "$repeat"); do
    for kind in "${kinds[@]}"; do
        measure "$kind"
        echo "figures: $kind done (round $round of $repeat)" >&2
    done
done
