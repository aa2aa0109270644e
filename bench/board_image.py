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
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)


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
    count = o["tx"][-1][0] // 1028 if o["tx"] else 0
    return [next(t for n, t in o["tx"] if n >= k * 1028) for k in range(1, count + 1)]


def exact(frame):
    """A decoded frame as the unit sends it."""
    return ((frame["heart_rate"], frame["temperature"], frame["battery"],
             frame["respiration_rate"]) == (72, 70, 12, 16) and
            frame["picture"] == {"size": 1024, "all_zero": True, "crc32": "efb5af2e"})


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

    def take(self, line):
        if not line.startswith("sa110-init: "):
            self.kernel_lines.append(line)
            return
        line = line[len("sa110-init: "):]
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
        elif event == "done":
            self.done = True


def run(unit, init, monitor, zimage, icount=False, frames=0, nodevice=False, live=False,
        answers=40, timeout=600, stdout_unread=False, portless=False):
    work = tempfile.mkdtemp(prefix="sa110-board-")
    image = os.path.join(work, "initramfs.cpio")
    initramfs(init, unit, image)
    line_socket = os.path.join(work, "line")
    cmdline = ["console=ttySA0", "quiet", "sa110.grace=2"]
    if frames:
        cmdline.append(f"sa110.frames={frames}")
    if nodevice:
        cmdline.append("sa110.nodevice")
    if stdout_unread:
        cmdline.append("sa110.stdout=unread")
    if portless:
        cmdline.append("sa110.portless")
    argv = ["qemu-system-arm", "-M", "collie", "-kernel", zimage, "-initrd", image,
            "-append", " ".join(cmdline), "-display", "none", "-monitor", "none",
            "-chardev", f"socket,id=line,path={line_socket},server=on,wait=on",
            "-serial", "chardev:line", "-serial", "null", "-serial", "stdio"]
    if icount:
        argv += ["-icount", "shift=0,sleep=off"]
    o = Observations(live)
    started = time.monotonic()
    # qemu's own messages go to a file: a pipe nobody reads could stall it.
    qemu_err = open(os.path.join(work, "qemu.err"), "w+b")
    qemu = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=qemu_err,
                            stdin=subprocess.DEVNULL)
    # qemu waits, the guest not yet started, until the line's far end is there.
    line = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    while True:
        try:
            line.connect(line_socket)
            break
        except OSError:
            if qemu.poll() is not None or time.monotonic() - started > 30:
                qemu_err.seek(0)
                raise SystemExit(f"board image: qemu did not start: {qemu_err.read().decode()}")
            time.sleep(0.01)
    peer = subprocess.Popen([monitor, "--json", "--fd", str(line.fileno()),
                             "--send", "\\x06" * answers],
                            stdout=subprocess.PIPE, pass_fds=(line.fileno(),))
    line.close()
    frames_seen, pending = [], {qemu.stdout.fileno(): b"", peer.stdout.fileno(): b""}
    streams = [qemu.stdout.fileno(), peer.stdout.fileno()]
    while streams and not o.done and time.monotonic() - started < timeout:
        ready, _, _ = select.select(streams, [], [], 0.5)
        for r in ready:
            data = os.read(r, 65536)
            if not data:
                streams.remove(r)
                continue
            pending[r] += data
            *lines, pending[r] = pending[r].split(b"\n")
            for raw in lines:
                text = raw.decode(errors="replace").rstrip("\r")
                if r == qemu.stdout.fileno():
                    o.take(text)
                else:
                    f = json.loads(text)
                    frames_seen.append(f)
                    if live:
                        p = f["picture"]
                        print(f"  frame {f['frame']:2d}  heart rate {f['heart_rate']}  temperature "
                              f"{f['temperature']}  battery {f['battery']}  respiration "
                              f"{f['respiration_rate']}  picture {p['size']} bytes, "
                              f"{'all zero' if p['all_zero'] else 'not all zero'}, crc32 "
                              f"{p['crc32']}", file=sys.stderr, flush=True)
    took = time.monotonic() - started
    qemu.kill()
    qemu.wait()
    qemu_err.seek(0)
    qemu_said = qemu_err.read().decode(errors="replace").splitlines()[-10:]
    qemu_err.close()
    shutil.rmtree(work, ignore_errors=True)
    # With qemu gone the line's socket ends: the monitor sees the end of its
    # stream and stops by itself.
    try:
        rest, _ = peer.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        peer.send_signal(signal.SIGTERM)
        rest, _ = peer.communicate(timeout=10)
    frames_seen += [json.loads(x) for x in rest.decode().splitlines() if x.strip()]
    return {
        "icount": icount, "real_s": took, "done": o.done, "boot": o.boot,
        "opened_at": o.opened_at, "releases": o.releases, "tx": o.tx,
        "stdout": o.out.decode(errors="replace"), "stderr": o.err.decode(errors="replace"),
        "exit": o.exit, "settings": o.settings, "queued": o.queued, "sets": o.sets,
        "processes": o.processes, "frames": frames_seen, "answers": answers,
        "monitor_exit": peer.returncode, "reports": o.reports[-5:], "all_reports": o.reports,
        "kernel_tail": o.kernel_lines[-20:] + qemu_said,
    }


def main():
    args = sys.argv[1:]
    opts = {"--unit": None, "--init": None, "--monitor": None, "--kernel": None, "--frames": "0"}
    flags = set()
    while args:
        a = args.pop(0)
        if a in ("--icount", "--nodevice", "--live", "--no-high-res"):
            flags.add(a)
        elif a in opts and args:
            opts[a] = args.pop(0)
        else:
            raise SystemExit(__doc__)
    if not all(opts[k] for k in ("--unit", "--init", "--monitor")):
        raise SystemExit(__doc__)
    zimage = opts["--kernel"] or kernel("--no-high-res" in flags)
    o = run(opts["--unit"], opts["--init"], opts["--monitor"], zimage, icount="--icount" in flags,
            frames=int(opts["--frames"]), nodevice="--nodevice" in flags, live="--live" in flags)
    json.dump(o, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
