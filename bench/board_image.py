#!/usr/bin/env python3
"""The board image: the unchanged board binary under Linux on qemu's SA-1110 model.

    board_image.py --unit SA110_CONTROL --init BOARD_INIT --monitor STATUS_MONITOR
                   [--kernel ZIMAGE] [--icount] [--frames N] [--nodevice] [--live]

Builds an initramfs of the init (board/image/init.cpp) and the board binary,
boots it with the test kernel (tools/board_kernel.sh, built and cached if
needed) under qemu-system-arm -M collie, with the chip's Ser1 (Linux's ttySA1,
the unit's /dev/ttyS1) on a socket that status_monitor reads and answers, and
Ser3 (ttySA0, the console) on a pipe.  Prints the observations as JSON: the
init's reports (times on the guest's own clock), the monitor's frames, the
unit's console text and qemu's end.

--icount runs the guest on qemu's instruction-counted clock, which jumps over
idle time: a whole run in well under a minute, timed on the guest's clock and
so immune to load on this machine.  --frames N ends the run once N frames have
left the UART (else at the controller's end).  --nodevice boots without
/dev/ttyS1.  --live shows the monitor's lines as they come.

A test vehicle, not a product: the unit ships as its static binary.
"""
import argparse
import ctypes
import dataclasses
import json
import os
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import unit as facts
from wholerun import proc_stat

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
PR_SET_PDEATHSIG = 1
REPORT = "sa110-init: "
ACK, XOFF, XON = b"\x06", b"\x13", b"\x11"


def newc(entries):
    """An uncompressed initramfs: (name, mode, data or (major, minor)) in order."""
    out = bytearray()
    for ino, (name, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], start=1):
        rdev = data if isinstance(data, tuple) else (0, 0)
        body = b"" if isinstance(data, tuple) else data
        fields = [ino, mode, 0, 0, 1, 0, len(body), 0, 0, rdev[0], rdev[1], len(name) + 1, 0]
        out += b"070701" + b"".join(b"%08x" % f for f in fields) + name.encode() + b"\0"
        out += b"\0" * (-len(out) % 4)
        out += body
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


def initramfs(init, unit, path):
    entries = [("dev", 0o040755, b""), ("dev/console", 0o020600, (5, 1)),
               ("proc", 0o040555, b""), ("sys", 0o040555, b""),
               ("init", 0o100755, open(init, "rb").read()),
               ("sa110_control", 0o100755, open(unit, "rb").read())]
    with open(path, "wb") as f:
        f.write(newc(entries))


