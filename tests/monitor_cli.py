"""The status monitor's command line, as a user meets it: tables of cases.

    STATUS_MONITOR='[EMULATOR...] status_monitor' python3 -m pytest monitor_cli.py
"""
import fcntl
import json
import os
import re
import resource
import select
import signal
import socket
import subprocess
import tempfile
import termios
import time
import urllib.request

import pytest

from conftest import Pty, emulated, numbered_frame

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
    ("--gap 3600, the longest", ["--gap", "3600", "--period", "3601", "FILE"], FRAME, 0, 1, ""),
    ("--gap as long as the period", ["--gap", "20"], b"", 2, 0,
     "--gap must be shorter than --period"),
    ("--gap longer than a short period", ["--period", "1", "--gap", "5"], b"", 2, 0,
     ": --gap 5 with --period 1\n"),
    ("--gap just under the period", ["--period", "1", "--gap", "0.999", "FILE"], FRAME, 0, 1, ""),
    ("--fd a descriptor open for writing only", ["--fd", "1"], b"", 2, 0,
     "--fd needs a descriptor open for reading: 1\n"),
    ("--gap past 3600", ["--gap", "3600.001", "--period", "4000", "FILE"], FRAME, 2, 0, "--gap"),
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
    ("--listen a port past 65535", ["--listen", "65536"], b"", 2, 0, ": 65536\n"),
    ("--listen a name, not an address", ["--listen", "ward3-pc:8020"], b"", 2, 0,
     "--listen needs [ADDRESS:]PORT, and the address must be"),
    ("--listen an address short of a byte", ["--listen", "127.0.1:8020"], b"", 2, 0,
     "--listen needs [ADDRESS:]PORT"),
    ("--listen no port", ["--listen", "127.0.0.1:"], b"", 2, 0, "--listen needs [ADDRESS:]PORT"),
    ("--listen an IPv6 address not in brackets", ["--listen", "::1:8020"], b"", 2, 0,
     "--listen needs [ADDRESS:]PORT"),
    ("--listen without a value", ["--listen"], b"", 2, 0, "needs a value: --listen\n"),
    ("--name empty", ["--name", ""], b"", 2, 0, "--name needs 1 to 64 printable characters"),
    ("--name of two lines", ["--name", "a\nb"], b"", 2, 0, "--name needs 1 to 64 printable"),
    ("--name of 65 characters", ["--name", "x" * 65], b"", 2, 0, "--name needs 1 to 64"),
    ("--name of 64 characters, the longest", ["--name", "x" * 64, "FILE"], FRAME, 0, 1, ""),
    ("--limit a reading there is not", ["--limit", "pulse=40:140"], b"", 2, 0,
     "--limit needs READING=LOW:HIGH"),
    ("--limit without its colon", ["--limit", "heart_rate=140"], b"", 2, 0, ": heart_rate=140\n"),
    ("--limit without a bound", ["--limit", "heart_rate=:"], b"", 2, 0, "--limit needs"),
    ("--limit low above high", ["--limit", "heart_rate=140:40"], b"", 2, 0, "--limit needs"),
    ("--limit twice on one reading", ["--limit", "battery=10:", "--limit", "battery=:20"], b"",
     2, 0, ": battery=:20\n"),
    ("--limit a priority there is not", ["--limit", "battery=10:,priority=urgent"], b"", 2, 0,
     "--limit needs"),
    ("--limit a delay below 0", ["--limit", "battery=10:,delay=-1"], b"", 2, 0, "--limit needs"),
    ("--limit a hysteresis below 0", ["--limit", "battery=10:,hysteresis=-1"], b"", 2, 0,
     "--limit needs"),
    ("--limit a setting there is not", ["--limit", "battery=10:,colour=red"], b"", 2, 0,
     "--limit knows the settings priority=, delay= and hysteresis= only"),
    ("--limit every setting", ["--limit", "heart_rate=0:140,priority=high,delay=0,hysteresis=0",
                               "FILE"], FRAME, 0, 1, ""),
    ("--escalate zero", ["--escalate", "0"], b"", 2, 0, "--escalate needs seconds above 0"),
    ("--version", ["--version"], b"", 0, 1, ""),
]



