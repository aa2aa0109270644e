#!/usr/bin/env python3
"""The desk simulation's command line: refusals, failing fast, Ctrl-C.

    simulate_cli.py SIMULATE.PY SA110_CONTROL STATUS_MONITOR
"""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from wholerun import proc_stat  # noqa: E402


def in_session(session):
    """The processes still in the simulation's own session: all of its run."""
    stats = (proc_stat(int(entry)) for entry in os.listdir("/proc") if entry.isdigit())
    return [s["pid"] for s in stats if s and s["session"] == session]


def main():
    simulate, unit, monitor = sys.argv[1:]
    base = [sys.executable, simulate, "--binary", unit, "--monitor", monitor]
    failures = []

    def verdict(legend, ok, seen):
        print(f"  {'ok ' if ok else 'BAD'} {legend}: {seen}")
        if not ok:
            failures.append(legend)

    # legend, extra arguments, expected status, text expected on stderr
    refusals = [
        ("--speed not a number", ["--speed", "abc"], 2, "must be a number"),
        ("--speed nan", ["--speed", "nan"], 2, "from 1 to 1000"),
        ("--speed inf", ["--speed", "inf"], 2, "from 1 to 1000"),
        ("--speed 1e-9", ["--speed", "1e-9"], 2, "from 1 to 1000"),
        ("--speed too high", ["--speed", "5000"], 2, "from 1 to 1000"),
        ("an unknown option", ["--fast"], 2, "unknown option"),
        ("--send without a value", ["--send"], 2, "needs a value"),
    ]
    for legend, extra, status, text in refusals:
        r = subprocess.run(base + extra, capture_output=True, text=True, timeout=30)
        ok = r.returncode == status and text in r.stderr and "Traceback" not in r.stderr
        verdict(legend, ok, f"status {r.returncode}, {r.stderr.strip().splitlines()[:1]}")

    # A monitor that refuses its options ends the simulation at once, not after
    # the run's 20 seconds, and with a failing status.
    start = time.monotonic()
    r = subprocess.run(base + ["--send", "\\q"], capture_output=True, text=True, timeout=60)
    took = time.monotonic() - start
    verdict("a bad --send fails fast", r.returncode == 1 and took < 10 and "bad escape" in r.stderr,
            f"status {r.returncode} after {took:.1f} s")

    # Ctrl-C: the terminal interrupts the whole foreground group.
    p = subprocess.Popen(base, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         start_new_session=True)
    time.sleep(3)
    os.killpg(p.pid, signal.SIGINT)
    out, err = p.communicate(timeout=30)
    time.sleep(0.5)
    left = in_session(p.pid)
    verdict("Ctrl-C ends it cleanly", p.returncode == 130 and "Traceback" not in err and not left,
            f"status {p.returncode}, stderr {err.strip().splitlines()[-1:]}, left {left}")
    print("FAIL: " + "; ".join(failures) if failures else "PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