def kernel(no_high_res=False):
    """The test kernel's zImage, built and cached if needed; its progress on stderr."""
    cmd = [os.path.join(TOP, "tools", "board_kernel.sh")] + (["--no-high-res"] if no_high_res else [])
    r = subprocess.run(cmd, stdout=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise SystemExit("board image: no kernel (see above)")
    return r.stdout.strip()


def frames_left_at(o):
    """When each whole frame had left the UART, on the guest's clock: the first
    look at the transmit count that had reached it."""
    size = facts.FRAME_SIZE
    count = o["tx"][-1][0] // size if o["tx"] else 0
    return [next(t for n, t in o["tx"] if n >= k * size) for k in range(1, count + 1)]


def exact(frame):
    """A decoded frame as the unit sends it."""
    return ((frame["heart_rate"], frame["temperature"], frame["battery"],
             frame["respiration_rate"]) == tuple(facts.READINGS) and
            frame["picture"] == {"size": facts.PICTURE_SIZE, "all_zero": True,
                                 "crc32": facts.PICTURE_CRC32})


def parse_report(line):
    """One of the init's reports as (event, fields)."""
    words = line.split()
    event, rest = words[0], words[1:]
    fields = {}
    for w in rest:
        if "=" in w:
            k, v = w.split("=", 1)
            fields[k] = float(v)
    return event, fields, rest


class Observations:
    def __init__(self, live=False):
        self.live = live
        self.reports, self.releases, self.tx, self.out, self.err = [], [], [], b"", b""
        self.exit, self.settings, self.queued, self.sets, self.processes = None, None, None, [], []
        self.boot, self.opened_at, self.done, self.kernel_lines = None, None, False, []
        self.cpu, self.rx, self.acts = [], [], []
        self.starts, self.exits = [], []  # later runs: each start, each controller's end
        self.error_lines = self.errors_unlike_first = None

    def take(self, line):
        if not line.startswith(REPORT):
            self.kernel_lines.append(line)
            return
        line = line[len(REPORT):]
        self.reports.append(line)
        event, f, rest = parse_report(line)
        if event == "boot":
            self.boot = f["t"]
        elif event == "release":
            self.releases.append([f["after"], f["by"]])
            if self.live:
                after, by = self.releases[-1]
                print(f"  cycle {len(self.releases):2d} of 40   released at {(after + by) / 2:7.2f} s "
                      f"+- {(by - after) / 2:.3f} (the guest's clock)", file=sys.stderr, flush=True)
        elif event == "tx":
            self.tx.append([int(rest[0]), f["t"]])
        elif event in ("out", "err"):
            data = bytes.fromhex(rest[1]) if len(rest) > 1 else b""
            if event == "out":
                self.out += data
                if self.opened_at is None and b"Opened" in self.out:
                    self.opened_at = f["t"]
            else:
                self.err += data
        elif event == "exit":
            status = int(rest[0])
            self.exit = {"at": f["t"], "code": status >> 8 if status & 0x7f == 0 else None,
                         "signal": status & 0x7f or None}
            self.exits.append(self.exit)
        elif event == "start":
            self.starts.append(f["t"])
        elif event == "settings":
            iflag, oflag, cflag, lflag = (int(x, 8) for x in rest[:4])
            self.settings = {"iflag": iflag, "oflag": oflag, "cflag": cflag, "lflag": lflag,
                             "vmin": int(rest[4]), "vtime": int(rest[5])}
        elif event == "queued":
            self.queued = int(rest[0])
        elif event == "set":
            self.sets.append({"key": int(rest[0], 16), "nsems": int(rest[1]),
                              "mode": int(rest[2], 8), "counts": [int(x) for x in rest[3:]]})
        elif event == "process":
            self.processes.append({"pid": int(rest[0]), "ppid": int(rest[1]), "state": rest[2],
                                   "wchan": rest[3], "rss_kib": int(rest[4]),
                                   "pss_kib": int(rest[5]), "tty_nr": int(rest[6])})
        elif event == "errors":
            self.error_lines, self.errors_unlike_first = int(rest[0]), int(rest[2])
        elif event == "rx":
            self.rx.append([int(rest[0]), f["t"]])
        elif event == "act":
            self.acts.append({"act": rest[0], "worker": int(rest[1]), "t": f["t"],
                              **{k: v for k, v in f.items() if k != "t"}})
        elif event == "cpu":
            self.cpu.append({"pid": int(rest[0]), "user_us": int(rest[1]),
                             "system_us": int(rest[2])})
        elif event == "done":
            self.done = True


class BoardImageError(Exception):
    """A boot that could not be watched to its end; the message names the log."""


def die_with_parent():
    """In a child, before exec: the kernel ends it when the harness goes, even
    by SIGKILL, which leaves the harness no chance to."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


WORK_PREFIX = "sa110-board-"
OWNER = "owner"  # in a work folder: the pid and start time of the harness that made it


def process_start(pid):
    """A process's start time, which tells it from a later process given the
    same pid; None once it is gone."""
    stat = proc_stat(pid)
    return None if stat is None or stat["state"] == "Z" else stat["start"]


def remove_orphans(where=None):
    """Removes the work folders whose owner is gone: a harness killed outright
    (SIGKILL, as a test runner's time-out does) cannot remove its own.  A
    folder without an owner's note, or whose owner lives, is left."""
    where = where or tempfile.gettempdir()
    removed = []
    for name in os.listdir(where):
        folder = os.path.join(where, name)
        if not name.startswith(WORK_PREFIX) or not os.path.isdir(folder):
            continue
        try:
            with open(os.path.join(folder, OWNER)) as f:
                pid, start = f.read().split()
        except (OSError, ValueError):
            continue
        if process_start(int(pid)) != start:
            shutil.rmtree(folder, ignore_errors=True)
            removed.append(folder)
    return removed


class Emulator:
    """One boot of the board image, and everything it holds: the work folder
    with the initramfs and the line's socket, qemu, and the status monitor on
    the line.  A context manager: on every way out (the end, an error, Ctrl-C,
    SIGTERM) qemu and the monitor are ended and the folder removed; should the
    harness be killed outright, the kernel ends both children with it, and the
    next start removes the folder, its owner gone.  A boot that fails (not
    one stopped by Ctrl-C or SIGTERM) keeps, in a log named by the failure,
    the whole console, qemu's standard error, the qemu command as a shell
    would take it and the host's load."""

    def __init__(self, unit, init, monitor, zimage, icount=False, cmdline=(),
                 send=ACK * facts.CYCLES, qemu="qemu-system-arm", connect_timeout=30,
                 boot_timeout=120):
        self.unit, self.init, self.monitor, self.zimage = unit, init, monitor, zimage
        self.icount, self.cmdline, self.send = icount, list(cmdline), send
        self.line = None  # the harness's own end of the line, to write to
        self.qemu_program = qemu
        self.connect_timeout, self.boot_timeout = connect_timeout, boot_timeout
        self.work = self.qemu = self.peer = self.qemu_err = None
        self.console = []  # every line of the guest's console
        self.argv = []
        self.log = None

    def __enter__(self):
        self.old_sigterm = signal.getsignal(signal.SIGTERM)
        if threading.current_thread() is threading.main_thread():
            signal.signal(signal.SIGTERM, self.on_sigterm)
        try:
            self.start()
        except BaseException as e:
            self.__exit__(type(e), e, e.__traceback__)
            raise
        return self

    @staticmethod
    def on_sigterm(signum, frame):
        raise SystemExit(128 + signum)

    def start(self):
        remove_orphans()
        self.work = tempfile.mkdtemp(prefix=WORK_PREFIX)
        with open(os.path.join(self.work, OWNER), "w") as f:
            f.write(f"{os.getpid()} {process_start(os.getpid())}\n")
        image = os.path.join(self.work, "initramfs.cpio")
        initramfs(self.init, self.unit, image)
        line_socket = os.path.join(self.work, "line")
        cmdline = ["console=ttySA0", "quiet"] + self.cmdline
        self.argv = [self.qemu_program, "-M", "collie", "-kernel", self.zimage, "-initrd", image,
                     "-append", " ".join(cmdline), "-display", "none", "-monitor", "none",
                     "-chardev", f"socket,id=line,path={line_socket},server=on,wait=on",
                     "-serial", "chardev:line", "-serial", "null", "-serial", "stdio"]
        if self.icount:
            self.argv += ["-icount", "shift=0,sleep=off"]
        self.started = time.monotonic()
        # qemu's own messages go to a file: a pipe nobody reads could stall it.
        self.qemu_err = open(os.path.join(self.work, "qemu.err"), "w+b")
        self.qemu = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stderr=self.qemu_err,
                                     stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
        # qemu waits, the guest not yet started, until the line's far end is there.
        line = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            while True:
                try:
                    line.connect(line_socket)
                    break
                except OSError:
                    if self.qemu.poll() is not None:
                        raise BoardImageError(f"qemu ended before it opened the line "
                                              f"(status {self.qemu.returncode})")
                    if time.monotonic() - self.started > self.connect_timeout:
                        raise BoardImageError(f"qemu did not open the line in "
                                              f"{self.connect_timeout} s")
                    time.sleep(0.01)
            escaped = "".join(f"\\x{b:02x}" for b in self.send)
            self.peer = subprocess.Popen([self.monitor, "--json", "--fd", str(line.fileno())] +
                                         (["--send", escaped] if self.send else []),
                                         stdout=subprocess.PIPE, pass_fds=(line.fileno(),),
                                         preexec_fn=die_with_parent)
            # The ground's other voice: bytes the harness itself puts on the line.
            self.line = line.dup()
        finally:
            line.close()

    def line_write(self, data):
        self.line.sendall(data)

    def lines(self, timeout):
        """The console's and the monitor's lines as they come: ("console",
        text) or ("frame", the decoded frame), until both streams end or
        `timeout` real seconds have gone since the start.  A console without
        the init's first report in boot_timeout seconds, a monitor that fails
        or a line from it that is not a frame raise BoardImageError."""
        pending = {self.qemu.stdout.fileno(): b"", self.peer.stdout.fileno(): b""}
        streams = list(pending)
        booted = False
        while streams and time.monotonic() - self.started < timeout:
            if not booted and time.monotonic() - self.started > self.boot_timeout:
                raise BoardImageError(f"no report from the init in {self.boot_timeout} s: "
                                      "the kernel did not boot")
            ready, _, _ = select.select(streams, [], [], 0.5)
            for r in ready:
                data = os.read(r, 65536)
                if not data:
                    streams.remove(r)
                    if r == self.peer.stdout.fileno() and self.peer.wait() != 0:
                        raise BoardImageError(f"the monitor failed (status "
                                              f"{self.peer.returncode})")
                    continue
                pending[r] += data
                *complete, pending[r] = pending[r].split(b"\n")
                for raw in complete:
                    text = raw.decode(errors="replace").rstrip("\r")
                    if r == self.qemu.stdout.fileno():
                        self.console.append(text)
                        booted = booted or text.startswith(REPORT)
                        yield "console", text
                    else:
                        try:
                            frame = json.loads(text)
                        except ValueError:
                            raise BoardImageError(f"the monitor wrote a line that is not a "
                                                  f"frame: {text[:80]!r}") from None
                        # What the monitor says of the line (a silence, a
                        # hang-up) comes as an object of its own kind.
                        yield ("event" if "event" in frame else "frame"), frame

    def finish_monitor(self):
        """Ends qemu, then lets the monitor see the end of its line and
        returns the frames it had still to write."""
        self.stop_qemu()
        if self.line:
            self.line.close()
            self.line = None
        try:
            rest, _ = self.peer.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.peer.send_signal(signal.SIGTERM)
            rest, _ = self.peer.communicate(timeout=10)
        said = [json.loads(x) for x in rest.decode().splitlines() if x.strip()]
        return [o for o in said if "event" not in o]

    def stop_qemu(self):
        if self.qemu and self.qemu.poll() is None:
            self.qemu.kill()
        if self.qemu:
            self.qemu.wait()

    def qemu_said(self):
        if not self.qemu_err or self.qemu_err.closed:
            return ""
        self.qemu_err.seek(0)
        return self.qemu_err.read().decode(errors="replace")

    def keep_log(self, why):
        """The failure's log, outside the work folder that is about to go."""
        fd, self.log = tempfile.mkstemp(prefix="sa110-board-failure-", suffix=".log",
                                        dir=os.environ.get("SA110_LOG_DIR"))
        with os.fdopen(fd, "w") as f:
            f.write(f"why: {why}\n")
            f.write(f"qemu command: {shlex.join(self.argv)}\n")
            with open("/proc/loadavg") as load:
                f.write(f"host load (1, 5, 15 min, runnable/all, last pid): {load.read()}")
            f.write(f"real seconds since the start: {time.monotonic() - self.started:.1f}\n")
            f.write("--- qemu's standard error\n" + self.qemu_said())
            f.write(f"--- the console, {len(self.console)} lines\n")
            f.write("".join(line + "\n" for line in self.console))
        return self.log

    def __exit__(self, exc_type, exc, tb):
        try:
            self.stop_qemu()
            if self.line:
                self.line.close()
            if self.peer and self.peer.poll() is None:
                self.peer.terminate()
                try:
                    self.peer.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self.peer.kill()
                    self.peer.wait()
            # A stop a person asks for (Ctrl-C, SIGTERM) is an end, not a failure.
            stopped = isinstance(exc, (KeyboardInterrupt, SystemExit))
            if exc is not None and self.argv and not stopped:
                path = self.keep_log(f"{exc_type.__name__}: {exc}")
                if isinstance(exc, BoardImageError):
                    exc.args = (f"board image: {exc}; log in {path}",)
                else:
                    print(f"board image: {exc_type.__name__}; log in {path}", file=sys.stderr)
        finally:
            if self.qemu_err:
                self.qemu_err.close()
            if self.work:
                shutil.rmtree(self.work, ignore_errors=True)
            if threading.current_thread() is threading.main_thread():
                signal.signal(signal.SIGTERM, self.old_sigterm)
        return False


def run(unit, init, monitor, zimage, icount=False, frames=0, nodevice=False, live=False,
        send=None, timeout=600, scenario=None, portless=False, cpu=False, xoff=None,
        burst=None, **emulator):
    """One boot watched to its end: the observations.  scenario: the init's
    (its sa110.scenario); send: the monitor's answers, one byte after each
    frame (default an ACK each); xoff: (frames, release): XOFF from the ground
    once exactly that many whole frames have left the UART, XON once the
    init has seen that release; burst: (frames, bytes): those bytes from the
    ground at once, once that many frames are decoded."""
    send = ACK * facts.CYCLES if send is None else send
    cmdline = ["sa110.grace=2"]
    if frames:
        cmdline.append(f"sa110.frames={frames}")
    if nodevice:
        cmdline.append("sa110.nodevice")
    if scenario:
        cmdline.append(f"sa110.scenario={scenario}")
    if portless:
        cmdline.append("sa110.portless")
    if cpu:
        # What the unit costs, with nothing of the init's looking in it.
        cmdline += ["sa110.nosample", "sa110.cpu"]
    o = Observations(live)
    frames_seen, events_seen, acted = [], [], []
    with Emulator(unit, init, monitor, zimage, icount=icount, cmdline=cmdline, send=send,
                  **emulator) as board:
        for source, item in board.lines(timeout):
            if source == "console":
                o.take(item)
                if o.done:
                    break
            elif source == "event":
                events_seen.append(item)
            else:
                frames_seen.append(item)
                if live:
                    show_frame(item)
            if xoff:
                flow_control(board, o, frames_seen, xoff, acted)
            if burst and not acted and len(frames_seen) >= burst[0]:
                board.line_write(burst[1])
                acted.append({"sent": f"{len(burst[1])} bytes", "frames_decoded": len(frames_seen),
                              "state_held": len(frames_seen) == burst[0]})
        took = time.monotonic() - board.started
        # With qemu gone the line's socket ends: the monitor sees the end of
        # its stream and stops by itself.
        frames_seen += board.finish_monitor()
        if not o.done:
            # Judged by the caller, with the whole console kept to read.
            board.keep_log("the init did not report to its end")
        qemu_said = board.qemu_said().splitlines()[-10:]
        ground = Ground(frames=frames_seen, events=events_seen, acted=acted, answers=len(send),
                        monitor_exit=board.peer.returncode, icount=icount, real_s=took)
        result = observed(o, ground, kernel_tail=o.kernel_lines[-20:] + qemu_said,
                          log=board.log)
        result["console"] = list(board.console)
    return result


@dataclasses.dataclass
class Ground:
    """The ground's side of one boot: the monitor's frames and the events it
    said, what the harness did on the line, the answers the monitor was
    given, how it ended, and the run's own figures."""
    frames: list
    events: list
    acted: list
    answers: int
    monitor_exit: int = None
    icount: bool = False
    real_s: float = 0.0


def observed(o, ground, kernel_tail=(), log=None):
    """The observations a boot's checks judge: the init's reports, taken from
    the console, with the ground's side."""
    return {
        "icount": ground.icount, "real_s": ground.real_s, "done": o.done, "boot": o.boot,
        "opened_at": o.opened_at, "releases": o.releases, "tx": o.tx,
        "stdout": o.out.decode(errors="replace"), "stderr": o.err.decode(errors="replace"),
        "exit": o.exit, "settings": o.settings, "queued": o.queued, "sets": o.sets,
        "processes": o.processes, "frames": ground.frames, "answers": ground.answers,
        "rx": o.rx, "acts": o.acts, "acted": ground.acted, "error_lines": o.error_lines,
        "errors_unlike_first": o.errors_unlike_first,
        "monitor_exit": ground.monitor_exit, "monitor_events": ground.events,
        "reports": o.reports[-5:], "all_reports": o.reports,
        "starts": o.starts, "exits": o.exits,
        "cpu": o.cpu, "kernel_tail": list(kernel_tail), "log": log,
    }


GROUND = "ground: "  # a recording's last line: the ground's side, as JSON


def record(path, o):
    """A boot's recording: the init's reports as the console gave them (the
    kernel's own lines left out), then the ground's side in one line."""
    frames = [{k: f[k] for k in ("heart_rate", "temperature", "battery", "respiration_rate",
                                 "picture")} for f in o["frames"]]
    ground = Ground(frames=frames, events=[], acted=o["acted"], answers=o["answers"],
                    monitor_exit=o["monitor_exit"], icount=o["icount"])
    with open(path, "w") as f:
        f.writelines(line + "\n" for line in o["console"] if line.startswith(REPORT))
        f.write(GROUND + json.dumps(dataclasses.asdict(ground)) + "\n")


def replay(text):
    """The observations of a recorded boot, as its checks judge them."""
    o, ground = Observations(), None
    for line in text.splitlines():
        if line.startswith(GROUND):
            ground = Ground(**json.loads(line[len(GROUND):]))
        else:
            o.take(line)
    return observed(o, ground)


def flow_control(board, o, frames_seen, xoff, acted):
    """XOFF once exactly `frames` whole frames have left the UART and been
    decoded, and nothing of the next; XON once the init has seen `release`.
    Each is noted with the state it found."""
    frames, release = xoff
    left = o.tx[-1][0] if o.tx else 0
    if not acted and len(frames_seen) == frames and left >= frames * facts.FRAME_SIZE:
        board.line_write(XOFF)
        acted.append({"sent": "XOFF", "frames_decoded": len(frames_seen), "tx": left,
                      "state_held": left == frames * facts.FRAME_SIZE})
    elif len(acted) == 1 and len(o.releases) >= release:
        board.line_write(XON)
        acted.append({"sent": "XON", "releases_seen": len(o.releases), "tx": left,
                      "state_held": left == frames * facts.FRAME_SIZE})


def show_frame(f):
    p = f["picture"]
    print(f"  frame {f['frame']:2d}  heart rate {f['heart_rate']}  temperature "
          f"{f['temperature']}  battery {f['battery']}  respiration "
          f"{f['respiration_rate']}  picture {p['size']} bytes, "
          f"{'all zero' if p['all_zero'] else 'not all zero'}, crc32 "
          f"{p['crc32']}", file=sys.stderr, flush=True)


def main():
    parser = argparse.ArgumentParser(
        description="Boots the board image once and prints its observations as JSON.")
    parser.add_argument("--unit", required=True, help="the board binary")
    parser.add_argument("--init", required=True, help="the image's init")
    parser.add_argument("--monitor", required=True, help="status_monitor, on the host")
    parser.add_argument("--kernel", help="a zImage (default: the test kernel, built if need be)")
    parser.add_argument("--icount", action="store_true",
                        help="qemu's instruction-counted clock, which skips idle time")
    parser.add_argument("--frames", type=int, default=0,
                        help="end once this many frames have left the UART")
    parser.add_argument("--nodevice", action="store_true", help="boot without /dev/ttyS1")
    parser.add_argument("--no-high-res", action="store_true",
                        help="the HZ 100 kernel without high-resolution timers")
    parser.add_argument("--live", action="store_true", help="show the monitor's lines as they come")
    args = parser.parse_args()
    zimage = args.kernel or kernel(args.no_high_res)
    try:
        o = run(args.unit, args.init, args.monitor, zimage, icount=args.icount, frames=args.frames,
                nodevice=args.nodevice, live=args.live)
    except BoardImageError as e:
        raise SystemExit(str(e)) from None
    json.dump(o, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
