"""The board's start script on the bench: started twice in one boot, its
second start ends the first run's whole process group (the workers it left
blocked on the sets), so the second run's frames are exact and on time, and
nothing of the first is left; stop ends all of it.

Runs only inside the bench's private namespaces (bench/private_dev.sh), where
the keys and /dev/ttyS1 are the test's own:

    bench/private_dev.sh python3 -m pytest start_script_test.py

SA110_CONTROL names the unit, FAKETIME_LIBRARY libfaketime (the unit's clock
runs 40 times fast; the script's own is the real one).
"""
import os
import select
import subprocess
import sys
import termios
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bench"))
from wholerun import proc_stat  # noqa: E402

SCRIPT = os.path.join(HERE, "..", "board", "init.d", "sa110_control")
SPEED = 40
FRAME = bytes(1024) + bytes([72, 70, 12, 16])
PERIOD, FRAME_AFTER, CYCLES = 20 / SPEED, 10 / SPEED, 40

pytestmark = pytest.mark.skipif(os.environ.get("SA110_PRIVATE_DEV") != "1",
                                reason="only inside bench/private_dev.sh's namespaces")


def processes_in_group(group):
    """The live processes of a process group."""
    stats = (proc_stat(int(entry)) for entry in os.listdir("/proc") if entry.isdigit())
    return [s["pid"] for s in stats if s and s["pgrp"] == group and s["state"] != "Z"]


