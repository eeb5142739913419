#!/usr/bin/env bash
# "list_dir" tasks of the real library against trees a hostile device
# holds, each case one run of qel-host against kov-sim with its peak memory
# and cycle time in the figures:
#  1. names holding every byte from 0x01 to 0xff (in file names, a folder
#     name and a link target) and names that differ only in a line feed and
#     a written-out "\012": every line decodes ("\ooo" octal escapes) to the
#     names the folder holds, each to its own;
#  2. folders swapped for links to / (and back) in a loop while 40 cycles
#     run: nothing outside the listed tree is ever listed;
#  3. a tree 40 levels deep of 200-byte names (past PATH_MAX), folders of
#     mode 000 inside it and as a configured path, and a second configured
#     path, listed by a host without the capability to override file modes:
#     everything readable arrives, the deepest folder's block holds its
#     whole path, and each unreadable folder has its "Cannot read " record.
source "$(dirname "$0")/lib.sh" "$1"

root=$E2E_WORK/fs
names=$root/names
swaps=$root/swaps
deep=$root/deep
second=$root/second
locked=$root/locked
mkdir -p "$root"
cat > "$E2E_WORK/ns-setup.sh" <<EOF
mount -t tmpfs -o size=16m,mode=755 qel-hostile "$root"
python3 - "$root" <<'PY'
import os, sys
root = os.fsencode(sys.argv[1])
names = os.path.join(root, b"names")
os.mkdir(names)
every = bytes(b for b in range(1, 256) if b != ord("/"))
for b in every:
    open(os.path.join(names, b"%02x" % b + bytes([b]) + b"z"), "w").close()
open(os.path.join(names, every), "w").close()
open(os.path.join(names, b"a\\\\012b"), "w").close()
open(os.path.join(names, b"a\\nb"), "w").close()
odd = os.path.join(names, bytes(b for b in range(1, 128) if b != ord("/")))
os.mkdir(odd)
open(os.path.join(odd, b"inner"), "w").close()
os.symlink(bytes(range(1, 256)), os.path.join(names, b"lnk"))
swaps = os.path.join(root, b"swaps")
os.mkdir(swaps)
for i in range(16):
    os.makedirs(os.path.join(swaps, b"sw%d" % i))
    for name in (b"a", b"b"):
        open(os.path.join(swaps, b"sw%d" % i, name), "w").close()
# 40 levels of 200-byte names: about 8,000 bytes, twice PATH_MAX.
fd = os.open(root, os.O_RDONLY)
os.mkdir(b"deep", dir_fd=fd)
level = os.open(b"deep", os.O_RDONLY, dir_fd=fd)
for i in range(40):
    name = b"%02d" % i + b"L" * 198
    os.mkdir(name, dir_fd=level)
    if i == 20:
        os.mkdir(b"locked-inside", 0o000, dir_fd=level)
    inner = os.open(name, os.O_RDONLY, dir_fd=level)
    os.close(level)
    level = inner
fd2 = os.open(b"bottom", os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=level)
os.close(fd2)
os.close(level)
os.mkdir(os.path.join(root, b"locked"), 0o000)
os.mkdir(os.path.join(root, b"second"))
open(os.path.join(root, b"second", b"s"), "w").close()
PY
chmod 000 "$deep/"*"/locked-inside" 2>/dev/null || true
EOF

