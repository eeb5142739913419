#!/usr/bin/env python3
"""Writes the list of tests that the test VM runs, from the test list of a
configured armhf build (ctest --show-only=json-v1 on standard input).

Usage: tests-from-ctest.py TOOLS_OUT [UNIT_SAMPLE] < tests.json > tests.list

Taken: every test run under the emulator (the unit tests, each in its
process of its own, as CTest runs them) with the emulator's words removed,
and the end-to-end tests, which get E2E_TOOLS_OUT=TOOLS_OUT (the ARM
kov-sim and qel-ruleset) and no emulator.  Left out: the packaging tests,
which need cpack and rpmbuild (the VM installs the Debian packages made on
the build machine instead), the checks that read the build machine's binaries with its
own readelf, and the tests in TOO_SLOW and TIMED (their user-mode emulated
run covers the same ARM code).  With UNIT_SAMPLE=N only every N-th unit test is
taken.

One test a line: NAME<TAB>TIMEOUT<TAB>WORKING_DIRECTORY<TAB>SHELL COMMAND.
"""
import json
import shlex
import sys

# Tests whose run in the VM comes near their time limit: the 10,000-component
# patterns and their 46 MB of log take about 280 s of the 300 s there
# (18 s under qemu-arm).
TOO_SLOW = {"e2e.test_pattern_bounds"}

# Tests that hold a cycle at one log line for a fixed time while the host
# shuts down and exits: the emulated machine does not reach that line soon
# enough after the check for the order they assert (their user-mode emulated
# run covers the same ARM code).
TIMED = {"e2e.test_lifecycle_exit_during_cycle"}

# Tests that build packages, which the VM has no tools for.
PACKAGING = {"e2e.test_packages", "e2e.test_rpm_packages"}


def main():
    tools_out = sys.argv[1]
    sample = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    tests = json.load(sys.stdin)["tests"]
    unit_index = 0
    for test in tests:
        name, command = test["name"], test.get("command") or []
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        env = [e for e in props.get("ENVIRONMENT", [])
               if not e.startswith(("E2E_EMULATOR=", "E2E_TOOLS_OUT="))]
        if not command or name in PACKAGING or name in TOO_SLOW or name in TIMED:
            continue
        if "qemu-arm" in command[0]:
            # "qemu-arm -L / PROGRAM ARG...": the program itself.
            words = command[3:] if command[1:3] == ["-L", "/"] else command[1:]
            unit_index += 1
            if (unit_index - 1) % sample != 0:
                continue
        elif name.startswith("e2e."):
            words = command
            env += ["E2E_EMULATOR=", "E2E_TOOLS_OUT=" + tools_out]
        else:
            continue
        # Twice CTest's limit: the limits are set for the build machine, the
        # emulated one is slower and its speed varies with the host's load
        # (the VM's own limit bounds the whole run).
        timeout = 2 * int(props.get("TIMEOUT", 600))
        cwd = props.get("WORKING_DIRECTORY", "/")
        line = " ".join(["env"] + [shlex.quote(e) for e in env] + [shlex.quote(w) for w in words])
        print("%s\t%d\t%s\t%s" % (name, timeout, cwd, line))


if __name__ == "__main__":
    main()