@pytest.mark.parametrize("args, data, status, lines, err", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_a_command_line(monitor, args, data, status, lines, err):
    path = file_of(data)
    try:
        argv = [path if a == "FILE" else a for a in args]
        before = open(path, "rb").read()
        r = run(monitor, argv, stdin=b"" if "FILE" in args else data)
        assert open(path, "rb").read() == before, "the file was changed"
    finally:
        os.unlink(path)
    out = r.stdout.decode().splitlines()
    assert (r.returncode, len(out)) == (status, lines), r.stderr.decode()
    assert err in r.stderr.decode()


def test_frame_lines_and_json_objects(monitor):
    r = run(monitor, ["--json"], FRAME + OTHER)
    objs = [json.loads(line) for line in r.stdout.decode().splitlines()]
    want = [(1, 72, 70, 12, 16, True, "efb5af2e"), (2, 1, 2, 3, 4, False, None)]
    assert len(objs) == 2
    for o, (n, hr, t, b, rr, zero, crc) in zip(objs, want):
        seen = (o["frame"], o["heart_rate"], o["temperature"], o["battery"], o["respiration_rate"],
                o["picture"]["all_zero"], o["picture"]["crc32"] if crc else None)
        assert seen == (n, hr, t, b, rr, zero, crc) and o["picture"]["size"] == 1024, o
    line = run(monitor, [], FRAME).stdout.decode()
    for piece in ("frame 1", "heart rate 72", "temperature 70", "battery 12", "respiration 16",
                  "1024 bytes", "all zero", "crc32 efb5af2e"):
        assert piece in line


def endless(monitor):
    return ["sh", "-c", 'exec "$@" < /dev/zero', "sh"] + monitor


# legend: how standard output fails
@pytest.mark.parametrize("kw", [
    lambda: {"stdout": open("/dev/full", "wb")},
    lambda: {"stdout": subprocess.DEVNULL, "preexec_fn": lambda: os.close(1)},
], ids=["standard output /dev/full, endless input", "standard output closed, endless input"])
def test_any_failed_write_to_standard_output_ends_the_run(monitor, kw):
    r = subprocess.run(endless(monitor), stderr=subprocess.PIPE, timeout=30, **kw())
    assert r.returncode == 1 and b"cannot write standard output" in r.stderr, r.stderr


def test_a_reader_that_goes_away_is_an_orderly_end_not_a_death_by_sigpipe(monitor):
    p = subprocess.Popen(endless(monitor), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdout.read(200)
    p.stdout.close()
    err = p.stderr.read()
    p.wait(timeout=30)
    assert p.returncode == 1 and b"closed" in err, err


class Line(Pty):
    """A pseudo-terminal whose far end (master) plays the unit, the monitor
    reading the slave by path or by descriptor."""

    def start(self, monitor, args, by_fd=False, stdout=subprocess.PIPE):
        target = ["--fd", str(self.slave)] if by_fd else [self.path]
        # SIGQUIT would leave a core file behind.
        self.proc = subprocess.Popen(monitor + args + target, stdout=stdout,
                                     stderr=subprocess.PIPE, pass_fds=(self.slave,),
                                     preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE,
                                                                           (0, 0)))
        # Until the monitor has made the line raw, bytes would be translated.
        self.taken()

    def sent_back(self, n, timeout=5):
        got, end = b"", time.monotonic() + timeout
        while len(got) < n and time.monotonic() < end:
            if select.select([self.master], [], [], 0.05)[0]:
                got += os.read(self.master, 4096)
        return got

    def settings_seen(self):
        return "settings " + ("restored" if self.restored() else "left changed")


@pytest.mark.parametrize("by_fd", [False, True], ids=["by path", "by --fd"])
def test_a_serial_device_raw_answered_and_given_back(monitor, ptys, by_fd):
    """On a terminal: raw while reading (nothing echoed), one command byte
    after each frame, the settings given back at the end."""
    line = ptys(Line)
    line.start(monitor, ["--count", "3", "--send", "A\\x03"], by_fd)
    os.write(line.master, FRAME + OTHER + FRAME)
    out, err = line.proc.communicate(timeout=10)
    sent = line.sent_back(2, timeout=1)
    extra = line.sent_back(1, timeout=0.2)
    assert line.proc.returncode == 0 and len(out.splitlines()) == 3, err
    assert sent + extra == b"A\x03"
    assert line.restored()


# qemu-user's termios translation has no B921600 (it hands the host B0), so
# under the emulator the top rate is not the monitor's to show.
@pytest.mark.parametrize("rate", [1200, 19200, 921600])
def test_baud_sets_both_speeds_while_the_line_is_read(monitor, ptys, rate):
    if rate == 921600 and emulated(monitor):
        pytest.skip("qemu-user has no B921600")
    code = getattr(termios, f"B{rate}")
    line = ptys(Line)
    line.start(monitor, ["--count", "1", "-b", str(rate)])
    speeds = termios.tcgetattr(line.slave)[4:6]
    os.write(line.master, FRAME)
    line.proc.communicate(timeout=10)
    assert speeds == [code, code]
    assert line.restored()


def test_send_256_bytes_the_most_one_after_each_frame(monitor, ptys):
    line = ptys(Line)
    line.start(monitor, ["--count", "256", "--send", "\\x55" * 256])
    os.write(line.master, FRAME * 256)
    line.proc.communicate(timeout=20)
    sent = line.sent_back(256)
    assert line.proc.returncode == 0 and sent == b"U" * 256


SIGNALS = ["SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGPIPE", "SIGUSR1", "SIGUSR2", "SIGALRM"]


@pytest.mark.parametrize("name", SIGNALS)
def test_each_stop_signal_gives_the_settings_back_and_is_the_status(monitor, ptys, name):
    sig = getattr(signal, name)
    line = ptys(Line)
    line.start(monitor, [])  # raw by now, so the handlers are in place
    os.write(line.master, FRAME[:100])
    time.sleep(0.05)
    line.proc.send_signal(sig)
    _, err = line.proc.communicate(timeout=10)
    assert line.proc.returncode == -sig
    assert line.restored()
    # The watch is summed up on this way out too.
    assert "--- status_monitor: " in err.decode(), err


# legend: arguments, standard output, expected status, stderr text
WAYS_OUT = {
    "--count reached": (["--count", "1"], "pipe", 0, ""),
    "standard output full": ([], "/dev/full", 1, "cannot write standard output"),
    "standard output's reader gone": ([], "closed pipe", 1, "cannot write standard output: closed"),
}


@pytest.mark.parametrize("args, out, status, text", WAYS_OUT.values(), ids=WAYS_OUT.keys())
def test_every_way_out_gives_the_settings_back(monitor, ptys, args, out, status, text):
    """(The signals and the realignment have their own tests; after a hang-up
    a pseudo-terminal's settings can no longer be read.)"""
    line = ptys(Line)
    if out == "/dev/full":
        out = open("/dev/full", "wb")
    elif out == "closed pipe":
        r, w = os.pipe()
        os.close(r)
        out = os.fdopen(w, "wb")
    else:
        out = subprocess.PIPE
    line.start(monitor, args, stdout=out)
    os.write(line.master, FRAME)
    _, err = finish(line.proc)
    if out is not subprocess.PIPE:
        out.close()
    assert line.proc.returncode == status and text in err.decode(), err
    assert line.restored()
    assert "--- status_monitor: " in err.decode(), err


def line_lags(write, stdout):
    """Three frames written in two pieces each, as a UART delivers them: how
    long after each frame's last byte its line reached the pipe (None: never)."""
    lags, pending = [], b""
    for _ in range(3):
        write(FRAME[:700])
        time.sleep(0.05)
        write(FRAME[700:])
        whole = time.monotonic()
        while b"\n" not in pending and time.monotonic() - whole < 5:
            if select.select([stdout], [], [], 0.05)[0]:
                pending += os.read(stdout.fileno(), 4096)
        lags.append(time.monotonic() - whole if b"\n" in pending else None)
        pending = pending.split(b"\n", 1)[-1]
        time.sleep(0.3)
    return lags


@pytest.mark.parametrize("args, by_fd", [([], False), (["--json"], False), ([], True),
                                         (["--json"], True)],
                         ids=["text by path", "JSON by path", "text by --fd", "JSON by --fd"])
def test_on_a_live_line_each_frame_reaches_a_pipe_as_it_is_whole(monitor, ptys, args, by_fd):
    line = ptys(Line)
    line.start(monitor, args + ["--count", "3"], by_fd)
    lags = line_lags(lambda data: os.write(line.master, data), line.proc.stdout)
    finish(line.proc)
    assert None not in lags and max(lags) < 1.0, lags
    assert line.proc.returncode == 0


# legend: what comes first, the bytes dropped; then after a silence two frames
@pytest.mark.parametrize("first, dropped", [(b"\x55", 1), (FRAME[-300:], 300)],
                         ids=["a stray byte before the unit starts",
                              "starting in the middle of a frame"])
def test_realigning_on_the_line_s_silence(monitor, ptys, first, dropped):
    line = ptys(Line)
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
    assert readings == [(1, 4), (72, 16)]
    assert f"discarded {dropped} bytes: not a whole frame" in err.decode()
    assert events == [("discarded", dropped)]
    assert line.restored()


@pytest.mark.parametrize("writer", ["pipe", "fifo"],
                         ids=["a pipe on standard input", "a FIFO by path"])
def test_every_live_stream_shows_each_frame_as_it_is_decoded(monitor, tmp_path, writer):
    if writer == "pipe":
        r, w = os.pipe()
        proc = subprocess.Popen(monitor, stdin=r, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(r)
    else:
        fifo = str(tmp_path / "line")
        os.mkfifo(fifo)
        proc = subprocess.Popen(monitor + [fifo], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        w = os.open(fifo, os.O_WRONLY)  # waits for the monitor's open
    lags = line_lags(lambda data: os.write(w, data), proc.stdout)
    os.close(w)
    _, err = finish(proc)
    assert None not in lags and max(lags) < 1.0, lags
    assert proc.returncode == 0 and not reports(err), err


def test_a_regular_file_capture_of_many_frames_exact(monitor):
    count = 3000
    path = file_of(b"".join(numbered_frame(n) for n in range(count)))
    try:
        r = run(monitor, ["--json", path])
    finally:
        os.unlink(path)
    objs = [json.loads(line) for line in r.stdout.decode().splitlines()]
    seen = [(o["frame"], o["heart_rate"], o["temperature"]) for o in objs]
    assert seen == [(n + 1, n % 256, n // 256 % 256) for n in range(count)]
    assert r.returncode == 0 and not reports(r.stderr)


def own(slave):
    def make_controlling():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    return make_controlling


# legend: arguments (TTY: the terminal's path, FD: its descriptor), the
# terminal on standard input, a session of its own with the terminal as its
# controlling terminal, text on stderr
OWN_TERMINAL = {
    "a terminal on standard input, no device named": ([], True, False,
                                                      "standard input is a terminal"),
    "a terminal on standard input, - named": (["-"], True, False, "standard input is a terminal"),
    "the session's own terminal by path": (["TTY"], False, True, "own terminal"),
    "the session's own terminal by --fd": (["--fd", "FD"], False, True, "own terminal"),
}


@pytest.mark.parametrize("args, on_stdin, controlling, text", OWN_TERMINAL.values(),
                         ids=OWN_TERMINAL.keys())
def test_the_person_s_own_terminal_is_never_taken(monitor, args, on_stdin, controlling, text):
    master, slave = os.openpty()
    try:
        before = termios.tcgetattr(slave)
        argv = [os.ttyname(slave) if a == "TTY" else str(slave) if a == "FD" else a for a in args]
        proc = subprocess.Popen(monitor + argv, stdin=slave if on_stdin else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                pass_fds=(slave,), preexec_fn=own(slave) if controlling else None)
        out, err = finish(proc)
        assert proc.returncode == 2 and text in err.decode() and b"usage:" not in err, err
        assert termios.tcgetattr(slave) == before, "settings changed"
        assert not out
    finally:
        os.close(master)
        os.close(slave)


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



def frame_then_end(line):
    os.write(line.master, FRAME)


def stop_while_waiting(line):
    os.write(line.master, FRAME)
    line.sent_back(1)
    time.sleep(0.2)
    # The monitor itself, not strace: a signalled strace lets its tracee go.
    with open(f"/proc/{line.proc.pid}/task/{line.proc.pid}/children") as f:
        os.kill(int(f.read().split()[0]), signal.SIGTERM)


# legend: arguments, the far end's part, the call that must give the settings back
TRACES = {
    "an orderly end (--count)": (["--count", "1", "--send", "A"], frame_then_end, "TCSETSW"),
    "a stop signal": (["--send", "A"], stop_while_waiting, "TCSETS"),
}


@pytest.mark.parametrize("args, act, give_back", TRACES.values(), ids=TRACES.keys())
def test_the_device_s_calls(monitor, args, act, give_back):
    """How the monitor takes and gives back a device, from the system calls:
    the open does not wait for carrier (O_NONBLOCK), CLOCAL is in the raw
    settings, O_NONBLOCK is cleared once they are written; an orderly end
    drains before it gives the settings back (TCSETSW), a stop does not."""
    if emulated(monitor):
        pytest.skip("under qemu-user the calls are the emulator's")
    calls, restored = trace_of(monitor, args, act)
    opened = [c for c in calls if c.startswith("openat(") and "/dev/pts/" in c]
    assert opened and "O_NONBLOCK" in opened[0], opened[:1]
    fd = opened[0].rsplit("= ", 1)[-1]
    mine = [c for c in calls if c.startswith((f"ioctl({fd},", f"fcntl({fd},"))]
    sets = [i for i, c in enumerate(mine) if " TCSETS" in c]
    cleared = [i for i, c in enumerate(mine) if "F_SETFL" in c and "O_NONBLOCK" not in c]
    assert sets, "no settings written"
    assert "CLOCAL" in mine[sets[0]].split("c_cflag=", 1)[-1].split(",", 1)[0], "no CLOCAL"
    assert cleared and cleared[0] > sets[0], "O_NONBLOCK not cleared after the settings"
    last = mine[sets[-1]]
    assert f" {give_back}," in last.replace("or ", ""), f"given back by {last.split(',')[1]}"
    if give_back == "TCSETS":
        assert not any("TCSETSW" in c for c in mine), "a drain after a stop"
    assert restored


def in_its_wait(monitor, pid):
    """Returns once the monitor sits in its wait (ppoll, x86-64's call 271)
    rather than between waits; under an emulator the call seen would be the
    emulator's, so there a pause stands in."""
    if emulated(monitor) or os.uname().machine != "x86_64":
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



def test_a_stop_at_any_moment_ends_the_monitor_within_a_second(monitor, ptys):
    """Sent while it waits on a quiet line, and at many moments around a
    frame's arrival, between one wait and the next: each ends it within a
    second with the settings given back."""
    late = []
    # the delays after a frame's last byte at which the stop is sent
    # (None: once the monitor is seen in its wait)
    delays = [None] * 5 + [0, 0.00005, 0.0001, 0.0002, 0.0005, 0.001, 0.002, 0.005] * 3
    for n, delay in enumerate(delays):
        line = ptys(Line)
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
    assert late == []


def test_frames_apart_by_more_than_the_gap_are_a_clean_run(monitor, ptys):
    """The realignment reports only what was really there."""
    line = ptys(Line)
    line.start(monitor, ["--gap", "0.2", "--count", "3"])
    for _ in range(3):
        os.write(line.master, FRAME[:500])
        time.sleep(0.02)
        os.write(line.master, FRAME[500:])
        time.sleep(0.5)
    out, err = finish(line.proc)
    assert line.proc.returncode == 0 and not reports(err) and len(out.splitlines()) == 3, err


def test_a_hang_up_after_a_whole_frame_is_said_and_a_clean_end(monitor, ptys):
    """The line is gone, so settings it cannot take back are no failure."""
    line = ptys(Line)
    line.start(monitor, [])
    os.write(line.master, FRAME)
    time.sleep(0.3)
    os.close(line.master)
    line.master = None
    out, err = finish(line.proc)
    said = reports(err)
    assert line.proc.returncode == 0 and len(out.splitlines()) == 1
    assert len(said) == 2 and "hung up: /dev/pts/" in said[0], said
    assert "alarm begins: the line away (technical), priority !!! high" in said[1], said


def test_listen_on_a_port_in_use_is_refused_before_the_watch(monitor):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    try:
        r = subprocess.run(monitor + ["--listen", str(taken.getsockname()[1])], input=FRAME,
                           capture_output=True, timeout=30)
    finally:
        taken.close()
    assert r.returncode == 1 and r.stdout == b"", r.stderr
    assert b"cannot listen on" in r.stderr and b"Address already in use" in r.stderr, r.stderr


# legend: how the monitor is started with the signal ignored, the signal
IGNORED = {
    "SIGHUP under nohup, as at a logout": (["nohup"], "SIGHUP"),
    "SIGINT ignored, as a script's background job has it": ([], "SIGINT"),
    "SIGQUIT ignored, as a script's background job has it": ([], "SIGQUIT"),
}


@pytest.mark.parametrize("wrapper, name", IGNORED.values(), ids=IGNORED.keys())
def test_a_signal_ignored_at_the_start_stays_ignored(monitor, ptys, tmp_path, wrapper, name):
    sig = getattr(signal, name)
    line = ptys(Line)
    # nohup ignores SIGHUP itself; otherwise the monitor's parent leaves it so.
    ignore = None if wrapper else (lambda: signal.signal(sig, signal.SIG_IGN))
    proc = subprocess.Popen(wrapper + monitor + [line.path], stdout=open(tmp_path / "out", "w"),
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, preexec_fn=ignore,
                            cwd=tmp_path)
    line.proc = proc
    assert line.taken()
    proc.send_signal(sig)
    os.write(line.master, FRAME)
    time.sleep(0.5)
    assert proc.poll() is None, proc.stderr.read()
    # It goes on reading; a stop it was not told to ignore ends it.
    assert "frame 1" in (tmp_path / "out").read_text()
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=10)
    assert proc.returncode == -signal.SIGTERM and b"--- status_monitor: " in err
    assert line.restored()


def test_bytes_left_at_the_end_are_an_event_with_the_time_of_day(monitor):
    r = subprocess.run(monitor + ["--json"], input=FRAME + FRAME[:10], capture_output=True,
                       timeout=30)
    objects = [json.loads(x) for x in r.stdout.decode().splitlines()]
    assert [o.get("event", "frame") for o in objects] == ["frame", "leftover"]
    assert objects[1]["bytes"] == 10 and objects[1]["time"].endswith("Z")
    assert re.search(rb"^status_monitor: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  incomplete frame: "
                     rb"10 of 1028 bytes$", r.stderr, re.M), r.stderr
    assert r.returncode == 1


def test_a_second_monitor_on_a_device_in_use_is_refused_untouched(monitor, ptys):
    line = ptys(Line)
    line.start(monitor, [])
    raw = termios.tcgetattr(line.slave)
    second = subprocess.run(monitor + [line.path], capture_output=True, timeout=10)
    assert second.returncode == 1 and second.stdout == b""
    holder = line.proc.pid if len(monitor) == 1 else None
    said = second.stderr.decode()
    assert f"  {line.path} is in use by process " in said, said
    if holder is not None:
        assert f"process {holder} (status_monitor)" in said, said
    # The first goes on, its settings as it made them, every frame its own.
    assert termios.tcgetattr(line.slave) == raw
    os.write(line.master, FRAME)
    assert b"frame 1 " in line.proc.stdout.readline()
    line.proc.send_signal(signal.SIGTERM)
    line.proc.communicate(timeout=10)
    assert line.restored()


@pytest.mark.parametrize("listen", ["0", "localhost:0"])
def test_a_capture_with_a_page_is_served_after_its_end_until_stopped(monitor, spawn, listen):
    """The end of a capture ends the watch, not its page: the person who
    opens it afterwards sees the whole watch, ended, until the monitor is
    stopped, which then ends as the watch did."""
    path = file_of(FRAME + FRAME)
    try:
        # Started by the fixture, which ends it on every way out: this
        # monitor does not end by itself.
        proc = spawn(monitor + ["--listen", listen, path], stdin=subprocess.DEVNULL)
        err = b""
        while b"its page is still served at" not in err:
            line = proc.stderr.readline()
            assert line, err
            err += line
        url = re.search(rb"served at (http://127\.0\.0\.1:\d+/)", err).group(1).decode()
        state = json.load(urllib.request.urlopen(url + "state", timeout=5))
        assert state["ended"] is True and state["figures"]["frames"] == 2
        time.sleep(0.5)
        assert proc.poll() is None
        proc.send_signal(signal.SIGTERM)
        out, rest = proc.communicate(timeout=5)
        assert proc.returncode == 0, rest
        assert len(out.decode().splitlines()) == 2
    finally:
        os.unlink(path)


def test_a_path_a_page_cannot_carry_or_that_would_forge_a_line_is_handled(monitor, tmp_path):
    """A device's path that is not UTF-8 is refused at the start with a page
    asked for (the page and the metrics carry it as text); one with a line
    end in it never forges a line of its own on standard error."""
    odd = os.path.join(os.fsencode(tmp_path), b"capture\xff.bin")
    with open(odd, "wb") as f:
        f.write(FRAME)
    r = subprocess.run(monitor + ["--listen", "0", odd], capture_output=True, timeout=10)
    assert r.returncode == 2 and r.stdout == b""
    assert b"is not UTF-8 text" in r.stderr and r.stderr.count(b"\n") == 1, r.stderr
    forged = os.path.join(str(tmp_path), "a\nstatus_monitor: forged")
    with open(forged, "wb") as f:
        f.write(FRAME + FRAME[:10])
    r = subprocess.run(monitor + [forged], capture_output=True, timeout=10)
    lines = r.stderr.decode().splitlines()
    assert not any(x.startswith("status_monitor: forged") for x in lines), lines
    assert all(x.startswith(("status_monitor: ", "--- status_monitor: ", "1 frame", "intervals",
                             "alarms:")) for x in lines), lines