json_list() { python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$@"; }
task_db() {   # task_db FILE ID SETTINGS
    seed_task_db "$1" "insert into version values ('version', 6);
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":$2,\"settings\":$3}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"
}
task_db "$E2E_WORK/names.db" 61 "{\"dir\":\"$names\",\"depth\":2,\"resolveLinks\":1}"
task_db "$E2E_WORK/swaps.db" 62 "{\"dir\":\"$swaps\",\"depth\":3}"
task_db "$E2E_WORK/deep.db" 63 "{\"dir\":$(json_list "$locked" "$deep" "$second"),\"depth\":100}"

timer=$(cd "$(dirname "$0")" && pwd)/cycle_timer.py
host="$(printf '%q ' "${E2E_HOST[@]}")--settle $E2E_SETTLE_MS"
cat > "$E2E_WORK/inside.sh" <<EOF
set -euo pipefail
run() {   # run CASE [PREFIX...] -- HOST_ARGS...
    local case=\$1
    shift
    local prefix=()
    while [ "\$1" != -- ]; do prefix+=("\$1"); shift; done
    shift
    cp "$E2E_WORK/\$case.db" "$E2E_WRITABLE/.qeldfl6020"
    "\${prefix[@]}" python3 "$timer" "$E2E_LOG" "$E2E_WORK/\$case.ms" $host "\$@" --memory "$E2E_WORK/\$case.mem"
    mv "$E2E_LOG" "$E2E_WORK/\$case.log"
}
run names -- --checks 1 --interval 1500
# Each folder in turn becomes a link to / and a folder again, until told.
python3 -c '
import os, sys
swaps = sys.argv[1]
while not os.path.exists(sys.argv[2]):
    for i in range(16):
        sw = os.path.join(swaps, "sw%d" % i)
        os.rename(sw, sw + ".away")
        os.symlink("/", sw)
        os.unlink(sw)
        os.rename(sw + ".away", sw)
' "$swaps" "$E2E_WORK/stop-swapping" &
swapper=\$!
run swaps -- --checks 40 --interval 100
touch "$E2E_WORK/stop-swapping"
wait \$swapper
run deep setpriv --bounding-set=-dac_override,-dac_read_search -- --checks 1 --interval 1500
EOF

kov_sim_start
DLOG_FILE=$E2E_LOG E2E_NS_SETUP=$E2E_WORK/ns-setup.sh in_namespace bash "$E2E_WORK/inside.sh" ||
    fail "the cycles failed ($?)"
kov_sim_stop

python3 - "$KOV_SIM_DB" "$root" <<'PY' || fail "the listings are not as expected"
import json, os, re, sqlite3, sys
db, root = sys.argv[1], os.fsencode(sys.argv[2])
con = sqlite3.connect(db)
con.text_factory = bytes
contents = {}
for description, data in con.execute("select description, data from contents order by id"):
    contents.setdefault(description, []).append(data)
reports = [json.loads(text) for (text,) in con.execute("select text from reports order by id")]

def decode(text):
    out, i = bytearray(), 0
    while i < len(text):
        if text[i:i + 1] == b"\\":
            digits = text[i + 1:i + 4]
            assert re.fullmatch(rb"[0-7]{3}", digits), ("undecodable", text)
            out.append(int(digits, 8))
            i += 4
        else:
            out += text[i:i + 1]
            i += 1
    return bytes(out)

def blocks(data):
    assert data.endswith(b"\n"), data[-80:]
    result, current = [], None
    for line in data[:-1].split(b"\n"):
        if line.startswith(b"[") and line.endswith(b"]"):
            current = (decode(line[1:-1]), [])
            result.append(current)
        else:
            assert current is not None, line
            current[1].append(line)
    return result

def records(report, task):
    return [f["47"] for f in report["35"] if f.get("5") == "99" and f["84"] == task]

# 1. Every name decodes to itself.
names = os.path.join(root, b"names")
[data] = contents[names + b" "]
listed = blocks(data)
assert [path for path, _ in listed][0] == names, listed[0][0]
got = set()
for line in listed[0][1]:
    assert b"\r" not in line
    if line.startswith(b"lnk "):
        head, target = line.split(b" -> ", 1)
        assert decode(target) == bytes(range(1, 256)), target
        got.add(b"lnk")
        continue
    name = line.rsplit(b" ", 5)[0]
    got.add(decode(name))
want = set(os.listdir(names)) if os.path.isdir(names) else None
expected = set()
every = bytes(b for b in range(1, 256) if b != ord("/"))
for b in every:
    expected.add(b"%02x" % b + bytes([b]) + b"z")
odd = bytes(b for b in range(1, 128) if b != ord("/"))
expected |= {every, b"a\\012b", b"a\nb", odd, b"lnk"}
assert got == expected, sorted(expected ^ got)[:5]
assert [path for path, _ in listed[1:]] == [os.path.join(names, odd)], [p for p, _ in listed]
assert listed[1][1][0].startswith(b"inner "), listed[1][1]
assert records(reports[0], 61) == [], records(reports[0], 61)

# 2. Nothing from outside the swapped folders' own entries.
swaps = os.path.join(root, b"swaps")
cycles = contents[swaps + b" "]
entered = 0
for data in cycles:
    for path, lines in blocks(data):
        if path == swaps:
            for line in lines:
                assert re.fullmatch(rb"sw\d+(\.away)? .*", line), line
            continue
        assert re.fullmatch(re.escape(swaps) + rb"/sw\d+(\.away)?", path), path
        entered += 1
        for line in lines:
            assert line.split(b" ")[0] in (b"a", b"b"), (path, line)
assert entered > 0, "no swapped folder was ever entered"
# The first report is the names case's, the last the deep case's; a slow
# machine may run fewer than 40 swap cycles (a check that finds the cycle
# before it still running starts none).
assert len(reports) >= 3, len(reports)
for report in reports[1:-1]:
    assert all(not m.startswith("Cannot read") for m in records(report, 62)), records(report, 62)

# 3. The deep tree whole, the locked folders left out with their records.
deep, second, locked = (os.path.join(root, n) for n in (b"deep", b"second", b"locked"))
[data] = contents[locked + b" " + deep + b" " + second + b" "]
listed = blocks(data)
paths = [path for path, _ in listed]
chain = [deep]
for i in range(40):
    chain.append(chain[-1] + b"/" + b"%02d" % i + b"L" * 198)
assert paths == chain + [second], [p[-60:] for p in paths]
assert len(chain[-1]) > os.pathconf("/", "PC_PATH_MAX"), len(chain[-1])
assert listed[40][1][0].startswith(b"bottom "), listed[40][1]
assert any(line.startswith(b"locked-inside ") for line in listed[20][1]), listed[20][1]
assert listed[-1][1][0].startswith(b"s "), listed[-1][1]
want = ["Cannot read " + os.fsdecode(locked),
        "Cannot read " + os.fsdecode(chain[20] + b"/locked-inside")]
assert records(reports[-1], 63) == want, records(reports[-1], 63)
PY

for case in names swaps deep; do
    [ -s "$E2E_WORK/$case.ms" ] || fail "no cycle of the $case case ended"
done
record_figure "list_dir: every byte in names" "$(host_peak_kb "$E2E_WORK/names.mem")" \
    "$(sort -n "$E2E_WORK/names.ms" | tail -n 1)"
record_figure "list_dir: folders swapped for links to /" "$(host_peak_kb "$E2E_WORK/swaps.mem")" \
    "$(sort -n "$E2E_WORK/swaps.ms" | tail -n 1)"
record_figure "list_dir: past PATH_MAX, mode 000, 2nd path" "$(host_peak_kb "$E2E_WORK/deep.mem")" \
    "$(sort -n "$E2E_WORK/deep.ms" | tail -n 1)"
echo ok