class Board:
    """The namespace's /dev/ttyS1 on a pseudo-terminal whose master the test
    reads, the script's environment, and the frames as they came."""

    def __init__(self, tmp):
        self.master, slave = os.openpty()
        if os.path.lexists("/dev/ttyS1"):
            os.unlink("/dev/ttyS1")
        os.symlink(os.ttyname(slave), "/dev/ttyS1")
        self.slave = slave
        unit = os.path.abspath(os.environ["SA110_CONTROL"])
        # The unit's clock compressed, the script's not: a wrapper that
        # becomes the unit.
        self.daemon = os.path.join(tmp, "sa110_control")
        with open(self.daemon, "w") as f:
            f.write("#!/bin/sh\nexec env LD_PRELOAD=" + os.environ["FAKETIME_LIBRARY"] +
                    f" FAKETIME='+0 x{SPEED}' FAKETIME_DONT_FAKE_MONOTONIC=0 {unit}\n")
        os.chmod(self.daemon, 0o755)
        self.env = dict(os.environ, DAEMON=self.daemon, PIDFILE=os.path.join(tmp, "unit.pid"))
        self.console = open(os.path.join(tmp, "console"), "w+")
        self.pending, self.frames = b"", []

    def script(self, command, shell=("sh",)):
        """The script's status and what it said, run by `shell` (Debian's sh
        is dash).  Its output is a file, as a board's console is a terminal:
        the unit it starts keeps it open, and a pipe would not end while the
        workers live."""
        self.console.seek(0)
        self.console.truncate()
        status = subprocess.run([*shell, SCRIPT, command], env=self.env, stdout=self.console,
                                stderr=subprocess.STDOUT, timeout=30,
                                stdin=subprocess.DEVNULL).returncode
        self.console.seek(0)
        return status, self.console.read()

    def session(self):
        return int(open(self.env["PIDFILE"]).read())

    def read_line(self, seconds):
        """Reads the line for `seconds`, noting when each whole frame came."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if select.select([self.master], [], [], max(0, end - time.monotonic()))[0]:
                self.pending += os.read(self.master, 65536)
                while len(self.pending) >= len(FRAME):
                    self.frames.append((time.monotonic(), self.pending[:len(FRAME)]))
                    self.pending = self.pending[len(FRAME):]

    def close(self):
        self.script("stop")
        self.console.close()
        os.close(self.master)
        os.close(self.slave)


@pytest.fixture
def board(tmp_path):
    b = Board(str(tmp_path))
    yield b
    b.close()


def test_a_second_start_ends_the_first_run_and_runs_exact(board):
    status, said = board.script("status")
    assert status == 3 and "not running" in said
    status, said = board.script("start")
    assert status == 0, said
    first = board.session()
    # The first run to its end: its controller gone, its six workers left.
    board.read_line(CYCLES * PERIOD + 1.5)
    assert len(board.frames) == CYCLES
    left = processes_in_group(first)
    assert len(left) == 6 and first not in left
    status, said = board.script("status")
    assert status == 3 and "6 workers" in said, said

    board.frames = []
    started = time.monotonic()
    status, said = board.script("start")
    assert status == 0 and f"ended the run of session {first}" in said, said
    second = board.session()
    assert second != first and proc_stat(second)["pgrp"] == second
    assert processes_in_group(first) == []
    assert board.script("status")[0] == 0
    board.read_line(CYCLES * PERIOD + 1.5)
    frames = board.frames
    assert [data == FRAME for _, data in frames] == [True] * CYCLES
    # One frame a cycle, each about ten (compressed) seconds after its own
    # release: the first after start-up's, then a period apart.
    gaps = [b[0] - a[0] for a, b in zip(frames, frames[1:])]
    assert all(0.8 * PERIOD < g < 1.2 * PERIOD for g in gaps), gaps
    assert FRAME_AFTER <= frames[0][0] - started < FRAME_AFTER + 1.0

    status, said = board.script("stop")
    assert status == 0 and f"ended the run of session {second}" in said
    assert processes_in_group(second) == []
    assert not os.path.exists(board.env["PIDFILE"])
    assert board.script("status")[0] == 3


# legend: the shell that runs the script, as the init systems have it
SHELLS = {"dash": ("sh",), "BusyBox ash": ("busybox", "ash")}
# What a shell says when a command of the script goes wrong.
SHELL_ERRORS = ("cannot open", "can't open", "not found", "syntax error", "Bad ", "sh: ")

# legend: what the pid file holds before (None: no file), the program to run
# (None: the unit), the action; its status, a text it says, whether a pid
# file is left
WAYS_OUT = {
    "status with nothing recorded": (None, None, "status", 3, "not running", False),
    "status with a run long gone: its stale pid file": ("999999\n", None, "status", 1,
                                                        "stale pid file", False),
    "status with a pid file that holds no number": ("sa110\n", None, "status", 1,
                                                    "stale pid file", False),
    "stop with nothing recorded": (None, None, "stop", 0, "", False),
    "stop with a run long gone": ("999999\n", None, "stop", 0, "", False),
    "stop with a pid file that holds no number": ("sa110\n", None, "stop", 0, "", False),
    "start with no program to run": (None, "/nonexistent/sa110_control", "start", 5,
                                     "is not there to run", False),
    "reload, which the unit has not": ("999999\n", None, "reload", 3, "not supported", True),
    "an action the script does not have": ("999999\n", None, "frobnicate", 2, "usage:", True),
}


@pytest.mark.parametrize("shell", SHELLS.values(), ids=SHELLS.keys())
@pytest.mark.parametrize("before, daemon, action, status, text, left", WAYS_OUT.values(),
                         ids=WAYS_OUT.keys())
def test_each_way_out_leaves_what_it_must(board, shell, before, daemon, action, status, text,
                                          left):
    if before is not None:
        with open(board.env["PIDFILE"], "w") as f:
            f.write(before)
    if daemon is not None:
        board.env["DAEMON"] = daemon
    got, said = board.script(action, shell)
    assert got == status and text in said, said
    assert not any(e in said for e in SHELL_ERRORS), said
    assert os.path.exists(board.env["PIDFILE"]) == left


@pytest.mark.parametrize("shell", SHELLS.values(), ids=SHELLS.keys())
def test_status_once_the_controller_has_ended_says_what_is_left(board, shell, tmp_path):
    """A stand-in for the unit whose "controller" ends at once, leaving a
    "worker" in its group: status then reads the /proc of a process gone."""
    daemon = tmp_path / "ends_at_once"
    daemon.write_text("#!/bin/sh\nsleep 30 &\nexit 0\n")
    daemon.chmod(0o755)
    board.env["DAEMON"] = str(daemon)
    assert board.script("start", shell)[0] == 0
    group = board.session()
    end = time.monotonic() + 5
    while time.monotonic() < end and os.path.exists(f"/proc/{group}") and \
            proc_stat(group) and proc_stat(group)["state"] != "Z":
        time.sleep(0.05)
    status, said = board.script("status", shell)
    assert status == 3 and "its run has ended; 1 workers" in said, said
    assert not any(e in said for e in SHELL_ERRORS), said
    status, said = board.script("stop", shell)
    assert status == 0 and processes_in_group(group) == []


@pytest.mark.parametrize("action", ["restart", "force-reload"])
def test_restart_ends_the_run_and_starts_another(board, action):
    assert board.script("start")[0] == 0
    first = board.session()
    status, said = board.script(action)
    assert status == 0 and f"ended the run of session {first}" in said, said
    second = board.session()
    assert second != first and processes_in_group(first) == []
    assert board.script("status")[0] == 0


# legend: the shell; LINE_SETTINGS; what the line must then have (iflag
# bits set, iflag bits clear, speed), or None: the start refused
LINE_SETTINGS = {
    "none given: the device left as it was": ("", None),
    "9600 8N1, nothing translated, no start/stop": ("9600 cs8 -parenb -cstopb -icrnl -ixon",
                                                    (0, termios.ICRNL | termios.IXON,
                                                     termios.B9600)),
    "start/stop on, as a board's default may be": ("19200 ixon", (termios.IXON, 0,
                                                                  termios.B19200)),
}


@pytest.mark.parametrize("shell", SHELLS.values(), ids=SHELLS.keys())
@pytest.mark.parametrize("settings, wanted", LINE_SETTINGS.values(), ids=LINE_SETTINGS.keys())
def test_the_line_is_given_the_integrator_s_settings_before_the_start(board, shell, settings,
                                                                      wanted):
    before = termios.tcgetattr(board.slave)
    board.env["LINE_SETTINGS"] = settings
    status, said = board.script("start", shell)
    assert status == 0, said
    after = termios.tcgetattr(board.slave)
    board.script("stop", shell)
    if wanted is None:
        # The unit's own changes only: the input flags and speed as they were.
        assert (after[0], after[4]) == (before[0], before[4])
        return
    on, off, speed = wanted
    assert after[0] & on == on and after[0] & off == 0 and after[4] == speed, after


def test_settings_the_line_refuses_fail_the_start(board):
    board.env["LINE_SETTINGS"] = "no-such-setting"
    status, said = board.script("start")
    assert status == 1 and "/dev/ttyS1 refused the settings: no-such-setting" in said, said
    assert not os.path.exists(board.env["PIDFILE"])


def test_a_stop_kills_a_run_that_ignores_term_after_its_grace(board, tmp_path):
    """A run that does not end on TERM (a worker stuck, a program that traps
    it) is given its 5 s, then killed: stop never leaves it running."""
    stubborn = tmp_path / "stubborn"
    stubborn.write_text("#!/bin/sh\ntrap '' TERM\nsleep 600 &\nwait\nwait\n")
    stubborn.chmod(0o755)
    board.env["DAEMON"] = str(stubborn)
    assert board.script("start")[0] == 0
    group = board.session()
    assert len(processes_in_group(group)) == 2
    asked = time.monotonic()
    status, said = board.script("stop")
    took = time.monotonic() - asked
    assert status == 0 and f"ended the run of session {group}" in said, said
    assert processes_in_group(group) == []
    assert 5.0 <= took <= 8.0, took
