#!/usr/bin/env python3
"""The desk simulation's command line and summary: each bound at its edge,
refusals, the summary's figures against a fixture run, failing fast, Ctrl-C.

    simulate_cli.py SIMULATE.PY SA110_CONTROL STATUS_MONITOR
"""
import contextlib
import io
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from wholerun import proc_stat  # noqa: E402
import simulate  # noqa: E402

MONITOR_LINE = ("2026-12-17 03:14:07.112  frame {n}  at 1.000 s  interval 20.000 s  heart rate {hr}  temperature 70  battery 12  "
                "respiration 16  picture 1024 bytes, all zero, crc32 efb5af2e")


def fixture_run():
    """Observations of a run with known figures: releases every 20 s from 1 s,
    each seen within 0.1 s; frame n decoded 10 + n/10 s after release n, but
    frame 3 is missing and frame 7 has a wrong heart rate; two of the unit's
    releases are still pending at the command receiver."""
    releases = [[1 + 20 * k, 1.1 + 20 * k] for k in range(40)]
    lines = [(releases[n - 1][0] + 10 + n / 10, MONITOR_LINE.format(n=n, hr=71 if n == 7 else 72))
             for n in range(1, 41) if n != 3]
    lines.insert(5, (50.0, "status_monitor: a line that is no frame"))
    return {"peer_lines": lines, "releases": releases,
            "exit": {"code": 0, "at": 801.25}, "stdout": "Opened ttyS1 : d\nTerminating\n",
            "stderr_lines": {"generak_downsem: Interrupted system call": 2},
            "commands_left": 3, "scenario": {"answers": 40}, "speed": 40,
            "processes": [{"worker": n, "state": "S", "wchan": "do_semtimedop"} for n in range(6)],
            "sets": [{"key": 0x1234, "nsems": 6, "mode": 0o600, "counts": [0, 0, 0, 0, 0, 2]}],
            "shm_files": [], "host_leftovers": {"processes": ["77"], "shm_files": []}}


def check_summary(verdict):
    """Each figure of the summary against the frames it summarises."""
    o = fixture_run()
    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        simulate.summary(o)
    text = text.getvalue()
    offsets = sorted(10 + n / 10 for n in range(1, 41) if n != 3)
    median = offsets[19]  # the middle one of 39
    # legend, what the summary must say
    figures = [
        ("frames received, the bad one named", "frames received   39 of 40, 1 bad [7]"),
        ("frame after its release", f"min {offsets[0]:.2f} s, median {median:.2f} s, "
                                    f"max {offsets[-1]:.2f} s"),
        ("the controller's end", "exit status 0 at 801.2 s"),
        ("both console lines", "console           Opened ttyS1 : d\n  console           Terminating"),
        ("standard error's lines", "standard error    2 lines"),
        ("command bytes: one per frame received", "39 sent by the monitor, 36 consumed by the "
                                                  "unit, 3 left unread"),
        ("the receiver's pending releases", "still has 2 releases to take"),
        ("the sets left", "semaphore set 0x1234: 6 semaphores, mode 600, counts [0, 0, 0, 0, 0, 2]"),
        ("what is left on the machine", "left on this machine: 1 processes or files"),
    ]
    for legend, piece in figures:
        verdict(f"summary: {legend}", piece in text, piece)
    # The command-byte figure says which clock gave it, and what a board does.
    for speed, piece in ((40, "a figure of the compressed clock, not of a board"),
                         (1, "on the real clock, as on a board")):
        text = io.StringIO()
        with contextlib.redirect_stdout(text):
            simulate.summary(dict(o, speed=speed))
        verdict(f"summary at speed {speed}: the command bytes' clock", piece in text.getvalue() and
                "39 of 40 consumed, the last one left" in text.getvalue(), piece)


def check_summary_even(verdict):
    """A run with an even number of frames, one of them with a picture that
    is not all zero: the bad one named, the median halfway between the two
    middle offsets."""
    o = fixture_run()
    lines = [(t, line) for t, line in o["peer_lines"] if " frame 9 " not in line]
    lines = [(t, line.replace("all zero", "not all zero")) if " frame 12 " in line else (t, line)
             for t, line in lines]
    o = dict(o, peer_lines=lines)
    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        simulate.summary(o)
    text = text.getvalue()
    offsets = sorted(10 + n / 10 for n in range(1, 41) if n not in (3, 9))
    median = (offsets[18] + offsets[19]) / 2  # halfway between the middle two of 38
    # legend, what the summary must say
    for legend, piece in [
            ("38 frames, a wrong reading and a picture not all zero both bad",
             "frames received   38 of 40, 2 bad [7, 12]"),
            ("the median of an even count", f"median {median:.2f} s")]:
        verdict(f"summary, even count: {legend}", piece in text, piece)


def check_bounds(verdict):
    """--speed is taken at 1 and 1000, and refused just past either."""
    for speed, taken in (("1", True), ("1000", True), ("0.999", False), ("1000.001", False)):
        opts = simulate.options(["--speed", speed, "--binary", "u", "--monitor", "m"])
        verdict(f"--speed {speed} {'taken' if taken else 'refused'}",
                isinstance(opts, dict) == taken, opts if isinstance(opts, str) else "taken")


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
        ("an unknown option", ["--fast"], 2, "unrecognized arguments: --fast"),
        ("--send without a value", ["--send"], 2, "argument --send: expected one argument"),
        ("--board without its binaries", ["--board"], 2, "--board needs --unit, --init"),
    ]
    check_bounds(verdict)
    check_summary(verdict)
    check_summary_even(verdict)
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
