#!/usr/bin/env python3
"""The board image's owner on its ways out: whatever ends a boot, no qemu, no
monitor and no work folder is left, and a failure keeps its log.

    board_image_harness.py --unit SA110_CONTROL --init BOARD_INIT --monitor STATUS_MONITOR
"""
import argparse
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bench"))
import board_image  # noqa: E402
from board_image import BoardImageError, Emulator  # noqa: E402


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


def check_failures(args, zimage, folder, failures):
    """Boots made to fail early, each with what it must say."""
    not_a_kernel = os.path.join(folder, "zImage")
    with open(not_a_kernel, "wb") as f:
        f.write(bytes(65536))
    never_listens = script(folder, "qemu", "exec sleep 600")
    exits_at_once = script(folder, "monitor", "exit 3")

    def interrupted(board):
        for source, _ in board.lines(60):
            if source == "console":
                raise KeyboardInterrupt

    def consume(board):
        for _ in board.lines(60):
            pass

    # legend, what the emulator is given, what is done inside it, the error's
    # text, whether it keeps a failure's log (a stop a person asks for is an
    # end, not a failure)
    cases = [
        ("a kernel that does not boot", dict(zimage=not_a_kernel, boot_timeout=5), consume,
         "did not boot", True),
        ("a monitor that exits at once", dict(monitor=exits_at_once), consume,
         "the monitor failed (status 3)", True),
        ("qemu that never opens the line", dict(qemu=never_listens, connect_timeout=2), consume,
         "did not open the line in 2 s", True),
        ("Ctrl-C once the console speaks", {}, interrupted, "KeyboardInterrupt", False),
    ]
    for legend, given, inside, text, keeps_log in cases:
        kw = dict(unit=args.unit, init=args.init, monitor=args.monitor, zimage=zimage,
                  icount=True)
        kw.update(given)
        board = Emulator(**kw)
        said = ""
        try:
            with board:
                inside(board)
            said = "no failure"
        except (BoardImageError, KeyboardInterrupt) as e:
            said = f"{type(e).__name__}: {e}"
        pids = [p.pid for p in (board.qemu, board.peer) if p]
        left = gone_soon(pids, within=1.0)
        log = open(board.log).read() if board.log and os.path.exists(board.log) else ""
        problems = []
        if text not in said:
            problems.append(f"said {said[:100]!r}")
        if left:
            problems.append(f"processes left: {left}")
        if board.work and os.path.exists(board.work):
            problems.append(f"folder left: {board.work}")
        if not keeps_log:
            if board.log:
                problems.append(f"a stop left a failure's log: {board.log}")
        elif not isinstance(board.log, str) or board.log not in said:
            problems.append("the failure does not name its log")
        for piece in ("qemu command: " + given.get("qemu", "qemu-system-arm"), "host load",
                      "--- qemu's standard error", "--- the console") if keeps_log else ():
            if piece not in log:
                problems.append(f"the log lacks {piece!r}")
        print(f"  {'ok ' if not problems else 'BAD'} {legend}: {'; '.join(problems) or said[:110]}")
        if problems:
            failures.append(legend)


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


def failure_logs(folder):
    return sorted(n for n in os.listdir(folder) if n.startswith("sa110-board-failure-"))


def check_harness_ended(args, zimage, folder, failures):
    """The harness itself ended from outside while a boot runs: by SIGTERM (a
    test runner's time-out) it tears down, keeping no failure's log; by
    SIGKILL the kernel ends qemu and the monitor with it, and the next start
    removes the folder it could not."""
    code = HARNESS.format(bench=os.path.join(HERE, "..", "bench"), unit=args.unit, init=args.init,
                          monitor=args.monitor, zimage=zimage)
    for sig in (signal.SIGTERM, signal.SIGKILL):
        legend = f"the harness ended by {sig.name}"
        harness = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        line = harness.stdout.readline()
        try:
            held = json.loads(line)
        except ValueError:
            print(f"  BAD {legend}: the harness never booted ({line[:80]!r})")
            failures.append(legend)
            harness.kill()
            harness.wait()
            continue
        logs_before = failure_logs(folder)
        harness.send_signal(sig)
        harness.wait(timeout=20)
        left = gone_soon([held["qemu"], held["monitor"]])
        problems = [f"processes left: {left}"] if left else []
        if failure_logs(folder) != logs_before:
            problems.append("a failure's log kept for a stop")
        # SIGKILL leaves no one to remove the folder; the kernel ends the
        # children, and the next start removes it, its owner gone.
        if sig == signal.SIGTERM and os.path.exists(held["work"]):
            problems.append(f"folder left: {held['work']}")
        if sig == signal.SIGKILL:
            if not os.path.exists(held["work"]):
                problems.append("no folder left to remove: the case shows nothing")
            removed = board_image.remove_orphans()
            if held["work"] not in removed or os.path.exists(held["work"]):
                problems.append(f"the next start did not remove {held['work']}")
        print(f"  {'ok ' if not problems else 'BAD'} {legend}: "
              f"{'; '.join(problems) or 'qemu and the monitor gone'}")
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        if os.path.exists(held["work"]):
            subprocess.run(["rm", "-rf", held["work"]])
        if problems:
            failures.append(legend)


def check_orphans(folder, failures):
    """Which work folders the next start removes: those whose owner is gone
    (or whose pid now names another process), never a living owner's, nor
    one with no owner's note."""
    where = os.path.join(folder, "tmp")
    os.mkdir(where)
    me = f"{os.getpid()} {board_image.process_start(os.getpid())}"
    gone = subprocess.Popen(["true"])
    gone.wait()
    # legend, the owner's note (None: none), whether the folder must go
    cases = [("a living owner's", me, False),
             ("a gone owner's", f"{gone.pid} 1", True),
             ("its pid another process's now", f"{os.getpid()} 1", True),
             ("one with no owner's note", None, False)]
    for n, (legend, note, goes) in enumerate(cases):
        work = os.path.join(where, f"{board_image.WORK_PREFIX}{n}")
        os.mkdir(work)
        if note is not None:
            with open(os.path.join(work, board_image.OWNER), "w") as f:
                f.write(note + "\n")
    board_image.remove_orphans(where)
    for n, (legend, note, goes) in enumerate(cases):
        ok = os.path.exists(os.path.join(where, f"{board_image.WORK_PREFIX}{n}")) != goes
        print(f"  {'ok ' if ok else 'BAD'} the next start and {legend} folder: "
              f"{'removed' if goes else 'kept'}")
        if not ok:
            failures.append(f"orphans: {legend}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--unit", required=True)
    parser.add_argument("--init", required=True)
    parser.add_argument("--monitor", required=True)
    args = parser.parse_args()
    zimage = board_image.kernel()
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        # The failures' logs, and the stand-ins, here rather than in /tmp.
        os.environ["SA110_LOG_DIR"] = folder
        check_orphans(folder, failures)
        check_failures(args, zimage, folder, failures)
        check_harness_ended(args, zimage, folder, failures)
    print("FAIL: " + "; ".join(failures) if failures else "PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
