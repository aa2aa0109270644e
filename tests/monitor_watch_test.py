"""The status monitor over a watch of hours, as a person meets it: realigning
on the silences of every live stream, the time of day on every line, the
frames overdue and back, a hang-up said and survived with --reconnect, and
the summary at the end.  Short periods and gaps stand in for the unit's 20 s.

    STATUS_MONITOR='[EMULATOR...] status_monitor' FAKETIME_LIBRARY=.../libfaketime.so.1 \
        bench/private_dev.sh python3 -m pytest monitor_watch_test.py
"""
import calendar
import contextlib
import fcntl
import json
import os
import re
import select
import shlex
import signal
import socket
import sqlite3
import subprocess
import termios
import threading
import time
import urllib.request
import zlib

import pytest

from conftest import (FRAME, Watched, adapter_watch, emulated, faked_clock, numbered_frame, plug_in, relink,
                      served_url, unplug)

SUMMARY = re.compile(r"^--- status_monitor: (.*), (\S+ \S+) to (\S+ \S+) \((.*)\) ---$")
COUNTS = re.compile(r"^(\d+) frames?, (\d+) bytes? dropped, (\d+) silences?, (\d+) frames? missed, "
                    r"(\d+) hang-ups?$")
INTERVALS = re.compile(r"^intervals min/median/max = ([\d.]+)/([\d.]+)/([\d.]+) s$")
STAMP = r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})"
FRAME_LINE = re.compile(STAMP + r"  frame (\d+)  at [\d.]+ s  interval (-|[\d.]+ s)  heart rate (\d+)"
                        r"  temperature (\d+)  .*crc32 ([0-9a-f]{8})$")
REPORT = re.compile(r"^status_monitor: " + STAMP + r"  (.*)$")


def decoded(lines):
    """(number, heart rate, temperature, crc32) of every frame line."""
    seen = []
    for text in lines:
        m = FRAME_LINE.match(text)
        assert m, f"not a frame line: {text!r}"
        seen.append((int(m.group(2)), int(m.group(4)), int(m.group(5)), m.group(6)))
    return seen


