#!/usr/bin/env python3
"""The status monitor's command line, as a user meets it: tables of cases.

    monitor_cli.py [EMULATOR...] STATUS_MONITOR
"""
import fcntl
import json
import os
import resource
import select
import signal
import subprocess
import sys
import tempfile
import termios
import time

FRAME = bytes(1024) + bytes([72, 70, 12, 16])
OTHER = bytes(1023) + bytes([1, 1, 2, 3, 4])


def run(monitor, args, stdin=b"", **kw):
    return subprocess.run(monitor + args, input=stdin, capture_output=True, timeout=30, **kw)


def file_of(data):
    f = tempfile.NamedTemporaryFile(delete=False)
    f.write(data)
    f.close()
    return f.name


def finish(proc, timeout=10):
    """The monitor's output once it has ended; one that has not ended in time
    is killed, and its status is then None."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        proc.returncode = None
    return out or b"", err or b""


def reports(err):
    """What the monitor said on standard error, its summary at the end left out."""
    lines = err.decode().splitlines()
    at = next((i for i, t in enumerate(lines) if t.startswith("--- status_monitor:")), len(lines))
    return lines[:at]


def verdict(failures, legend, ok, seen):
    print(f"  {'ok ' if ok else 'BAD'} {legend}: {seen}")
    if not ok:
        failures.append(legend)


# legend, arguments (FILE is replaced by a file of `data`), data on stdin or in the file,
# expected exit status, expected stdout lines, text expected on stderr
CASES = [
    ("two frames from a file", ["FILE"], FRAME + OTHER, 0, 2, ""),
    ("standard input by default", [], FRAME, 0, 1, ""),
    ("- is standard input", ["-"], FRAME + FRAME, 0, 2, ""),
    ("-- ends the options", ["--", "-"], FRAME, 0, 1, ""),
    ("--count stops early", ["--count", "1", "FILE"], FRAME * 3, 0, 1, ""),
    ("an empty stream: no frame, no error", [], b"", 0, 0, ""),
    ("a stream ending inside a frame keeps what came before", ["FILE"], FRAME + FRAME[:100], 1, 1,
     "incomplete frame: 100 of 1028 bytes"),
    ("a stream of less than a frame", [], FRAME[:1027], 1, 0, "incomplete frame: 1027 of 1028 bytes"),
    ("a file says it cannot place its leftovers", ["FILE"], b"\x07" + FRAME, 1, 1,
     "cannot tell leftover bytes at its start"),
    ("an unknown option", ["--bogus"], b"", 2, 0, "unknown option"),
    ("a missing device", ["/dev/no-such-line"], b"", 2, 0, "cannot open /dev/no-such-line"),
    ("two inputs", ["FILE", "FILE"], FRAME, 2, 0, "one input only"),
    ("a read error", ["/"], b"", 1, 0, "read error: Is a directory"),
    # Numbers over their full range: no sign, no blank, no overflow, no empty value.
    ("--count without a value", ["--count"], b"", 2, 0, "needs a value"),
    ("--count zero", ["--count", "0"], b"", 2, 0, "above 0"),
    ("--count negative", ["--count", "-1"], b"", 2, 0, "above 0"),
    ("--count with a plus sign", ["--count", "+1"], b"", 2, 0, "above 0"),
    ("--count too large", ["--count", "99999999999999999999"], b"", 2, 0, "above 0"),
    ("--count empty", ["--count", ""], b"", 2, 0, "above 0"),
    ("--count with a blank", ["--count", " 1"], b"", 2, 0, "above 0"),
    ("--fd empty", ["--fd", ""], b"", 2, 0, "open descriptor"),
    ("--fd not open", ["--fd", "77"], b"", 2, 0, "open descriptor"),
    ("--fd negative", ["--fd", "-1"], b"", 2, 0, "open descriptor"),
    ("--gap zero", ["--gap", "0"], b"", 2, 0, "--gap"),
    ("--gap not a number", ["--gap", "1e3"], b"", 2, 0, "--gap"),
    ("--gap negative", ["--gap", "-1"], b"", 2, 0, "--gap"),
    ("--baud not a standard rate", ["--baud", "1000", "-"], b"", 2, 0, "standard rate"),
    ("--baud on a file", ["-b", "9600", "FILE"], FRAME, 2, 0, "terminal only"),
    ("--send with nothing to write to", ["--send", "A"], FRAME, 2, 0, "needs a device"),
    ("--send to a file", ["--send", "A", "FILE"], FRAME, 2, 0, "needs a device"),
    ("--send with a bad escape", ["--send", "\\q", "-"], FRAME, 2, 0, "bad escape"),
    ("--send with a short hex escape", ["--send", "\\x1", "-"], FRAME, 2, 0, "bad escape"),
    ("--send with a signed hex escape", ["--send", "\\x-1", "-"], FRAME, 2, 0, "bad escape"),
    ("--send with a blank in a hex escape", ["--send", "\\x 1", "-"], FRAME, 2, 0, "bad escape"),
    # Each documented bound, accepted at its edge and refused just past it.
    ("--count at its largest", ["--count", str(2**64 - 1), "FILE"], FRAME, 0, 1, ""),
    ("--count one past its largest", ["--count", str(2**64), "FILE"], FRAME, 2, 0, "above 0"),
    ("--count 1, the smallest", ["--count", "1", "FILE"], FRAME * 2, 0, 1, ""),
    ("--gap 3600, the longest", ["--gap", "3600", "FILE"], FRAME, 0, 1, ""),
    ("--gap past 3600", ["--gap", "3600.001", "FILE"], FRAME, 2, 0, "--gap"),
    ("--gap a millisecond", ["--gap", "0.001", "FILE"], FRAME, 0, 1, ""),
    ("--gap a point alone", ["--gap", ".", "FILE"], FRAME, 2, 0, "--gap"),
    ("--send 257 bytes", ["--send", "A" * 257, "-"], FRAME, 2, 0, "more than 256"),
    ("--send \\xff, the highest escape", ["--send", "\\xff", "-"], FRAME, 2, 0, "needs a device"),
    ("--baud below 1200", ["--baud", "600", "-"], b"", 2, 0, "standard rate"),
    ("--baud above 921600", ["--baud", "1000000", "-"], b"", 2, 0, "standard rate"),
    # Each refusal names what is at fault: the option as written, or its value.
    ("an unknown option in a cluster", ["-xh"], b"", 2, 0, "unknown option: -x\n"),
    ("an unknown long option", ["--jsn"], b"", 2, 0, "unknown option: --jsn\n"),
    ("-b without a value", ["-b"], b"", 2, 0, "needs a value: -b\n"),
    ("--count 2^64+1", ["--count", str(2**64 + 1)], b"", 2, 0, f": {2**64 + 1}\n"),
    ("--count 10^30", ["--count", "1" + "0" * 30], b"", 2, 0, ": 1" + "0" * 30 + "\n"),
    ("--count with a minus sign", ["--count", "-5"], b"", 2, 0, ": -5\n"),
    ("--count with a plus sign, named", ["--count", "+5"], b"", 2, 0, ": +5\n"),
    ("--count with a blank, named", ["--count", " 5"], b"", 2, 0, ":  5\n"),
    ("--fd 2^64", ["--fd", str(2**64)], b"", 2, 0, f": {2**64}\n"),
    ("--fd with a plus sign", ["--fd", "+0"], b"", 2, 0, ": +0\n"),
    ("--baud 10^30", ["--baud", "1" + "0" * 30, "-"], b"", 2, 0, ": 1" + "0" * 30 + "\n"),
    ("--baud with a plus sign", ["--baud", "+9600", "-"], b"", 2, 0, ": +9600\n"),
    ("--gap with a blank", ["--gap", " 1"], b"", 2, 0, ":  1\n"),
    ("--period zero", ["--period", "0"], b"", 2, 0, "--period needs seconds above 0"),
    ("--period past a day", ["--period", "86400.5"], b"", 2, 0, ": 86400.5\n"),
    ("--period a day, the longest", ["--period", "86400", "FILE"], FRAME, 0, 1, ""),
    ("--period without a value", ["--period"], b"", 2, 0, "needs a value: --period\n"),
    ("--reconnect on standard input", ["--reconnect"], FRAME, 2, 0, "needs a device path"),
    ("--reconnect with --fd", ["--reconnect", "--fd", "0"], FRAME, 2, 0, "needs a device path"),
    ("--reconnect on a file", ["--reconnect", "FILE"], FRAME, 2, 0, "for a device only"),
    ("--version", ["--version"], b"", 0, 1, ""),
]


def check_cases(monitor):
    failures = []
    for legend, args, data, status, lines, err in CASES:
        path = file_of(data)
        argv = [path if a == "FILE" else a for a in args]
        before = open(path, "rb").read()
        r = run(monitor, argv, stdin=b"" if "FILE" in args else data)
        unchanged = open(path, "rb").read() == before
        os.unlink(path)
        out = r.stdout.decode().splitlines()
        ok = r.returncode == status and len(out) == lines and err in r.stderr.decode() and unchanged
        verdict(failures, legend, ok, f"status {r.returncode}, {len(out)} lines, "
                f"stderr {r.stderr.decode().splitlines()[:1]}")
    return failures


def check_output(monitor):
    failures = []
    r = run(monitor, ["--json"], FRAME + OTHER)
    objs = [json.loads(line) for line in r.stdout.decode().splitlines()]
    want = [(1, 72, 70, 12, 16, True, "efb5af2e"), (2, 1, 2, 3, 4, False, None)]
    for o, (n, hr, t, b, rr, zero, crc) in zip(objs, want):
        seen = (o["frame"], o["heart_rate"], o["temperature"], o["battery"], o["respiration_rate"],
                o["picture"]["all_zero"], o["picture"]["crc32"] if crc else None)
        if seen != (n, hr, t, b, rr, zero, crc) or o["picture"]["size"] != 1024:
            failures.append(f"json frame {n}: {o}")
    line = run(monitor, [], FRAME).stdout.decode()
    for piece in ("frame 1", "heart rate 72", "temperature 70", "battery 12", "respiration 16",
                  "1024 bytes", "all zero", "crc32 efb5af2e"):
        if piece not in line:
            failures.append(f"line lacks {piece!r}: {line!r}")
    verdict(failures, "frame lines and JSON objects", not failures, repr(line.strip()))
    return failures


def check_output_errors(monitor):
    """Any failed write to standard output ends the run, status 1 and a message,
    even with input that never ends."""
    failures = []
    endless = ["sh", "-c", 'exec "$@" < /dev/zero', "sh"] + monitor
    cases = [
        ("standard output /dev/full, endless input", endless, {"stdout": open("/dev/full", "wb")}),
        ("standard output closed, endless input", endless, {"stdout": subprocess.DEVNULL,
                                                            "preexec_fn": lambda: os.close(1)}),
    ]
    for legend, argv, kw in cases:
        r = subprocess.run(argv, stderr=subprocess.PIPE, timeout=30, **kw)
        verdict(failures, legend, r.returncode == 1 and b"cannot write standard output" in r.stderr,
                f"status {r.returncode}, {r.stderr.decode().strip()[:80]!r}")
    # A reader that goes away: an orderly end, not a death by SIGPIPE.
    p = subprocess.Popen(endless, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdout.read(200)
    p.stdout.close()
    err = p.stderr.read()
    p.wait(timeout=30)
    verdict(failures, "a reader that goes away", p.returncode == 1 and b"closed" in err,
            f"status {p.returncode}, {err.decode().strip()!r}")
    return failures


class Line:
    """A pseudo-terminal: the far end (master) plays the unit, the monitor reads
    the slave by path or by descriptor."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.before = termios.tcgetattr(self.slave)

    def start(self, monitor, args, by_fd=False, stdout=subprocess.PIPE):
        target = ["--fd", str(self.slave)] if by_fd else [os.ttyname(self.slave)]
        # SIGQUIT would leave a core file behind.
        self.proc = subprocess.Popen(monitor + args + target, stdout=stdout,
                                     stderr=subprocess.PIPE, pass_fds=(self.slave,),
                                     preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE,
                                                                           (0, 0)))
        # Until the monitor has made the line raw, bytes would be translated.
        end = time.monotonic() + 10
        while termios.tcgetattr(self.slave)[3] & termios.ICANON and time.monotonic() < end:
            time.sleep(0.001)

    def sent_back(self, n, timeout=5):
        got, end = b"", time.monotonic() + timeout
        while len(got) < n and time.monotonic() < end:
            if select.select([self.master], [], [], 0.05)[0]:
                got += os.read(self.master, 4096)
        return got

    def restored(self):
        return termios.tcgetattr(self.slave) == self.before

    def settings_seen(self):
        return "settings " + ("restored" if self.restored() else "left changed")

    def close(self):
        os.close(self.master)
        os.close(self.slave)


