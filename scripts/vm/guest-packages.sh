#!/bin/bash
# In the test VM: the armhf Debian packages of /qel-vm/debs installed with a
# plain dpkg -i on the VM's own root (whose dpkg database lists the Debian
# packages it was made of), then the installed kov-sim serves a rule set
# signed with the development key and the installed qel-host runs two
# cycles of the installed library, with the example scan rules in place:
# the rule set is stored, the plug-in finds the example marker, and the
# reports reach kov-sim.  Then the packages are purged.
set -euo pipefail
work=$(mktemp -d /tmp/qel-packages.XXXXXX)
key=$(ls /work/*/keys/ruleset-signing-DEVELOPMENT-ONLY.key.pem | head -n 1)
fail() { echo "FAIL: $*"; [ ! -f "$work/dlog.txt" ] || cat "$work/dlog.txt"; exit 1; }

echo "--- dpkg -i"
dpkg -i /qel-vm/debs/*.deb
for p in libqel0 libqel-dev qel-filescan qel-tools qel-platform-dev; do
    [ "$(dpkg-query -W -f='${Status}' "$p")" = "install ok installed" ] || fail "$p not installed"
done
[ "$(dpkg-query -W -f='${Architecture}' libqel0)" = armhf ] || fail "libqel0 is not armhf"
ldconfig
install -m 644 /usr/share/doc/qel-filescan/examples/scan.yar /usr/share/qel/scan.yar

scan=$work/scan
mkdir -p "$scan"
printf 'x QEL-EXAMPLE-SCAN-MARKER y\n' > "$scan/marked.txt"
printf 'nothing to see\n' > "$scan/clean.txt"
cat > "$work/rules.json" <<JSON
{"tasks": [
  {"taskType": "update"},
  {"taskType": "scan", "id": 31, "settings": {"files": ["$scan/*.txt"]}}
]}
JSON
socket=$work/kov-sim.sock
/usr/bin/kov-sim serve --socket "$socket" --db "$work/kov-sim.db" \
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
/usr/bin/kov-sim ctl --socket "$socket" publish-rules 5 "$work/rules.json" --key "$key"

echo "--- qel-host"
# With nothing of the build tree in reach: the loader finds the installed
# library by its soname.
env -i PATH="$PATH" KOV_SIM_SOCKET="$socket" DLOG_FILE="$work/dlog.txt" \
    /usr/bin/qel-host --library libqel.so.0 --checks 2 --interval 4000
/usr/bin/qel-ruleset show /opt/usr/apps/qel/.qeldfl6020 > "$work/stored.txt"
kill -TERM "$sim"
wait "$sim"
trap - EXIT

messages=$(sed -e 's/^\(.\)\/QEL([0-9]*:[0-9]*): [^ ]*: [^ ]*([0-9]*) > \[SECURE_LOG\] /\1 /' "$work/dlog.txt")
[ "$(grep -c -x -F "D I'm finishing!" <<< "$messages")" -eq 2 ] || fail "expected two cycles to end"
grep -q -x -F "I Update received." <<< "$messages" || fail "no update received"
grep -q -x -F "D $scan/marked.txt is BAD [7]" <<< "$messages" || fail "the marker was not found"
grep -q -x -F "I Report sent" <<< "$messages" || fail "no report sent"
[ "$(head -n 1 "$work/stored.txt")" = "version 5" ] || fail "stored rule set: $(cat "$work/stored.txt")"
[ "$(sqlite3 "$work/kov-sim.db" "select type || '|' || data from contents;")" = \
    "scan|$scan/marked.txt 7" ] || fail "scan content: $(sqlite3 "$work/kov-sim.db" "select type, data from contents;")"

echo "--- dpkg --purge"
dpkg --purge libqel-dev libqel0 qel-filescan qel-tools qel-platform-dev
for file in /usr/lib/arm-linux-gnueabihf/libqel.so.0 /usr/bin/qel-host; do
    [ ! -e "$file" ] || fail "$file left after purge"
done
rm -rf "$work"
echo "ok"