def expected(numbers):
    """What the lines of numbered_frame(n) for each n must say, numbered from 1."""
    return [(k, n % 256, n // 256 % 256, f"{zlib.crc32(numbered_frame(n)[:1024]):08x}")
            for k, n in enumerate(numbers, 1)]


# --- every live stream realigns on its silences ------------------------------

def stream_pipe(monitor, spawn, ptys, tmp_path):
    r, w = os.pipe()
    proc = spawn(monitor + ["--gap", "0.2"], stdin=r)
    os.close(r)
    return proc, lambda data: os.write(w, data), lambda: os.close(w)


def stream_fifo(monitor, spawn, ptys, tmp_path):
    fifo = tmp_path / "line"
    os.mkfifo(fifo)
    proc = spawn(monitor + ["--gap", "0.2", str(fifo)], stdin=subprocess.DEVNULL)
    w = os.open(fifo, os.O_WRONLY)  # waits for the monitor's open
    return proc, lambda data: os.write(w, data), lambda: os.close(w)


def stream_socket(monitor, spawn, ptys, tmp_path):
    ours, theirs = socket.socketpair()
    proc = spawn(monitor + ["--gap", "0.2", "--fd", str(theirs.fileno())],
                 pass_fds=(theirs.fileno(),))
    theirs.close()
    return proc, ours.sendall, ours.close


def stream_pty(monitor, spawn, ptys, tmp_path):
    line = ptys()
    proc = spawn(monitor + ["--gap", "0.2", line.path])
    assert line.taken()
    return proc, lambda data: os.write(line.master, data), line.hang_up


# legend: how the monitor is given the stream
STREAMS = {
    "a pipe on standard input": stream_pipe,
    "a FIFO by path": stream_fifo,
    "a socket by --fd": stream_socket,
    "a terminal by path": stream_pty,
}


@pytest.mark.parametrize("stream", STREAMS.values(), ids=STREAMS.keys())
def test_a_stream_joined_mid_frame_or_losing_a_byte_costs_one_report_each(
        monitor, spawn, ptys, tmp_path, stream):
    proc, write, close = stream(monitor, spawn, ptys, tmp_path)
    watched = Watched(proc)
    # Joined 300 bytes before a frame's end; then whole frames; then a frame
    # that lost its last byte on the way.  Each piece once the monitor has
    # said what it made of the one before (a part of a frame is said when
    # the line has been quiet for the gap), so that however slowly a busy
    # machine runs it, every silence is one it has seen.
    pieces = [(numbered_frame(0)[-300:], "discarded 300 bytes")] + \
        [(numbered_frame(n), f"  frame {k}  ") for k, n in ((1, 1), (2, 2), (3, 3))] + \
        [(numbered_frame(4)[:-1], "discarded 1027 bytes")] + \
        [(numbered_frame(n), f"  frame {k}  ") for k, n in ((4, 5), (5, 6))]
    for piece, said in pieces:
        write(piece)
        assert watched.until(said, timeout=10) is not None, watched.lines
    close()
    watched.finish()
    assert decoded(watched.out()) == expected([1, 2, 3, 5, 6])
    reports = [REPORT.match(t).group(2) for t in watched.reports() if REPORT.match(t)]
    lines_said = [r for r in reports if "discarded" in r or "incomplete" in r]
    assert lines_said == ["discarded 300 bytes: not a whole frame",
                          "discarded 1027 bytes: not a whole frame"]
    assert proc.returncode == 1


def test_a_monitor_held_up_through_a_silence_shows_no_wrong_frame(monitor, spawn):
    """Stopped (SIGSTOP) just after a part of a frame came, and let go on
    (SIGCONT) once the next whole frame has come after a silence it could
    not see: the part joined to that frame would be a wrong frame.  It is
    said instead, nothing is decoded until the line is quiet again, and the
    frame after that is decoded as it was sent."""
    r, w = os.pipe()
    proc = spawn(monitor + ["--gap", "0.2", "--period", "600"], stdin=r)
    os.close(r)
    watched = Watched(proc)
    os.write(w, numbered_frame(1))
    assert watched.until("  frame 1  ") is not None
    # Stopped once it has read the part (the pipe empty again) and waits for
    # the gap: the wait runs out while it is stopped, a quiet it never saw.
    os.write(w, numbered_frame(7)[-300:])
    pending = bytearray(4)
    while fcntl.ioctl(w, termios.FIONREAD, pending) == 0 and int.from_bytes(pending, "little"):
        time.sleep(0.001)
    proc.send_signal(signal.SIGSTOP)
    time.sleep(0.6)
    os.write(w, numbered_frame(2))
    time.sleep(0.1)
    proc.send_signal(signal.SIGCONT)
    assert watched.until("discarded 1328 bytes", timeout=10) is not None, watched.lines
    os.write(w, numbered_frame(3))
    assert watched.until("  frame 2  ", timeout=10) is not None
    os.close(w)
    watched.finish()
    assert decoded(watched.out()) == expected([1, 3])
    reports = [REPORT.match(t).group(2) for t in watched.reports() if REPORT.match(t)]
    assert [r for r in reports if "held up" in r or "discarded" in r] == [
        "the monitor was held up (stopped) while bytes came: where a frame begins in them cannot "
        "be told, so none is decoded until the line is next quiet",
        "discarded 1328 bytes: not a whole frame"]


def test_every_line_on_standard_error_is_one_write(monitor, spawn, tmp_path):
    """A line written in pieces could have another thread's line inside it:
    the summary's first line (a device named at length) and a report, each
    written whole."""
    if emulated(monitor):
        pytest.skip("under qemu-user the calls seen are the emulator's")
    trace = tmp_path / "trace"
    done = subprocess.run(["strace", "-qq", "-s", "4096", "-e", "trace=write", "-e",
                           "signal=none", "-o", str(trace)] + monitor + ["--name", "bed 3", "-"],
                          input=numbered_frame(1) + numbered_frame(2)[:100], capture_output=True,
                          timeout=20)
    writes = [line for line in trace.read_text().splitlines() if line.startswith("write(2,")]
    said = [line for line in done.stderr.decode().splitlines()
            if line.startswith(("status_monitor: ", "--- status_monitor: "))]
    assert len(said) >= 2, done.stderr
    for line in said:
        assert any(f'"{line}\\n"' in w for w in writes), (line, writes)


def test_a_stop_is_heard_at_once_while_the_input_floods(monitor, spawn, tmp_path):
    """Frames poured in faster than the monitor keeps them (with a store),
    for up to 20 s: a Ctrl-C a second in ends it within a moment, its summary
    said and what it showed kept, not when the input runs dry."""
    db = str(tmp_path / "flood.sqlite")
    r, w = os.pipe()
    proc = spawn(monitor + ["--json", "--store", db], stdin=r)
    os.close(r)
    watched = Watched(proc)
    stop = threading.Event()

    def pour():
        burst = b"".join(numbered_frame(n % 250) for n in range(64))
        end = time.monotonic() + 20
        with contextlib.suppress(OSError):
            while not stop.is_set() and time.monotonic() < end:
                os.write(w, burst)

    pourer = threading.Thread(target=pour, daemon=True)
    pourer.start()
    assert watched.until('"frame": 1000,', timeout=20) is not None
    proc.send_signal(signal.SIGINT)
    asked = time.monotonic()
    watched.finish(timeout=25)
    took = time.monotonic() - asked
    stop.set()
    pourer.join(timeout=5)
    os.close(w)
    assert proc.returncode == -signal.SIGINT
    assert took < 2, took
    assert watched.summary()[0].startswith("--- status_monitor: standard input")
    shown = sum(1 for t in watched.out() if t.startswith('{"frame": '))
    with sqlite3.connect(db) as c:
        (kept,) = c.execute("SELECT count(*) FROM records WHERE kind = 'frame'").fetchone()
    assert kept == shown, (kept, shown)


# --- the time of day -----------------------------------------------------------

def local_to_epoch(stamp, offset_s):
    """A "YYYY-MM-DD HH:MM:SS.mmm" stamp in a zone `offset_s` east of UTC."""
    whole, ms = stamp.split(".")
    return calendar.timegm(time.strptime(whole, "%Y-%m-%d %H:%M:%S")) + int(ms) / 1000 - offset_s


def test_lines_and_objects_carry_the_time_of_day(monitor, spawn):
    # A zone of its own, half an hour off any whole hour, needs no zone files
    # and tells local time from UTC.
    env = dict(os.environ, TZ="XYZ-05:30")
    for json_out in (False, True):
        r, w = os.pipe()
        proc = spawn(monitor + (["--json"] if json_out else []), stdin=r, env=env)
        os.close(r)
        watched = Watched(proc)
        before = time.time()
        os.write(w, FRAME)
        line = watched.until("frame")
        # A part of a frame left at the end: said on standard error, in the
        # person's own time too.
        os.write(w, FRAME[:100])
        os.close(w)
        watched.finish()
        assert line is not None
        said = [(t, REPORT.match(x).group(1)) for s, t, x in watched.lines
                if s == "err" and REPORT.match(x)]
        assert said, watched.lines
        assert all(before - 0.001 <= local_to_epoch(stamp, 5.5 * 3600) <= t for t, stamp in said), \
            (said, before)
        _, read_at, text = line
        if json_out:
            o = json.loads(text)
            assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", o["time"]), o["time"]
            at = local_to_epoch(o["time"][:-1].replace("T", " "), 0)
            assert o["interval"] is None and "at" in o
        else:
            at = local_to_epoch(FRAME_LINE.match(text).group(1), 5.5 * 3600)
        # Stamps are cut to the millisecond.
        assert before - 0.001 <= at <= read_at, (text, before, read_at)


# --- overdue frames, said as they happen -----------------------------------------

def test_a_quiet_input_is_said_overdue_once_and_its_return_with_the_frames_missed(
        monitor, spawn):
    period = 0.4
    r, w = os.pipe()
    proc = spawn(monitor + ["--period", str(period)], stdin=r, env=dict(os.environ, TZ="UTC"))
    os.close(r)
    watched = Watched(proc)
    first = watched.until("overdue")
    assert first is not None
    assert "none since the watch began" in first[2]
    watched.pump(3 * period)
    os.write(w, FRAME)
    watched.until("frame 1")
    # Between two frames: 1.3 s is 3.25 periods, two frames missed.
    time.sleep(1.3)
    os.write(w, FRAME)
    watched.until("frame 2 ")
    os.close(w)
    watched.finish()
    # Due a period and a half after the watch began, by the monitor's own
    # stamps (to the millisecond), and said as it falls due.
    began = local_to_epoch(SUMMARY.match(watched.summary()[0]).group(2), 0)
    said = local_to_epoch(REPORT.match(first[2]).group(1), 0)
    assert 1.5 * period - 0.001 <= said - began <= 1.5 * period + 0.5, (began, said)
    said = [REPORT.match(t).group(2) for t in watched.reports()]
    # Each silence is the unit-silent alarm too, on from its report to its end.
    assert [r.split(":")[0] for r in said] == ["overdue", "alarm begins", "frames again",
                                               "alarm ends"] * 2
    reports = [r for r in said if not r.startswith("alarm ")]
    assert "the last (frame 1) at" in reports[2]
    # Before the first frame the unit's phase is unknown: every whole period
    # of the silence is a frame missed.  Between two frames, the periods it
    # spans less the frame that ends it.
    for report, number, missed_of in ((reports[1], 1, lambda p: int(p)),
                                      (reports[3], 2, lambda p: round(p) - 1)):
        m = re.fullmatch(r"frames again: frame (\d+) after a silence of ([\d.]+) s, "
                         r"(\d+) frames? missed", report)
        assert m, report
        silence = float(m.group(2))
        assert int(m.group(1)) == number and int(m.group(3)) == missed_of(silence / period)
    assert float(reports[3].split("silence of ")[1].split()[0]) >= 1.3


def test_with_json_the_events_are_objects_among_the_frames_in_order(monitor, spawn):
    r, w = os.pipe()
    proc = spawn(monitor + ["--json", "--period", "0.4"], stdin=r)
    os.close(r)
    watched = Watched(proc)
    os.write(w, FRAME)
    watched.until('"frame": 1')
    watched.until("overdue")
    os.write(w, FRAME)
    os.close(w)
    watched.finish()
    objects = [json.loads(t) for t in watched.out()]
    assert [o.get("event", f"frame {o.get('frame')}") for o in objects] == [
        "frame 1", "overdue", "alarm", "resumed", "alarm", "frame 2"]
    overdue, resumed = objects[1], objects[3]
    assert [(o["alarm"], o["change"]) for o in (objects[2], objects[4])] == [
        ("unit_silent", "begins"), ("unit_silent", "ends")]
    assert overdue["last_frame"] == 1 and overdue["silence"] >= 0.6
    assert overdue["last_time"] == objects[0]["time"]
    assert resumed["frame"] == 2 and resumed["silence"] >= overdue["silence"]
    assert all(re.fullmatch(r".*T.*\.\d{3}Z", o["time"]) for o in objects)


# --- a hang-up, said, and survived with --reconnect -------------------------------

def test_reconnect_takes_the_device_back_behind_its_link_and_numbers_on(
        monitor, spawn, ptys, tmp_path):
    link, first, proc, watched = adapter_watch(
        spawn, ptys, tmp_path, monitor + ["--reconnect", "--count", "4", "--json"])
    first_before = first.before
    for n in (1, 2):
        os.write(first.master, numbered_frame(n))
        watched.until(f'"frame": {n},')
    unplug(link, first)
    assert watched.until("hung up") is not None
    time.sleep(0.3)
    second = ptys()
    # Settings of its own, unlike the first adapter's: they, not the first
    # one's, are what it is given back.
    own = termios.tcgetattr(second.slave)
    own[3] &= ~termios.ECHO
    own[4] = own[5] = termios.B1200
    termios.tcsetattr(second.slave, termios.TCSANOW, own)
    second.before = termios.tcgetattr(second.slave)
    assert second.before != first_before
    relink(link, second)
    back = time.monotonic()
    assert second.taken(timeout=5)
    took = time.monotonic() - back
    assert took < 0.5, f"taken {took:.3f} s after the device came back"
    # The device that came back is this watch's alone again.
    other = subprocess.run(monitor + [link], capture_output=True, timeout=10)
    assert other.returncode == 1 and b"is in use by process" in other.stderr, other.stderr
    for n in (3, 4):
        os.write(second.master, numbered_frame(n))
    watched.finish()
    objects = [json.loads(t) for t in watched.out()]
    frames = [(o["frame"], o["heart_rate"]) for o in objects if "frame" in o and "event" not in o]
    assert frames == [(1, 1), (2, 2), (3, 3), (4, 4)]
    assert [o["event"] for o in objects if "event" in o] == ["hangup", "alarm", "reconnected",
                                                            "alarm"]
    said = " ".join(watched.reports())
    assert f"hung up: {link}, waiting for it to come back" in said
    assert f"back: {link}, after" in said
    assert proc.returncode == 0
    # The new terminal's own settings, given back at the end.
    assert second.restored()
    assert COUNTS.match(watched.summary()[1]).group(5) == "1"


PACKAGING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packaging")


def service_command(monitor, device):
    """The shipped service's command for one adapter, as systemd runs it: its
    ExecStart with the example adapter's options (less the fixed port, which
    another test may hold) and the adapter's link at `device`."""
    with open(os.path.join(PACKAGING, "status_monitor@.service")) as f:
        exec_start = re.search(r"^ExecStart=(.*)$", f.read(), re.M).group(1)
    with open(os.path.join(PACKAGING, "adapter.conf")) as f:
        example = shlex.split(re.search(r'^STATUS_MONITOR_OPTIONS="(.*)"$', f.read(),
                                        re.M).group(1))
    at = example.index("--listen")
    del example[at:at + 2]
    words = []
    for w in shlex.split(exec_start)[1:]:
        if w == "$STATUS_MONITOR_OPTIONS":
            words += example
        else:
            store = os.path.join(os.path.dirname(device), "store.sqlite")
            words.append(w.replace("/dev/serial/by-id/%i", device)
                         .replace("/var/lib/sa110-status-monitor/%i.sqlite", store))
    return monitor + words


def test_the_service_s_own_command_waits_for_its_adapter_and_takes_it_back_as_it_was(
        monitor, spawn, ptys, tmp_path):
    """The adapter pulled out and plugged in again, under the command the
    shipped service runs: the watch waits for it (Restart=on-failure would
    not bring back a watch that ended well), and the adapter that comes back
    is set as the first was (the example's speed, raw)."""
    link = str(tmp_path / "usb-FTDI_FT232R_A1B2C3-if00-port0")
    first = ptys()
    os.symlink(first.path, link)
    proc = spawn(service_command(monitor, link))
    watched = Watched(proc)
    assert first.taken()
    first_settings = termios.tcgetattr(first.slave)
    assert first_settings[4:6] == [termios.B9600, termios.B9600]
    os.write(first.master, numbered_frame(1))
    assert watched.until("frame 1") is not None
    unplug(link, first)
    assert watched.until("hung up") is not None
    watched.pump(0.5)
    assert proc.poll() is None, watched.lines
    second = plug_in(link, ptys)
    assert watched.until("back:") is not None
    assert termios.tcgetattr(second.slave) == first_settings
    os.write(second.master, numbered_frame(2))
    assert watched.until("frame 2") is not None
    proc.send_signal(signal.SIGTERM)
    watched.finish()


def test_a_device_back_but_held_by_another_program_is_said_at_once_and_again_when_taken(
        monitor, spawn, ptys, tmp_path):
    link, first, proc, watched = adapter_watch(
        spawn, ptys, tmp_path, monitor + ["--reconnect", "--period", "600"])
    unplug(link, first)
    assert watched.until("hung up") is not None
    second = ptys()
    # Another program (a terminal program, a second monitor) takes it first.
    holder = os.open(second.path, os.O_RDWR | os.O_NOCTTY)
    fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
    try:
        relink(link, second)
        plugged = time.monotonic()
        held = watched.until("back but held:", timeout=5)
        assert held is not None and time.monotonic() - plugged < 1.5
        assert f"back but held: {link} is in use by process {os.getpid()} " in held[2], held[2]
        watched.pump(0.5)
        assert watched.until("back but held:", nth=2, timeout=0.1) is None, "said again"
        assert watched.until("back:", timeout=0.1) is None
    finally:
        let_go = time.monotonic()
        os.close(holder)
    assert second.taken(timeout=5)
    assert watched.until("back:") is not None and time.monotonic() - let_go < 1.5
    proc.send_signal(signal.SIGTERM)
    watched.finish()


def test_an_adapter_not_there_at_the_start_is_waited_for_with_reconnect_and_refused_without(
        monitor, spawn, ptys, tmp_path):
    """A service started before its adapter is plugged in: with --reconnect
    the watch says once that the device is not there and waits, its page
    and metrics served with the line not connected, and takes the device
    when it comes; without, one line and status 2."""
    link = str(tmp_path / "usb-adapter")
    alone = subprocess.run(monitor + [link], capture_output=True, timeout=10)
    assert alone.returncode == 2
    assert alone.stderr.decode().splitlines() == [
        REPORT.match(alone.stderr.decode().splitlines()[0]).group(0)]
    assert f"cannot open {link}: No such file or directory" in alone.stderr.decode()
    proc = spawn(monitor + ["--reconnect", "--json", "--period", "600", "--listen", "0", link])
    watched = Watched(proc)
    url = served_url(watched)
    said = watched.until("not there:")
    assert said is not None
    assert REPORT.match(said[2]).group(2) == f"not there: {link}, waiting for it to come"
    metrics = urllib.request.urlopen(url + "metrics", timeout=5).read().decode()
    assert re.search(r"^status_monitor_line_connected\{[^}]*\} 0$", metrics, re.M), metrics
    assert re.search(r'^status_monitor_alarm\{[^}]*alarm="line_away"[^}]*priority="high"\} 1$',
                     metrics, re.M), metrics
    watched.pump(0.5)
    assert watched.until("not there:", nth=2, timeout=0.1) is None, "said again"
    assert proc.poll() is None
    line = plug_in(link, ptys)
    assert watched.until("back:") is not None
    os.write(line.master, numbered_frame(1))
    assert watched.until('"frame": 1,') is not None
    metrics = urllib.request.urlopen(url + "metrics", timeout=5).read().decode()
    assert re.search(r"^status_monitor_line_connected\{[^}]*\} 1$", metrics, re.M), metrics
    proc.send_signal(signal.SIGTERM)
    watched.finish()
    # Never there is no hang-up.
    assert COUNTS.match(watched.summary()[1]).group(5) == "0"


def test_a_stop_while_the_device_is_away_ends_the_watch_at_once(monitor, spawn, ptys, tmp_path):
    link, line, proc, watched = adapter_watch(
        spawn, ptys, tmp_path, monitor + ["--reconnect"])
    unplug(link, line)
    assert watched.until("hung up") is not None
    watched.pump(0.25)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    watched.finish(timeout=1)
    assert time.monotonic() - sent < 1
    assert proc.returncode == -signal.SIGINT


def test_without_reconnect_a_hang_up_is_said_and_ends_the_watch(monitor, spawn, ptys):
    line = ptys()
    proc = spawn(monitor + [line.path])
    watched = Watched(proc)
    assert line.taken()
    os.write(line.master, FRAME)
    watched.until("frame 1")
    line.hang_up()
    watched.finish()
    assert proc.returncode == 0
    assert len(watched.out()) == 1
    reports = [REPORT.match(t).group(2) for t in watched.reports()]
    assert reports == [f"hung up: {line_path(watched)}",
                       "alarm begins: the line away (technical), priority !!! high"]


def watch_across_a_return(monitor, spawn, ptys, folder, strace):
    """Two frames, the first on a device that then hangs up and the second on
    the one that comes back behind the same link (in `folder`, made here); the
    finished watch and the system calls strace saw."""
    folder.mkdir()
    link = str(folder / "usb-adapter")
    calls = folder / "calls"
    first = ptys()
    os.symlink(first.path, link)
    # A sanitized build's leak check cannot run under a tracer.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    proc = spawn(["strace", "-o", str(calls), "-e", "trace=ioctl"] + strace + monitor
                 + ["--reconnect", "--count", "2", link],
                 env=dict(os.environ, ASAN_OPTIONS=asan))
    watched = Watched(proc)
    assert first.taken()
    os.write(first.master, numbered_frame(1))
    watched.until("frame 1")
    unplug(link, first)
    assert watched.until("hung up") is not None
    second = plug_in(link, ptys)
    os.write(second.master, numbered_frame(2))
    return watched.finish(), calls.read_text().splitlines()


