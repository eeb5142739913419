#!/usr/bin/env bash
# The "list_dir" task of the real library against kov-sim.  The fixture
# tree lies on a tmpfs mounted with noatime in the test's namespace, so no
# directory read (the library's or find's) changes an access time and all
# three times can be compared.  It holds files, sub-folders three levels
# deep, a symbolic link to a folder, dangling links, names with a line feed,
# a folder named "*", a FIFO, a hard link and a bind mount of a folder
# inside itself.  Two tasks (wildcards, depth 3, inode numbers, file times
# and link targets; and the defaults) run for two cycles; the listings the
# service receives through the content check of type "list_dir" are
# compared with what GNU find -printf and stat give for the same entries, in
# the order the folders yield them; they are sent once, not again while
# unchanged; the folder mounted inside itself is listed but not walked into.
source "$(dirname "$0")/lib.sh" "$1"
if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: needs root (files of another owner on the fixture tmpfs)"
    exit 0
fi

root=$E2E_WORK/tree
top=$root/top
mkdir -p "$root"
lf=$'\n'
cat > "$E2E_WORK/ns-setup.sh" <<EOF
mount -t tmpfs -o noatime,size=4m,mode=755 qel-tree "$root"
mkdir -p "$top/l1/l2/l3" "$top/*" "$top/loop" "$root/other"
printf 'hello\n' > "$top/file1"
chown 1234:5678 "$top/file1"
chmod 640 "$top/file1"
ln "$top/file1" "$top/hard"
: > "$top/empty"
printf 'x\n' > "$top/setuid"
chmod 4755 "$top/setuid"
printf 'lf\n' > "$top/line${lf}feed"
mkfifo "$top/fifo"
ln -s l1 "$top/link-dir"
ln -s missing-target "$top/dangling"
ln -s "a${lf}b" "$top/lf-link"
printf '1\n' > "$top/l1/f1"
printf '22\n' > "$top/l1/l2/f2"
printf '333\n' > "$top/l1/l2/l3/f3"
printf 'star\n' > "$top/*/star-file"
printf 'other\n' > "$root/other/o"
printf 'file\n' > "$root/file.txt"
# Three different times, so that no two of them can be mixed up.
touch -a -d @1000000000 "$top/file1" "$top/l1"
touch -m -d @1100000000 "$top/file1" "$top/l1"
touch -h -a -d @1200000000 "$top/link-dir"
touch -h -m -d @1300000000 "$top/link-dir"
mount --bind "$top" "$top/loop"
EOF