def check_devices(monitor):
    """On a terminal, by path and by --fd: raw while reading (nothing echoed),
    one command byte after each frame, the settings given back at the end."""
    failures = []
    for by_fd in (False, True):
        legend = f"a serial device by {'--fd' if by_fd else 'path'}"
        line = Line()
        line.start(monitor, ["--count", "3", "--send", "A\\x03"], by_fd)
        os.write(line.master, FRAME + OTHER + FRAME)
        out, err = line.proc.communicate(timeout=10)
        sent = line.sent_back(2, timeout=1)
        extra = line.sent_back(1, timeout=0.2)
        ok = (line.proc.returncode == 0 and len(out.splitlines()) == 3 and sent == b"A\x03"
              and not extra and line.restored())
        verdict(failures, legend, ok, f"status {line.proc.returncode}, {len(out.splitlines())} "
                f"frames, sent {sent + extra!r}, {line.settings_seen()} {err.decode().strip()!r}")
        line.close()
    # Both speeds read back from the terminal while it is read, at the table's
    # edges and in its middle.
    # qemu-user's termios translation has no B921600 (it hands the host B0),
    # so under the emulator the top rate is not the monitor's to show.
    emulated = len(monitor) > 1
    for rate in (1200, 19200) + (() if emulated else (921600,)):
        code = getattr(termios, f"B{rate}")
        line = Line()
        line.start(monitor, ["--count", "1", "-b", str(rate)])
        speeds = termios.tcgetattr(line.slave)[4:6]
        os.write(line.master, FRAME)
        line.proc.communicate(timeout=10)
        verdict(failures, f"--baud {rate} sets both speeds while the line is read",
                speeds == [code, code] and line.restored(), f"speed codes {speeds}, want {code}")
        line.close()
    # --send at its longest: 256 bytes, one after each frame.
    line = Line()
    line.start(monitor, ["--count", "256", "--send", "\\x55" * 256])
    os.write(line.master, FRAME * 256)
    line.proc.communicate(timeout=20)
    sent = line.sent_back(256)
    verdict(failures, "--send 256 bytes, the most", line.proc.returncode == 0 and sent == b"U" * 256,
            f"status {line.proc.returncode}, {len(sent)} bytes sent")
    line.close()
    return failures