def test_the_device_that_came_back_is_given_its_settings_or_the_failure_said(
        monitor, spawn, ptys, tmp_path):
    """A give-back that fails after a hang-up is no failure, but one that fails
    on the device that came back is.  The failure is strace's: the watch is
    traced once to find where the give-back's calls begin, then again with
    every call from there on failing."""
    if emulated(monitor):
        pytest.skip("under qemu-user the calls seen are the emulator's")
    watched, calls = watch_across_a_return(monitor, spawn, ptys, tmp_path / "traced", [])
    assert watched.proc.returncode == 0
    ioctls = [c for c in calls if c.startswith("ioctl(")]
    # The settings, given back after an orderly end by the drained set.
    give_back = 1 + next(i for i, c in enumerate(ioctls) if "TCSETSW" in c)
    watched, _ = watch_across_a_return(monitor, spawn, ptys, tmp_path / "failing",
                                       ["-e", f"inject=ioctl:error=EIO:when={give_back}+"])
    assert watched.proc.returncode == 1
    assert any(REPORT.match(t) and REPORT.match(t).group(2) ==
               "cannot give the line its settings back: Input/output error"
               for t in watched.reports()), watched.reports()


def test_a_command_byte_the_line_refuses_is_said_and_sent_after_the_next_frame(
        monitor, spawn, ptys):
    """The first write of the watch, the first command byte, fails (strace
    makes it): the person is told which byte and why, and it goes after the
    next frame instead, the rest in order."""
    if emulated(monitor):
        pytest.skip("under qemu-user the calls seen are the emulator's")
    line = ptys()
    proc = spawn(["strace", "-o", "/dev/null", "-e", "trace=write",
                  "-e", "inject=write:error=EIO:when=1"] + monitor + ["--send", "AB", line.path],
                 env=dict(os.environ, ASAN_OPTIONS=":".join(
                     filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))))
    watched = Watched(proc)
    assert line.taken()
    os.write(line.master, numbered_frame(1))
    said = watched.until("cannot write command byte")
    assert said is not None
    assert REPORT.match(said[2]).group(2) == ("cannot write command byte 1 (0x41) to the line: "
                                              "Input/output error; tried again after the next "
                                              "frame"), said[2]
    got = b""
    for n in (2, 3):
        os.write(line.master, numbered_frame(n))
        assert watched.until(f"frame {n}") is not None
        end = time.monotonic() + 5
        while len(got) < n - 1 and time.monotonic() < end:
            if select.select([line.master], [], [], 0.1)[0]:
                got += os.read(line.master, 16)
    assert got == b"AB"
    os.killpg(proc.pid, signal.SIGTERM)
    watched.finish()


