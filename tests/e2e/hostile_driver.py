"""What the drivers of the hostile-device tests share: they run inside the
test's namespace, mount qel-hostile-fs, run qel-host and time its cycles
from its log.  lib.sh puts this folder on PYTHONPATH.
"""
import os
import subprocess
import sys
import time


def mounted(path):
    """Whether something is mounted on `path` in this mount namespace."""
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


def wait_for(what, condition, seconds=10):
    """Waits until `condition()` holds; ends the driver when it does not
    within `seconds`."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            sys.exit("driver: %s did not happen" % what)
        time.sleep(0.01)


def hostile_fs(hostile, control, point, name, *first, env=None):
    """Starts qel-hostile-fs on `point` in the foreground, answering as the
    file `control` says, mounted as "NAME" of type fuse.hostile; `first`
    are options before its arguments."""
    return subprocess.Popen([hostile, *first, control, point, "-f", "-o",
                             "fsname=%s,subtype=hostile,max_threads=8" % name], env=env)


def log_lines(log):
    """The log's lines so far (the last one may be incomplete)."""
    try:
        with open(log, errors="replace") as f:
            return f.read().split("\n")
    except OSError:
        return []


STARTED = "> [SECURE_LOG] Starting qelThread.."
FINISHED = "> [SECURE_LOG] I'm finishing!"


def run_cycles(command, log, count, seconds, on_line=None, on_cycle=None):
    """Starts `command` (qel-host) and follows `log` until `count` cycles
    ended, the host ended, or `seconds` passed.  `on_cycle(proc)` runs as
    each cycle ends; then `on_line(line)` sees each complete line as it
    comes (a cycle's time runs from its first line on, whatever on_line
    does there).
    Returns the process, still running, and each cycle's time in ms, from
    its "Starting qelThread.." to its "I'm finishing!"."""
    started = time.monotonic()
    proc = subprocess.Popen(command)
    cycles, begin, seen = [], None, 0
    while (len(cycles) < count and time.monotonic() - started < seconds and
           proc.poll() is None):
        current = log_lines(log)
        for line in current[seen:-1]:
            if line.endswith(STARTED):
                begin = time.monotonic()
            elif line.endswith(FINISHED) and begin is not None:
                cycles.append(round((time.monotonic() - begin) * 1000))
                begin = None
                if on_cycle is not None:
                    on_cycle(proc)
            if on_line is not None:
                on_line(line)
        seen = max(seen, len(current) - 1)
        time.sleep(0.005)
    return proc, cycles


def wait_exit(proc, seconds=60):
    """The host's exit status once it ended; 124 when it had to be killed
    after `seconds`."""
    try:
        return proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        return 124


def thread_names(pid):
    """The names of the threads of `pid` (none once it is gone)."""
    names = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return names
    for tid in tasks:
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


# Run by without_openat2: installs a seccomp filter that makes openat2 fail
# with ENOSYS, as kernels before 5.6 have it, and runs its arguments.  The
# filter stays across exec.
_REFUSE_OPENAT2 = r"""
import ctypes, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
OPENAT2, ENOSYS = 437, 38
def stmt(code, k):
    return struct.pack("HBBI", code, 0, 0, k)
def jump(code, k, jt, jf):
    return struct.pack("HBBI", code, jt, jf, k)
program = (stmt(0x20, 0)                      # ld [nr]
           + jump(0x15, OPENAT2, 0, 1)         # jeq openat2
           + stmt(0x06, 0x00050000 | ENOSYS)   # ret ERRNO(ENOSYS)
           + stmt(0x06, 0x7fff0000))           # ret ALLOW
filters = ctypes.create_string_buffer(program)
class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
fprog = Program(len(program) // 8, ctypes.cast(filters, ctypes.c_void_p))
if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.byref(fprog), 0, 0) != 0:
    sys.exit("cannot refuse openat2: errno %d" % ctypes.get_errno())
os.execv(sys.argv[1], sys.argv[1:])
"""


def without_openat2(command):
    """`command` run with openat2 answering ENOSYS."""
    return [sys.executable, "-c", _REFUSE_OPENAT2] + command