SIGNALS = ["SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGPIPE", "SIGUSR1", "SIGUSR2", "SIGALRM"]


def check_signals(monitor):
    """Each signal ends the monitor with the device's settings given back, and
    the status tells which signal it was."""
    failures = []
    for name in SIGNALS:
        sig = getattr(signal, name)
        line = Line()
        line.start(monitor, [])  # raw by now, so the handlers are in place
        os.write(line.master, FRAME[:100])
        time.sleep(0.05)
        line.proc.send_signal(sig)
        line.proc.communicate(timeout=10)
        ok = line.proc.returncode == -sig and line.restored()
        verdict(failures, f"{name}: settings given back", ok,
                f"status {line.proc.returncode}, {line.settings_seen()}")
        line.close()
    return failures


def check_ways_out(monitor):
    """Every way out on a terminal gives its settings back: an orderly end and
    standard output that fails (the signals and the realignment have their own
    checks; after a hang-up a pseudo-terminal's settings can no longer be read)."""
    failures = []
    # legend, arguments, standard output, expected status, stderr text
    cases = [
        ("--count reached", ["--count", "1"], subprocess.PIPE, 0, ""),
        ("standard output full", [], "/dev/full", 1, "cannot write standard output"),
        ("standard output's reader gone", [], "closed pipe", 1,
         "cannot write standard output: closed"),
    ]
    for legend, args, out, status, text in cases:
        line = Line()
        if out == "/dev/full":
            out = open("/dev/full", "wb")
        elif out == "closed pipe":
            r, w = os.pipe()
            os.close(r)
            out = os.fdopen(w, "wb")
        line.start(monitor, args, stdout=out)
        os.write(line.master, FRAME)
        _, err = finish(line.proc)
        if out is not subprocess.PIPE:
            out.close()
        ok = line.proc.returncode == status and text in err.decode() and line.restored()
        verdict(failures, f"{legend}: settings given back", ok,
                f"status {line.proc.returncode}, {line.settings_seen()}, {err.decode().strip()!r}")
        line.close()
    return failures


