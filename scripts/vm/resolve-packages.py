#!/usr/bin/env python3
"""Prints the Debian armhf packages that the test VM's root is made of: the
named packages and, recursively, what they Depend and Pre-Depend on, one
"NAME VERSION ARCH" line each (ARCH all or armhf), sorted.

Usage: resolve-packages.py PACKAGE...

Of each group of alternatives the first one not left out is taken; a
virtual package by its first provider.  Left out, with what depends on
them: the packages that only configure a full system (debconf, perl,
init and merge helpers, MIME tables), which a root that is unpacked and
never configured does not need.
"""
import subprocess
import sys

LEFT_OUT = {
    "debconf", "debconf-2.0", "cdebconf", "perl", "perl-base", "perl-modules-5.36",
    "init-system-helpers", "usrmerge", "usr-is-merged", "install-info",
    "media-types", "mime-support", "mailcap", "libpam-modules", "libpam-runtime",
    "libpam-modules-bin", "sensible-utils", "readline-common", "tzdata",
}


def bare(name):
    return name.split(":")[0]


def query(names):
    """apt-cache depends of `names`: {package: [[alternative, ...], ...]}."""
    out = subprocess.run(
        ["apt-cache", "depends", "--important", "--no-recommends", "--no-suggests",
         "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances"] + names,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if out.returncode != 0:
        sys.exit("resolve-packages: apt-cache depends failed: " + out.stderr.strip())
    deps, current, group, last = {}, None, [], None
    for line in out.stdout.splitlines():
        if not line.startswith(" "):
            current = line.strip()
            deps[current] = []
            group, last = [], None
            continue
        text = line.strip()
        if line.startswith("    "):
            # A provider of the virtual package just named.
            if last is not None and last["virtual"] and not last["providers"]:
                last["providers"].append(text)
            continue
        alternative = line.startswith(" |")
        name = text.split(":", 1)[1].strip()
        virtual = name.startswith("<")
        last = {"name": name.strip("<>"), "virtual": virtual, "providers": []}
        group.append(last)
        if not alternative:
            deps[current].append(group)
            group = []
    return deps


def choose(group):
    for alt in group:
        name = alt["providers"][0] if alt["virtual"] and alt["providers"] else alt["name"]
        if alt["virtual"] and not alt["providers"]:
            continue
        if bare(name) not in LEFT_OUT:
            return name
    return None


def main(roots):
    wanted = {}
    todo = [r if ":" in r else r + ":armhf" for r in roots]
    while todo:
        todo = [t for t in todo if bare(t) not in wanted]
        if not todo:
            break
        for t in todo:
            wanted[bare(t)] = t
        deps = query(sorted(set(todo)))
        todo = []
        for groups in deps.values():
            for group in groups:
                name = choose(group)
                if name is not None and bare(name) not in wanted:
                    # Architecture-specific packages come as NAME:armhf, the
                    # others (Architecture: all) by their bare names.
                    todo.append(name)
    show = subprocess.run(
        ["apt-cache", "show", "--no-all-versions"] + sorted(wanted.values()),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if show.returncode != 0:
        sys.exit("resolve-packages: apt-cache show failed: " + show.stderr.strip())
    lines, record = [], {}
    for line in show.stdout.splitlines() + [""]:
        if not line:
            if record:
                lines.append("%s %s %s" % (record["Package"], record["Version"],
                                           record["Architecture"]))
            record = {}
        elif not line.startswith(" ") and ":" in line:
            key, value = line.split(":", 1)
            record[key] = value.strip()
    for line in sorted(set(lines)):
        print(line)


if __name__ == "__main__":
    main(sys.argv[1:])