def line_path(watched):
    return SUMMARY.match(watched.summary()[0]).group(1)


# --- the summary ---------------------------------------------------------------------

def test_the_summary_gives_the_watch_s_figures(monitor, spawn):
    r, w = os.pipe()
    # The watch begins after the spawn and before the first frame is shown,
    # and ends after the close and before the monitor's exit.
    before_spawn = time.monotonic()
    proc = spawn(monitor + ["--period", "1", "--gap", "0.2"], stdin=r)
    os.close(r)
    watched = Watched(proc)
    # Intervals of about 0.3, 0.5, 0.7 and 2.2 s: an even count, and one
    # silence past 1.5 periods that misses one frame.
    for pause in (0, 0.3, 0.5, 0.7, 2.2):
        watched.pump(pause)
        os.write(w, FRAME)
        if pause == 0:
            assert watched.until("  frame 1  ") is not None
            first_shown = time.monotonic()
    os.write(w, FRAME[:100])
    watched.pump(0.5)
    closed = time.monotonic()
    os.close(w)
    watched.finish()
    longest_watch = time.monotonic() - before_spawn
    shortest_watch = closed - first_shown
    intervals = sorted(float(FRAME_LINE.match(t).group(3).split()[0])
                       for t in watched.out()[1:])
    head, counts, spread = watched.summary()
    assert SUMMARY.match(head).group(1) == "standard input"
    # Printed to the millisecond, rounded either way.
    watch = float(SUMMARY.match(head).group(4).split()[0])
    assert shortest_watch - 0.0005 <= watch <= longest_watch + 0.0005
    assert COUNTS.match(counts).groups() == ("5", "100", "1", "1", "0"), counts
    shown = tuple(float(x) for x in INTERVALS.match(spread).groups())
    mine = (intervals[0], (intervals[1] + intervals[2]) / 2, intervals[-1])
    assert shown == pytest.approx(mine, abs=0.0015), (shown, intervals)