def check_live(monitor):
    """On a live line each frame's line reaches a pipe as soon as the frame is
    whole, whatever standard output is: text and JSON, by path and by --fd."""
    failures = []
    for args, by_fd in (([], False), (["--json"], False), ([], True), (["--json"], True)):
        legend = f"{'JSON' if args else 'text'} by {'--fd' if by_fd else 'path'}, to a pipe"
        line = Line()
        line.start(monitor, args + ["--count", "3"], by_fd)
        lags, pending = [], b""
        for n in range(3):
            # The frame comes in two pieces, as a UART delivers it: its line
            # is due from the last byte on.
            os.write(line.master, FRAME[:700])
            time.sleep(0.05)
            os.write(line.master, FRAME[700:])
            whole = time.monotonic()
            while b"\n" not in pending and time.monotonic() - whole < 5:
                if select.select([line.proc.stdout], [], [], 0.05)[0]:
                    pending += os.read(line.proc.stdout.fileno(), 4096)
            lags.append(time.monotonic() - whole if b"\n" in pending else None)
            pending = pending.split(b"\n", 1)[-1]
            time.sleep(0.3)
        finish(line.proc)
        ok = None not in lags and max(lags) < 1.0 and line.proc.returncode == 0
        verdict(failures, legend, ok, "lines after " + ", ".join(
            "never" if t is None else f"{t * 1000:.0f} ms" for t in lags))
        line.close()
    return failures


