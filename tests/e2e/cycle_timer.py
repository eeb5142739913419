# Runs a command (qel-host) and times its check cycles from the log it
# writes: a cycle starts at the first "Execute the task #" line after the
# previous cycle's "I'm finishing!" line and ends at its own.  Writes one
# duration in milliseconds a line to OUT; exits with the command's status.
#
#   python3 cycle_timer.py LOG OUT COMMAND [ARG...]
import subprocess, sys, time

log, out, command = sys.argv[1], sys.argv[2], sys.argv[3:]
process = subprocess.Popen(command)
durations, started, offset, rest = [], None, 0, b""

def scan():
    global started, offset, rest
    try:
        with open(log, "rb") as f:
            f.seek(offset)
            chunk = f.read()
    except FileNotFoundError:
        return
    offset += len(chunk)
    lines = (rest + chunk).split(b"\n")
    rest = lines.pop()
    now = time.monotonic()
    for line in lines:
        if started is None and b"[SECURE_LOG] Execute the task #" in line:
            started = now
        elif started is not None and line.endswith(b"[SECURE_LOG] I'm finishing!"):
            durations.append(int((now - started) * 1000))
            started = None

while process.poll() is None:
    scan()
    time.sleep(0.002)
scan()
with open(out, "w") as f:
    f.write("".join("%d\n" % d for d in durations))
sys.exit(process.returncode)
