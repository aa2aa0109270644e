"""The board image's owner on its ways out: whatever ends a boot, no qemu, no
monitor and no work folder is left; a failure keeps its log, a stop a person
asks for does not; and a folder whose owner was killed outright is removed by
the next start.

    SA110_CONTROL=... BOARD_INIT=... STATUS_MONITOR=... python3 -m pytest board_image_harness.py
"""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bench"))
import board_image  # noqa: E402
from board_image import BoardImageError, Emulator  # noqa: E402
from conftest import environment_of  # noqa: E402


def alive(pid):
    """True while pid is a process that has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def gone_soon(pids, within=5.0):
    end = time.monotonic() + within
    while any(alive(p) for p in pids) and time.monotonic() < end:
        time.sleep(0.05)
    return [p for p in pids if alive(p)]


def script(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text + "\n")
    os.chmod(path, 0o755)
    return path


@pytest.fixture(scope="module")
def image():
    """The binaries and the kernel every boot here takes."""
    given = environment_of("SA110_CONTROL", "BOARD_INIT", "STATUS_MONITOR")
    return dict(unit=given["SA110_CONTROL"], init=given["BOARD_INIT"],
                monitor=given["STATUS_MONITOR"], zimage=board_image.kernel())


@pytest.fixture
def logs(tmp_path, monkeypatch):
    """The failures' logs, here rather than in /tmp."""
    monkeypatch.setenv("SA110_LOG_DIR", str(tmp_path))
    return tmp_path


def failure_logs(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith("sa110-board-failure-"))


def interrupted(board):
    for source, _ in board.lines(60):
        if source == "console":
            raise KeyboardInterrupt


def consume(board):
    for _ in board.lines(60):
        pass


# legend: what the emulator is given (NAME: a stand-in made in the test's
# folder), what is done inside it, the error's text, whether it keeps a
# failure's log (a stop a person asks for is an end, not a failure)
FAILURES = {
    "a kernel that does not boot": (dict(zimage="NOT_A_KERNEL", boot_timeout=5), consume,
                                    "did not boot", True),
    "a monitor that exits at once": (dict(monitor="EXITS_AT_ONCE"), consume,
                                     "the monitor failed (status 3)", True),
    "qemu that never opens the line": (dict(qemu="NEVER_LISTENS", connect_timeout=2), consume,
                                       "did not open the line in 2 s", True),
    "Ctrl-C once the console speaks": ({}, interrupted, "KeyboardInterrupt", False),
}


@pytest.mark.parametrize("given, inside, text, keeps_log", FAILURES.values(), ids=FAILURES.keys())
def test_a_boot_that_ends_early_leaves_nothing(image, logs, given, inside, text, keeps_log):
    not_a_kernel = os.path.join(logs, "zImage")
    with open(not_a_kernel, "wb") as f:
        f.write(bytes(65536))
    stand_ins = {"NOT_A_KERNEL": not_a_kernel,
                 "EXITS_AT_ONCE": script(logs, "monitor", "exit 3"),
                 "NEVER_LISTENS": script(logs, "qemu", "exec sleep 600")}
    kw = dict(image, icount=True)
    kw.update({k: stand_ins.get(v, v) for k, v in given.items()})
    board = Emulator(**kw)
    with pytest.raises((BoardImageError, KeyboardInterrupt)) as ended:
        with board:
            inside(board)
    said = f"{ended.type.__name__}: {ended.value}"
    assert text in said
    assert gone_soon([p.pid for p in (board.qemu, board.peer) if p], within=1.0) == []
    assert not (board.work and os.path.exists(board.work)), f"folder left: {board.work}"
    if not keeps_log:
        assert board.log is None and failure_logs(logs) == []
        return
    assert isinstance(board.log, str) and board.log in said, "the failure names its log"
    log = open(board.log).read()
    for piece in ("qemu command: " + kw.get("qemu", "qemu-system-arm"), "host load",
                  "--- qemu's standard error", "--- the console"):
        assert piece in log


HARNESS = """
import json, sys, time
sys.path.insert(0, {bench!r})
from board_image import Emulator
with Emulator({unit!r}, {init!r}, {monitor!r}, {zimage!r}, icount=True) as board:
    for source, _ in board.lines(60):
        if source == "console":
            break
    print(json.dumps({{"qemu": board.qemu.pid, "monitor": board.peer.pid, "work": board.work}}),
          flush=True)
    time.sleep(600)
"""


@pytest.fixture
def harness(image, logs):
    """A harness holding a boot, in a process of its own; what it holds, once
    booted.  Whatever it leaves is ended and removed at the test's end."""
    code = HARNESS.format(bench=os.path.join(HERE, "..", "bench"), **image)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    line = proc.stdout.readline()
    held = {}
    try:
        held = json.loads(line)
        yield proc, held
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        for pid in (held.get("qemu"), held.get("monitor")):
            if pid and alive(pid):
                os.kill(pid, signal.SIGKILL)
        if held.get("work") and os.path.exists(held["work"]):
            subprocess.run(["rm", "-rf", held["work"]])


def test_the_harness_ended_by_sigterm_tears_down_and_keeps_no_log(harness, logs):
    # A test runner's time-out.
    proc, held = harness
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=20)
    assert gone_soon([held["qemu"], held["monitor"]]) == []
    assert not os.path.exists(held["work"])
    assert failure_logs(logs) == []


def test_the_harness_killed_outright_leaves_its_folder_to_the_next_start(harness, logs):
    # SIGKILL leaves no one to remove the folder; the kernel ends the
    # children, and the next start removes it, its owner gone.
    proc, held = harness
    proc.send_signal(signal.SIGKILL)
    proc.wait(timeout=20)
    assert gone_soon([held["qemu"], held["monitor"]]) == []
    assert os.path.exists(held["work"]), "no folder left to remove: the case shows nothing"
    assert held["work"] in board_image.remove_orphans()
    assert not os.path.exists(held["work"])


# legend: the owner's note (None: none; ME: this process), whether the folder goes
ORPHANS = {
    "a living owner's is kept": ("ME", False),
    "a gone owner's is removed": ("GONE", True),
    "one whose pid is another process's now is removed": ("RECYCLED", True),
    "one with no owner's note is kept": (None, False),
}


@pytest.mark.parametrize("note, goes", ORPHANS.values(), ids=ORPHANS.keys())
def test_which_folders_the_next_start_removes(tmp_path, note, goes):
    gone = subprocess.Popen(["true"])
    gone.wait()
    notes = {"ME": f"{os.getpid()} {board_image.process_start(os.getpid())}",
             "GONE": f"{gone.pid} 1", "RECYCLED": f"{os.getpid()} 1"}
    work = tmp_path / f"{board_image.WORK_PREFIX}case"
    work.mkdir()
    if note is not None:
        (work / board_image.OWNER).write_text(notes[note] + "\n")
    board_image.remove_orphans(str(tmp_path))
    assert work.exists() != goes