def check_realignment(monitor):
    """Realigning on the line's silence, on a pty with real pauses."""
    failures = []
    cases = [
        # legend, what comes first, then after a silence: two frames
        ("a stray byte before the unit starts", b"\x55", 1),
        ("starting in the middle of a frame", FRAME[-300:], 300),
    ]
    for legend, first, dropped in cases:
        line = Line()
        line.start(monitor, ["--gap", "0.2", "--count", "2", "--json"])
        os.write(line.master, first)
        time.sleep(0.6)
        os.write(line.master, OTHER)
        time.sleep(0.6)
        os.write(line.master, FRAME)
        out, err = line.proc.communicate(timeout=10)
        objects = [json.loads(x) for x in out.decode().splitlines()]
        readings = [(f["heart_rate"], f["respiration_rate"]) for f in objects if "event" not in f]
        events = [(e["event"], e["bytes"]) for e in objects if "event" in e]
        report = f"discarded {dropped} bytes: not a whole frame"
        ok = (readings == [(1, 4), (72, 16)] and report in err.decode() and line.restored()
              and events == [("discarded", dropped)])
        verdict(failures, legend, ok, f"readings {readings}, {err.decode().strip()!r}")
        line.close()
    return failures


def numbered_frame(n):
    """Frame n of a capture, its readings telling it apart from its neighbours."""
    return bytes((n + i) % 256 for i in range(1024)) + bytes([n % 256, n // 256 % 256, 12, 16])


def check_live_streams(monitor):
    """Every live stream, not only a terminal, shows each frame as it is
    decoded: a pipe on standard input and a FIFO by path, each into a pipe on
    standard output; a regular-file capture is still decoded whole."""
    failures = []
    fifo_dir = tempfile.mkdtemp()
    fifo = os.path.join(fifo_dir, "line")
    os.mkfifo(fifo)
    # legend, the monitor's input argument, how the test gets its writing end
    for legend, args, writer in (
            ("a pipe on standard input", [], "pipe"),
            ("a FIFO by path", [fifo], "fifo")):
        if writer == "pipe":
            r, w = os.pipe()
            proc = subprocess.Popen(monitor + args, stdin=r, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            os.close(r)
        else:
            proc = subprocess.Popen(monitor + args, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            w = os.open(fifo, os.O_WRONLY)  # waits for the monitor's open
        lags, pending = [], b""
        for _ in range(3):
            os.write(w, FRAME[:700])
            time.sleep(0.05)
            os.write(w, FRAME[700:])
            whole = time.monotonic()
            while b"\n" not in pending and time.monotonic() - whole < 5:
                if select.select([proc.stdout], [], [], 0.05)[0]:
                    pending += os.read(proc.stdout.fileno(), 4096)
            lags.append(time.monotonic() - whole if b"\n" in pending else None)
            pending = pending.split(b"\n", 1)[-1]
            time.sleep(0.3)
        os.close(w)
        _, err = finish(proc)
        ok = None not in lags and max(lags) < 1.0 and proc.returncode == 0 and not reports(err)
        verdict(failures, f"{legend}, to a pipe", ok, "lines after " + ", ".join(
            "never" if t is None else f"{t * 1000:.0f} ms" for t in lags) +
            f", status {proc.returncode}")
    os.unlink(fifo)
    os.rmdir(fifo_dir)
    # A capture of many frames, each of its own, read back exactly.
    count = 3000
    path = file_of(b"".join(numbered_frame(n) for n in range(count)))
    r = run(monitor, ["--json", path])
    os.unlink(path)
    objs = [json.loads(line) for line in r.stdout.decode().splitlines()]
    want = [(n + 1, n % 256, n // 256 % 256) for n in range(count)]
    seen = [(o["frame"], o["heart_rate"], o["temperature"]) for o in objs]
    verdict(failures, f"a regular-file capture of {count} frames, exact",
            r.returncode == 0 and seen == want and not reports(r.stderr),
            f"status {r.returncode}, {len(objs)} frames")
    return failures


def check_own_terminal(monitor):
    """The person's own terminal is never taken: standard input that is a
    terminal, with no device named, and the session's controlling terminal
    named as the device are refused, their settings byte for byte as they were."""
    failures = []

    def own(slave):
        def make_controlling():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        return make_controlling

    # legend, arguments (TTY: the terminal's path), standard input, a session of
    # its own with the terminal as its controlling terminal, text on stderr
    cases = [
        ("a terminal on standard input, no device named", [], True, False,
         "standard input is a terminal"),
        ("a terminal on standard input, - named", ["-"], True, False,
         "standard input is a terminal"),
        ("the session's own terminal by path", ["TTY"], False, True, "own terminal"),
        ("the session's own terminal by --fd", ["--fd", "FD"], False, True, "own terminal"),
    ]
    for legend, args, on_stdin, controlling, text in cases:
        master, slave = os.openpty()
        before = termios.tcgetattr(slave)
        argv = [os.ttyname(slave) if a == "TTY" else str(slave) if a == "FD" else a for a in args]
        proc = subprocess.Popen(monitor + argv, stdin=slave if on_stdin else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                pass_fds=(slave,), preexec_fn=own(slave) if controlling else None)
        out, err = finish(proc)
        ok = (proc.returncode == 2 and text in err.decode() and b"usage:" in err
              and termios.tcgetattr(slave) == before and not out)
        verdict(failures, legend, ok, f"status {proc.returncode}, "
                f"settings {'as they were' if termios.tcgetattr(slave) == before else 'changed'}, "
                f"{err.decode().splitlines()[:1]}")
        os.close(master)
        os.close(slave)
    return failures


def trace_of(monitor, args, act):
    """The monitor's opens, ioctls and fcntls on a pseudo-terminal by path,
    as strace shows them; `act(line)` plays the far end."""
    trace = tempfile.NamedTemporaryFile(delete=False)
    trace.close()
    line = Line()
    strace = ["strace", "-v", "-o", trace.name, "-e", "trace=openat,ioctl,fcntl"]
    line.start(strace + monitor, args)
    act(line)
    finish(line.proc)
    restored = line.restored()
    line.close()
    calls = open(trace.name).read().splitlines()
    os.unlink(trace.name)
    return calls, restored


def check_trace(monitor):
    """How the monitor takes and gives back a device, from the system calls:
    the open does not wait for carrier (O_NONBLOCK), CLOCAL is in the raw
    settings, O_NONBLOCK is cleared once they are written; an orderly end
    drains before it gives the settings back (TCSETSW), a stop does not."""
    failures = []

    def frame_then_end(line):
        os.write(line.master, FRAME)

    def stop_while_waiting(line):
        os.write(line.master, FRAME)
        line.sent_back(1)
        time.sleep(0.2)
        # The monitor itself, not strace: a signalled strace lets its tracee go.
        with open(f"/proc/{line.proc.pid}/task/{line.proc.pid}/children") as f:
            os.kill(int(f.read().split()[0]), signal.SIGTERM)

    # legend, arguments, the far end's part, the call that must give the settings back
    cases = [
        ("an orderly end (--count)", ["--count", "1", "--send", "A"], frame_then_end, "TCSETSW"),
        ("a stop signal", ["--send", "A"], stop_while_waiting, "TCSETS"),
    ]
    for legend, args, act, give_back in cases:
        calls, restored = trace_of(monitor, args, act)
        opened = [c for c in calls if c.startswith("openat(") and "/dev/pts/" in c]
        fd = opened[0].rsplit("= ", 1)[-1] if opened else "?"
        mine = [c for c in calls if c.startswith((f"ioctl({fd},", f"fcntl({fd},"))]
        sets = [i for i, c in enumerate(mine) if " TCSETS" in c]
        cleared = [i for i, c in enumerate(mine) if "F_SETFL" in c and "O_NONBLOCK" not in c]
        problems = []
        if not opened or "O_NONBLOCK" not in opened[0]:
            problems.append(f"open {opened[:1]}")
        if not sets or "CLOCAL" not in mine[sets[0]].split("c_cflag=", 1)[-1].split(",", 1)[0]:
            problems.append("no CLOCAL in the raw settings")
        if not sets or not cleared or cleared[0] < sets[0]:
            problems.append("O_NONBLOCK not cleared after the settings")
        last = mine[sets[-1]] if sets else ""
        if f" {give_back}," not in last.replace("or ", ""):
            problems.append(f"given back by {last.split(',')[1].strip() if last else 'nothing'}")
        if give_back == "TCSETS" and any("TCSETSW" in c for c in mine):
            problems.append("a drain after a stop")
        if not restored:
            problems.append("settings left changed")
        verdict(failures, f"the device's calls, {legend}", not problems,
                "; ".join(problems) or f"open, raw with CLOCAL, blocking, given back by {give_back}")
    return failures


def in_its_wait(monitor, pid):
    """Returns once the monitor sits in its wait (ppoll, x86-64's call 271)
    rather than between waits; under an emulator the call seen would be the
    emulator's, so there a pause stands in."""
    if len(monitor) > 1 or os.uname().machine != "x86_64":
        time.sleep(0.3)
        return
    end = time.monotonic() + 5
    while time.monotonic() < end:
        try:
            with open(f"/proc/{pid}/syscall") as f:
                if f.read().split()[0] == "271":
                    return
        except (OSError, IndexError):
            pass
        time.sleep(0.005)


def check_stop_moments(monitor):
    """A stop at any moment ends the monitor within a second with the settings
    given back: sent while it waits on a quiet line, and sent at many moments
    around a frame's arrival, between one wait and the next."""
    failures = []
    late = []
    # the delays after a frame's last byte at which the stop is sent
    # (None: once the monitor is seen in its wait)
    delays = [None] * 5 + [0, 0.00005, 0.0001, 0.0002, 0.0005, 0.001, 0.002, 0.005] * 3
    for n, delay in enumerate(delays):
        line = Line()
        line.start(monitor, ["--gap", "0.5"])
        if delay is None:
            in_its_wait(monitor, line.proc.pid)
        else:
            os.write(line.master, FRAME)
            time.sleep(delay)
        sig = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)[n % 3]
        sent = time.monotonic()
        line.proc.send_signal(sig)
        finish(line.proc, timeout=1.0)
        took = time.monotonic() - sent
        if line.proc.returncode != -sig or not line.restored():
            late.append(f"{'in the wait' if delay is None else f'{delay * 1000:g} ms after a frame'}: "
                        f"status {line.proc.returncode}, {line.settings_seen()}, {took:.2f} s")
        line.close()
    verdict(failures, f"{len(delays)} stops at many moments, each ended within 1 s",
            not late, "; ".join(late) or "all ended, settings given back")
    return failures


def check_quiet_gaps(monitor):
    """Frames separated by silences longer than --gap are a clean run: the
    realignment reports only what was really there."""
    failures = []
    line = Line()
    line.start(monitor, ["--gap", "0.2", "--count", "3"])
    for _ in range(3):
        os.write(line.master, FRAME[:500])
        time.sleep(0.02)
        os.write(line.master, FRAME[500:])
        time.sleep(0.5)
    out, err = finish(line.proc)
    ok = line.proc.returncode == 0 and not reports(err) and len(out.splitlines()) == 3
    verdict(failures, "frames apart by more than --gap: a clean run", ok,
            f"status {line.proc.returncode}, {len(out.splitlines())} frames, stderr {err!r}")
    line.close()
    # A hang-up ends the stream, said; the line is gone, so settings it
    # cannot take back are no failure.
    line = Line()
    line.start(monitor, [])
    os.write(line.master, FRAME)
    time.sleep(0.3)
    os.close(line.master)
    out, err = finish(line.proc)
    os.close(line.slave)
    said = reports(err)
    ok = (line.proc.returncode == 0 and len(said) == 1 and "hung up: /dev/pts/" in said[0]
          and len(out.splitlines()) == 1)
    verdict(failures, "a hang-up after a whole frame: a clean end", ok,
            f"status {line.proc.returncode}, {len(out.splitlines())} frames, stderr {err!r}")
    return failures


def main():
    monitor = sys.argv[1:]
    failures = (check_cases(monitor) + check_output(monitor) + check_output_errors(monitor) +
                check_devices(monitor) + check_signals(monitor) + check_ways_out(monitor) +
                check_live(monitor) + check_realignment(monitor) + check_live_streams(monitor) +
                check_own_terminal(monitor) + check_quiet_gaps(monitor) +
                check_stop_moments(monitor))
    # Under qemu-user the calls are the emulator's, and so is the wait.
    if len(monitor) == 1:
        failures += check_trace(monitor)
    print("FAIL: " + "; ".join(failures) if failures else "PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