@pytest.mark.parametrize("args, data, counts", [
    ([], b"", ("0", "0", "0", "0", "0")),
    ([], FRAME * 2 + FRAME[:10], ("2", "10", "0", "0", "0")),
], ids=["an empty stream", "two frames and ten bytes left over"])
def test_a_summary_ends_every_watch(monitor, spawn, args, data, counts):
    r, w = os.pipe()
    proc = spawn(monitor + args, stdin=r)
    os.close(r)
    os.write(w, data)
    os.close(w)
    watched = Watched(proc).finish()
    assert COUNTS.match(watched.summary()[1]).groups() == counts


# --- every bound, just on each side of it --------------------------------------------

def stamp_of(line):
    """The time of day a frame line or a report carries, as seconds since the
    epoch (the monitor runs in UTC here)."""
    m = REPORT.match(line[2]) or FRAME_LINE.match(line[2])
    return local_to_epoch(m.group(1), 0)


def test_the_gap_the_overdue_moment_and_the_missed_rule_hold_at_their_bounds(monitor, spawn):
    """One watch of a 2 s unit with a 1 s gap, timed by the monitor's own
    stamps (to the millisecond): each report no earlier than its bound and
    well before the next wrong value (a gap twice as long, an overdue frame at
    two periods), and each silence placed where rounding and cutting the
    periods down give different frames missed."""
    period, gap, late = 2.0, 1.0, 0.5
    r, w = os.pipe()
    proc = spawn(monitor + ["--period", str(period), "--gap", str(gap)], stdin=r,
                 env=dict(os.environ, TZ="UTC"))
    os.close(r)
    watched = Watched(proc)
    # Before the first frame: overdue at 1.5 periods, then the frame at 1.75
    # (every whole period missed: 1; rounded, it would be 2).
    first_overdue = watched.until("overdue", timeout=10)
    assert first_overdue is not None
    watched.pump(0.25 * period)
    os.write(w, numbered_frame(1))
    frame_1 = watched.until("  frame 1  ")
    # A frame in two pieces quiet for less than the gap is one frame.
    os.write(w, numbered_frame(2)[:500])
    watched.pump(0.6 * gap)
    os.write(w, numbered_frame(2)[500:])
    frame_2 = watched.until("  frame 2  ")
    assert frame_1 is not None and frame_2 is not None
    # Between two frames: overdue 1.5 periods after the last; bytes that are
    # no frame during the silence dropped a gap after they came, and neither
    # ending the silence nor saying it again; the frame that ends it at 2.75
    # periods (2 missed; cut down, 1).
    second_overdue = watched.until("overdue", timeout=10, nth=2)
    assert second_overdue is not None
    noise_sent = time.time()
    os.write(w, bytes(100))
    discarded = watched.until("discarded", timeout=10)
    assert discarded is not None
    while time.time() < stamp_of(frame_2) + 2.75 * period:
        watched.pump(0.01)
    os.write(w, numbered_frame(3))
    watched.until("  frame 3  ")
    os.close(w)
    watched.finish()

    assert decoded(watched.out()) == expected([1, 2, 3])
    began = local_to_epoch(SUMMARY.match(watched.summary()[0]).group(2), 0)
    for legend, since, said, bound in (
            ("the first overdue report", began, first_overdue, 1.5 * period),
            ("the overdue report after frame 2", stamp_of(frame_2), second_overdue, 1.5 * period),
            ("the discarded report", noise_sent, discarded, gap)):
        took = stamp_of(said) - since
        assert bound - 0.001 <= took <= bound + late, (legend, took)
    said = [REPORT.match(t).group(2) for t in watched.reports()]
    assert [x.split(":")[0] for x in said] == [
        "overdue", "alarm begins", "frames again", "alarm ends", "overdue", "alarm begins",
        "discarded 100 bytes", "frames again", "alarm ends"], said
    reports = [r for r in said if not r.startswith("alarm ")]
    for report, number, periods, missed in ((reports[1], 1, (1.5, 2), 1),
                                           (reports[4], 3, (2.5, 3), 2)):
        m = re.fullmatch(r"frames again: frame (\d+) after a silence of ([\d.]+) s, "
                         r"(\d+) frames? missed", report)
        assert m and int(m.group(1)) == number, report
        assert periods[0] <= float(m.group(2)) / period < periods[1], report
        assert int(m.group(3)) == missed, report
    assert COUNTS.match(watched.summary()[1]).groups() == ("3", "100", "2", "3", "0")




