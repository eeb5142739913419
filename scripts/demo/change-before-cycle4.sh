#!/usr/bin/env bash
# The main job's changes between its third and fourth check cycle, made on
# purpose so that the last cycle has something to show: a process started
# (in the host's pid namespace), a file added to the listed folder, a
# listed file's mode changed and a new file in the scanned folder that the
# demo's scan rules flag.  It runs beside the host, outside its namespaces:
# it waits until the host's log shows the third cycle's report sent and the
# worker thread gone, makes the changes, and writes "in time" to DONE when
# the fourth cycle had not started yet ("late" otherwise, "no third cycle"
# when the host ended or 120 s passed first).
# Usage: change-before-cycle4.sh LOG HOST_PROGRAM DEMO_FOLDER DONE
set -u
log=$1 host=$2 demo=$3 done=$4

count() {  # lines of the library's log with this message
    grep -c -F -x -e "$1" < <(sed -n 's/^.*> \[SECURE_LOG\] //p' "$log" 2>/dev/null) || true
}

# The host process: the one running HOST_PROGRAM with this log.
host_pid() {
    local p
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/exe" 2>/dev/null)" = "$host" ] || continue
        tr '\0' '\n' < "$p/environ" 2>/dev/null | grep -qxF "DLOG_FILE=$log" && {
            echo "${p#/proc/}"; return 0; }
    done
    return 1
}

worker_running() {
    grep -qx qel-worker /proc/"$1"/task/*/comm 2>/dev/null
}

host=$(readlink -f "$host")
end=$((SECONDS + 120))
pid=
# Cycle 1 stores the rule set and sends no report; cycles 2 and 3 send one.
while [ "$SECONDS" -lt "$end" ]; do
    [ -n "$pid" ] || pid=$(host_pid) || pid=
    if [ -n "$pid" ] && [ "$(count 'Report sent')" -ge 2 ] && ! worker_running "$pid"; then
        break
    fi
    sleep 0.02
done
if [ -z "$pid" ] || [ "$SECONDS" -ge "$end" ] || [ ! -d "/proc/$pid" ]; then
    echo "no third cycle" > "$done"
    exit 0
fi

# A process in the host's pid namespace; its parent is the namespace's
# first process (the host) once the shell that starts it has ended, and it
# ends with the namespace.
nsenter -t "$pid" -p -- sh -c 'sleep 900 </dev/null >/dev/null 2>&1 &'
printf 'feature=on\n' > "$demo/etc/app.d/feature.conf"
chmod 600 "$demo/etc/net.d/hosts"
printf '#!/bin/sh\n# qel-demo-dropper-marker\necho update\n' > "$demo/downloads/update.sh"

if [ "$(count 'Starting qelThread..')" -le 3 ]; then
    echo "in time" > "$done"
else
    echo "late" > "$done"
fi