dirs31=("$root/t?p" "$root/*/l1" "$top/[*]")
dirs32=("$top" "$top/file1" "$root/zz*")
json_list() { python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$@"; }
seed_task_db "$E2E_WRITABLE/.qeldfl6020" "insert into version values ('version', 6);
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":31,\"settings\":{\"dir\":$(json_list "${dirs31[@]}"),\"depth\":3,\"inode\":1,\"fileTime\":1,\"resolveLinks\":1}}');
insert into tasks (task) values ('{\"taskType\":\"list_dir\",\"id\":32,\"settings\":{\"dir\":$(json_list "${dirs32[@]}")}}');
insert into tasks (task) values ('{\"taskType\":\"update\"}');"

# Inside the namespace: two cycles, then the fixture as find and stat see
# it (NUL-separated): the folder mounted inside itself first, as a starting
# point (find would take it for a loop below its parent), then, with that
# mount gone (unmounting changes no time), the rest; and the folders'
# entries in the order they yield them.
fmt='%p\0%i\0%s\0%U\0%G\0%n\0%A@\0%T@\0%C@\0%y\0%D\0%l\0'
cat > "$E2E_WORK/inside.sh" <<EOF
set -euo pipefail
$(printf '%q ' "${E2E_HOST[@]}")--settle $E2E_SETTLE_MS --checks 2 --interval 1500
find "$top/loop" -maxdepth 0 -printf '$fmt' > "$E2E_WORK/find.out"
stat --printf '%n\0%f\0' "$top/loop" > "$E2E_WORK/stat.out"
umount "$top/loop"
find "$root" ! -path "$top/loop" -printf '$fmt' >> "$E2E_WORK/find.out"
find "$root" ! -path "$top/loop" -exec stat --printf '%n\0%f\0' {} + >> "$E2E_WORK/stat.out"
python3 -c '
import json, os, sys
order = {d: os.listdir(d) for d, _, _ in os.walk(sys.argv[1])}
json.dump(order, open(sys.argv[2], "w"))
' "$root" "$E2E_WORK/order.out"
EOF

kov_sim_start
DLOG_FILE=$E2E_LOG E2E_NS_SETUP=$E2E_WORK/ns-setup.sh in_namespace bash "$E2E_WORK/inside.sh" ||
    fail "the cycles or the fixture read failed ($?)"
sqlite3 -json "$KOV_SIM_DB" "select type, description, extra, flags, sha256, data from contents order by id;" \
    > "$E2E_WORK/contents.json"
sqlite3 -json "$KOV_SIM_DB" "select kind, text from reports order by id;" > "$E2E_WORK/reports.json"

# The expected listings, built from find's and stat's figures, and checked
# against what the service received.
hashes=$E2E_WORK/hashes
python3 - "$E2E_WORK" "$root" "$top" 3 "${#dirs31[@]}" "${dirs31[@]}" "${dirs32[@]}" > "$hashes" <<'PY' ||
import fnmatch, hashlib, json, os, sys

work, root, top = sys.argv[1:4]
depth31, n31 = int(sys.argv[4]), int(sys.argv[5])
dirs31, dirs32 = sys.argv[6:6 + n31], sys.argv[6 + n31:]

def records(name, width):
    fields = open(os.path.join(work, name), "rb").read().split(b"\0")
    assert fields[-1] == b"", name
    fields = [f.decode() for f in fields[:-1]]
    assert len(fields) % width == 0, (name, len(fields))
    return [fields[i:i + width] for i in range(0, len(fields), width)]

keys = ["path", "inode", "size", "uid", "gid", "links", "atime", "mtime", "ctime", "type", "dev",
        "target"]
found = {r[0]: dict(zip(keys, r)) for r in records("find.out", len(keys))}
modes = {p: m for p, m in records("stat.out", 2)}
assert set(modes) == set(found), set(modes) ^ set(found)
order = json.load(open(os.path.join(work, "order.out")))
def seconds(text):
    return text.split(".")[0]

# The fixture is what the test means it to be.
assert found[top + "/loop"]["inode"] == found[top]["inode"], "no self mount"
assert found[top + "/loop"]["dev"] == found[top]["dev"]
assert found[top + "/hard"]["links"] == "2" and found[top + "/fifo"]["type"] == "p"
assert found[top + "/link-dir"]["type"] == "l" and found[top + "/dangling"]["type"] == "l"
assert found[top + "/line\nfeed"]["type"] == "f" and found[top + "/lf-link"]["target"] == "a\nb"
for p in (top + "/file1", top + "/l1", top + "/link-dir"):
    assert len({seconds(found[p][k]) for k in ("atime", "mtime", "ctime")}) == 3, found[p]

def esc(text):
    return text.replace("\\", "\\134").replace("\n", "\\012").replace("\r", "\\015")

def line(path, inode, file_time, links_resolved):
    f = found[path]
    words = [f["inode"]] if inode else []
    words += [esc(os.path.basename(path)), f["size"], "%08X" % int(modes[path], 16), f["uid"],
              f["gid"], f["links"]]
    if file_time:
        words += [seconds(f["atime"]), seconds(f["mtime"]), seconds(f["ctime"])]
    text = " ".join(words)
    if links_resolved and f["type"] == "l":
        text += " -> " + esc(f["target"])
    return text + "\n"

def walk(path, level, ancestors, flags):
    """The block of `path` and those of its sub-folders: each folder's
    entry lines, then its sub-folders' blocks in entry order."""
    me = (found[path]["dev"], found[path]["inode"])
    ancestors = ancestors + [me]
    text = "[" + esc(path) + "]\n"
    subs = ""
    for name in order[path]:
        entry = os.path.join(path, name)
        text += line(entry, *flags)
        f = found[entry]
        if f["type"] == "d" and level > 0 and (f["dev"], f["inode"]) not in ancestors:
            subs += walk(entry, level - 1, ancestors, flags)
    return text + subs

def resolved(path, hops=0):
    """The path a link leads to (links followed, as stat does), or None."""
    f = found.get(path)
    if f is None or hops > 8:
        return None
    if f["type"] != "l":
        return path
    return resolved(os.path.normpath(os.path.join(os.path.dirname(path), f["target"])), hops + 1)

def is_dir(path):
    target = resolved(path)
    return target is not None and found[target]["type"] == "d"

def has_wildcard(text):
    return any(c in text for c in "*?[]\\")

def expand(pattern):
    """The folders a pattern names: each component with a wildcard matched
    against the entries of the folders reached so far, in the order the
    folders yield them (the tree is gone now: find's records stand in)."""
    paths = ["/"]
    for part in pattern.strip("/").split("/"):
        nxt = []
        for p in paths:
            if not has_wildcard(part):
                nxt.append(os.path.join(p, part))
                continue
            for name in order.get(resolved(p), []):
                if fnmatch.fnmatchcase(name, part) and is_dir(os.path.join(p, name)):
                    nxt.append(os.path.join(p, name))
        paths = nxt
    return [p for p in paths if is_dir(p)]

def listing(dirs, depth, flags):
    text = ""
    for d in dirs:
        for m in expand(d) if has_wildcard(d) else [d]:
            if is_dir(m):
                text += walk(m, depth - 1, [], flags)
    return text

want31 = listing(dirs31, depth31, (True, True, True))
want32 = listing(dirs32, 1, (False, False, False))
assert "[" + top + "/loop]" not in want31 and "\n[" + top + "/l1/l2]\n" in want31
# Depth 3 from the top reaches l2; from l1 (the second pattern) it reaches l3.
assert want31.count("[" + top + "/l1/l2]\n") == 2 and want31.count("[" + top + "/l1/l2/l3]\n") == 1
assert want31.count("[" + top + "/*]\n") == 2

contents = json.load(open(os.path.join(work, "contents.json")))
assert [c["type"] for c in contents] == ["list_dir", "list_dir"], \
    [(c["type"], c["description"]) for c in contents]
for c, dirs, want in zip(contents, (dirs31, dirs32), (want31, want32)):
    assert c["description"] == "".join(d + " " for d in dirs), c["description"]
    if c["data"] != want:
        got, exp = c["data"].split("\n"), want.split("\n")
        for i, (g, e) in enumerate(zip(got, exp)):
            assert g == e, "line %d: got %r, expected %r" % (i, g, e)
        assert False, "lengths differ: %d %d" % (len(got), len(exp))
    assert c["sha256"] == hashlib.sha256(want.encode()).hexdigest().upper(), c
    assert c["extra"] == "" and c["flags"] == 0, c
h31, h32 = (hashlib.sha256(w.encode()).hexdigest().upper() for w in (want31, want32))

reports = json.load(open(os.path.join(work, "reports.json")))
assert [r["kind"] for r in reports] == [602, 602], reports
for r in reports:
    report = json.loads(r["text"])
    assert report["43"] == 6, report
    fragments = report["35"]
    assert [(f["83"], f["7"], f["4"], f["5"]) for f in fragments[:2]] == \
        [(31, "list_dir", h31, 0), (32, "list_dir", h32, 0)], fragments
    assert [(f["5"], f["84"], f["4"], f["47"]) for f in fragments[2:]] == \
        [("99", 32, 0, "Not a directory " + top + "/file1")], fragments
print(h31)
print(h32)
PY
    fail "listings not as expected"
mapfile -t h < "$hashes"
empty_hash=$(printf '' | sha256sum | cut -d' ' -f1 | tr a-f A-F)
expect_in_order "D Execute the task #31 list_dir" "I $top for wc $root/t?p" \
    "I Enter to  the directory $top" "D loop is a dir at depth 2" \
    "W $root/*" "W $(basename "$root") $(basename "$root")" "W $root" "W * *" \
    "I Enter to  the directory $top" "I $top/l1 for wc $top/l1" "I Enter to  the directory $top/l1" \
    "I $top/* for wc $top/[*]" "I Enter to  the directory $top/*" \
    "D [list_dir] old_hash:$empty_hash new_hash:${h[0]}" "D Send to Heuristic" \
    "D Execute the task #32 list_dir" "I Enter to  the directory $top" "W Not a directory $top/file1" \
    "D [list_dir] old_hash:$empty_hash new_hash:${h[1]}" "D Send to Heuristic" "I Report sent" \
    "D I'm finishing!" \
    "D Execute the task #31 list_dir" "D [list_dir] old_hash:${h[0]} new_hash:${h[0]}" \
    "D Execute the task #32 list_dir" "D [list_dir] old_hash:${h[1]} new_hash:${h[1]}" \
    "I Report sent" "D I'm finishing!"
[ "$(count_lines "D Send to Heuristic")" -eq 2 ] || fail "an unchanged listing was sent again"
[ "$(count_lines "I Enter to  the directory $top/loop")" -eq 0 ] ||
    fail "the folder mounted inside itself was walked into"
[ "$(count_lines "I Enter to  the directory $top/link-dir")" -eq 0 ] ||
    fail "a link to a folder was walked into"
[ "$(sqlite3 "$KOV_SIM_DB" "select count(*) from log_entries;")" -eq 0 ] ||
    fail "service-log records: $(sqlite3 "$KOV_SIM_DB" "select * from log_entries;")"
kov_sim_stop
echo ok