# legend: the real seconds between frames (each 40 times as long to the
# monitor), whether each interval is alone in its second
MEDIANS = {
    "past 65.536 s, an odd count": ([1.75, 2.5, 2.6], True),
    "across the two scales, an even count": ([0.5, 1.25, 1.75, 2.5], True),
    "about 100 s each, several in one second": ([2.5, 2.5, 2.5, 2.5], False),
}


@pytest.mark.parametrize("pauses, apart", MEDIANS.values(), ids=MEDIANS.keys())
def test_the_median_is_right_on_both_scales(monitor, spawn, pauses, apart):
    r, w = os.pipe()
    proc = spawn(monitor + ["--period", "1000"], stdin=r, env=faked_clock(monitor))
    os.close(r)
    watched = Watched(proc)
    os.write(w, FRAME)
    assert watched.until("  frame 1  ") is not None
    for n, pause in enumerate(pauses, 2):
        watched.pump(pause)
        os.write(w, FRAME)
        assert watched.until(f"  frame {n}  ") is not None
    os.close(w)
    watched.finish()
    intervals = sorted(float(FRAME_LINE.match(t).group(3).split()[0]) for t in watched.out()[1:])
    assert len(intervals) == len(pauses) and intervals[-1] >= 65.536, intervals
    middle = (intervals[(len(intervals) - 1) // 2] + intervals[len(intervals) // 2]) / 2
    low, median, high = (float(x) for x in INTERVALS.match(watched.summary()[2]).groups())
    assert (low, high) == pytest.approx((intervals[0], intervals[-1]), abs=0.0015)
    assert low <= median <= high
    if apart and all(int(b) > int(a) for a, b in zip(intervals, intervals[1:])):
        assert median == pytest.approx(middle, abs=0.0015), intervals
    else:
        assert abs(median - middle) < 1, intervals


def test_a_partial_frame_before_a_hang_up_is_dropped_not_joined_to_the_return(
        monitor, spawn, ptys, tmp_path):
    link, first, proc, watched = adapter_watch(
        spawn, ptys, tmp_path, monitor + ["--reconnect", "--count", "2"])
    os.write(first.master, numbered_frame(1))
    watched.until("  frame 1  ")
    os.write(first.master, numbered_frame(7)[:500])
    watched.pump(0.1)
    unplug(link, first)
    assert watched.until("hung up") is not None
    second = plug_in(link, ptys)
    os.write(second.master, numbered_frame(2))
    watched.finish()
    assert decoded(watched.out()) == expected([1, 2])
    reports = [REPORT.match(t).group(2) for t in watched.reports()]
    assert "discarded 500 bytes: not a whole frame" in reports, reports
    assert proc.returncode == 1


def test_a_short_period_without_gap_realigns_after_a_lost_byte(monitor, spawn):
    """At --period 1 the default gap is a quarter of it: the line's silences
    between frames outlast it, so a byte lost costs one report, not every
    later frame."""
    r, w = os.pipe()
    proc = spawn(monitor + ["--period", "1"], stdin=r)
    os.close(r)
    watched = Watched(proc)
    pieces = [numbered_frame(1), numbered_frame(2)[:-1]] + [numbered_frame(n) for n in (3, 4, 5)]
    for piece in pieces:
        os.write(w, piece)
        watched.pump(0.6)
    os.close(w)
    watched.finish()
    assert decoded(watched.out()) == expected([1, 3, 4, 5])
    said = [REPORT.match(t).group(2) for t in watched.reports()]
    assert [x for x in said if x.startswith("discarded")] == [
        "discarded 1027 bytes: not a whole frame"]
