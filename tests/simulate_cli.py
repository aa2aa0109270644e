"""The desk simulation's command line and summary: each bound at its edge,
refusals, the summary's figures against fixture runs, failing fast, Ctrl-C.

    SIMULATE=bench/simulate.py SA110_CONTROL=... STATUS_MONITOR=... python3 -m pytest simulate_cli.py
"""
import contextlib
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from wholerun import proc_stat  # noqa: E402
import simulate  # noqa: E402
from conftest import SERVED, environment_of  # noqa: E402

MONITOR_LINE = ("2026-12-17 03:14:07.112  frame {n}  at 1.000 s  interval 20.000 s  heart rate {hr}"
                "  temperature 70  battery 12  respiration 16  picture 1024 bytes, all zero, "
                "crc32 efb5af2e")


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


def even_run():
    """The same run with frame 9 missing too (38 frames, an even count) and
    frame 12's picture not all zero."""
    o = fixture_run()
    lines = [(t, line) for t, line in o["peer_lines"] if " frame 9 " not in line]
    lines = [(t, line.replace("all zero", "not all zero")) if " frame 12 " in line else (t, line)
             for t, line in lines]
    return dict(o, peer_lines=lines)


def summary_of(o):
    text = io.StringIO()
    with contextlib.redirect_stdout(text):
        simulate.summary(o)
    return text.getvalue()


OFFSETS = sorted(10 + n / 10 for n in range(1, 41) if n != 3)
EVEN_OFFSETS = sorted(10 + n / 10 for n in range(1, 41) if n not in (3, 9))

# legend: the run, what its summary must say
SUMMARIES = {
    "frames received, the bad one named": (fixture_run, "frames received   39 of 40, 1 bad [7]"),
    "frame after its release": (fixture_run, f"min {OFFSETS[0]:.2f} s, median {OFFSETS[19]:.2f} s, "
                                             f"max {OFFSETS[-1]:.2f} s"),
    "the controller's end": (fixture_run, "exit status 0 at 801.2 s"),
    "both console lines": (fixture_run, "console           Opened ttyS1 : d\n"
                                        "  console           Terminating"),
    "standard error's lines": (fixture_run, "standard error    2 lines"),
    "command bytes: one per frame received": (fixture_run, "39 sent by the monitor, 36 consumed "
                                                           "by the unit, 3 left unread"),
    "the receiver's pending releases": (fixture_run, "still has 2 releases to take"),
    "the sets left": (fixture_run, "semaphore set 0x1234: 6 semaphores, mode 600, "
                                   "counts [0, 0, 0, 0, 0, 2]"),
    "what is left on the machine": (fixture_run, "left on this machine: 1 processes or files"),
    "an even count: a wrong reading and a picture not all zero both bad":
        (even_run, "frames received   38 of 40, 2 bad [7, 12]"),
    # halfway between the middle two of 38
    "an even count: the median":
        (even_run, f"median {(EVEN_OFFSETS[18] + EVEN_OFFSETS[19]) / 2:.2f} s"),
}


@pytest.mark.parametrize("run, piece", SUMMARIES.values(), ids=SUMMARIES.keys())
def test_the_summary_says_what_the_frames_say(run, piece):
    assert piece in summary_of(run())


@pytest.mark.parametrize("speed, piece", [
    (40, "a figure of the compressed clock, not of a board"),
    (1, "on the real clock, as on a board"),
], ids=["speed 40", "speed 1"])
def test_the_command_byte_figure_says_which_clock_gave_it(speed, piece):
    text = summary_of(dict(fixture_run(), speed=speed))
    assert piece in text and "39 of 40 consumed, the last one left" in text


@pytest.mark.parametrize("speed, taken", [("1", True), ("1000", True), ("0.999", False),
                                          ("1000.001", False)])
def test_speed_taken_at_its_bounds_and_refused_past_them(speed, taken):
    opts = simulate.options(["--speed", speed, "--binary", "u", "--monitor", "m"])
    assert isinstance(opts, dict) == taken, opts


@pytest.fixture(scope="module")
def base():
    """The simulation's command, with the binaries the build made."""
    env = environment_of("SIMULATE", "SA110_CONTROL", "STATUS_MONITOR")
    return [sys.executable, env["SIMULATE"], "--binary", env["SA110_CONTROL"],
            "--monitor", env["STATUS_MONITOR"]]


# legend: extra arguments, expected status, text expected on stderr
REFUSALS = {
    "--speed not a number": (["--speed", "abc"], 2, "must be a number"),
    "--speed nan": (["--speed", "nan"], 2, "from 1 to 1000"),
    "--speed inf": (["--speed", "inf"], 2, "from 1 to 1000"),
    "--speed 1e-9": (["--speed", "1e-9"], 2, "from 1 to 1000"),
    "--speed too high": (["--speed", "5000"], 2, "from 1 to 1000"),
    "an unknown option": (["--fast"], 2, "unrecognized arguments: --fast"),
    "--send without a value": (["--send"], 2, "argument --send: expected one argument"),
    "--board without its binaries": (["--board"], 2, "--board needs --unit, --init"),
    "--listen with --board": (["--board", "--unit", "u", "--init", "i", "--listen", "0"], 2,
                              "--listen is for the run on this machine"),
    "--ward of none": (["--ward", "0"], 2, "--ward must be from 1 to 60 units"),
    "--ward past 60": (["--ward", "61"], 2, "--ward must be from 1 to 60 units"),
    "--ward not a number": (["--ward", "many"], 2, "--ward must be a whole number"),
    "--ward without a view": (["--ward", "3"], 2, "--ward needs --binary, --monitor and --view"),
    "--ward with --board": (["--board", "--unit", "u", "--init", "i", "--ward", "2"], 2,
                            "--ward is for the runs on this machine"),
}


@pytest.mark.parametrize("extra, status, text", REFUSALS.values(), ids=REFUSALS.keys())
def test_a_refused_command_line(base, extra, status, text):
    r = subprocess.run(base + extra, capture_output=True, text=True, timeout=30)
    assert (r.returncode, text in r.stderr, "Traceback" in r.stderr) == (status, True, False), \
        r.stderr


def test_a_monitor_that_refuses_its_options_ends_the_simulation_at_once(base):
    # Not after the run's 20 seconds, and with a failing status.
    start = time.monotonic()
    r = subprocess.run(base + ["--send", "\\q"], capture_output=True, text=True, timeout=60)
    took = time.monotonic() - start
    assert r.returncode == 1 and "bad escape" in r.stderr, r.stderr
    assert took < 10


def in_session(session):
    """The processes still in the simulation's own session: all of its run."""
    stats = (proc_stat(int(entry)) for entry in os.listdir("/proc") if entry.isdigit())
    return [s["pid"] for s in stats if s and s["session"] == session]


@pytest.fixture
def simulation(base):
    """The simulation in a session of its own; killed, with its session, if
    a test leaves it running."""
    p = subprocess.Popen(base, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         start_new_session=True)
    yield p
    if p.poll() is None:
        os.killpg(p.pid, signal.SIGKILL)
        p.communicate()


def test_ctrl_c_ends_it_cleanly(simulation):
    # The terminal interrupts the whole foreground group.
    time.sleep(3)
    os.killpg(simulation.pid, signal.SIGINT)
    _, err = simulation.communicate(timeout=30)
    time.sleep(0.5)
    assert simulation.returncode == 130 and "Traceback" not in err, err
    left = in_session(simulation.pid)
    assert left == [], [open(f"/proc/{p}/cmdline").read().replace("\0", " ") for p in left]


def test_listen_serves_the_simulated_watch_as_a_page(base):
    p = subprocess.Popen(base + ["--speed", "200", "--listen", "0"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        url = None
        for line in p.stderr:
            m = SERVED.match(line.strip())
            if m:
                url = m.group(1)
                break
        assert url is not None
        # Once a frame is in, the page and the state say so.
        end, state = time.monotonic() + 20, {}
        while time.monotonic() < end and not state.get("last_frame"):
            state = json.load(urllib.request.urlopen(url + "state", timeout=5))
            time.sleep(0.2)
        assert state["device"].startswith("--fd ") and state["last_frame"]["heart_rate"] == 72
        assert b"status_monitor" in urllib.request.urlopen(url, timeout=5).read()
        # The run over, its page stays, the whole watch on it, until the
        # person ends it.
        said = []
        for line in p.stdout:
            said.append(line)
            if line.startswith("simulate: the run is over"):
                break
        assert any("frames received   40 of 40, 0 bad" in x for x in said), said
        state = json.load(urllib.request.urlopen(url + "state", timeout=5))
        assert state["ended"] is True and state["figures"]["frames"] == 40, state
        assert b"status_monitor" in urllib.request.urlopen(url, timeout=5).read()
        assert p.poll() is None
        os.killpg(p.pid, signal.SIGINT)
        out, _ = p.communicate(timeout=30)
        assert p.returncode == 0, out[-500:]
        assert "Traceback" not in out
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()


def test_a_ward_of_units_on_one_view_until_ctrl_c(base):
    view = environment_of("WARD_VIEW")["WARD_VIEW"]
    p = subprocess.Popen(base + ["--view", view, "--ward", "4", "--speed", "100"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         start_new_session=True)
    try:
        url = None
        for line in p.stdout:
            if line.startswith("simulate: the ward's page is at "):
                url = line.split(" is at ")[1].split()[0]
                break
        assert url is not None
        # Every bed heard, each alarm at its priority as its limits make it.
        want = {"bed-1": [], "bed-2": ["heart_rate high"], "bed-3": ["respiration_rate medium"],
                "bed-4": ["battery low"]}
        end, got = time.monotonic() + 30, {}
        while time.monotonic() < end and got != want:
            board = json.load(urllib.request.urlopen(url + "ward.json", timeout=5))
            got = {b["bed"]: [f"{a['name']} {a['priority']}" for a in b["state"]["alarms_on"]]
                   for b in board["beds"] if b["state"] and b["state"]["last_frame"]}
            time.sleep(0.2)
        assert got == want
        assert b"ward.js" in urllib.request.urlopen(url, timeout=5).read()
        os.killpg(p.pid, signal.SIGINT)
        out, _ = p.communicate(timeout=60)
        assert p.returncode == 0 and "Traceback" not in out, (p.returncode, out[out.find("Traceback"):][:3000])
        time.sleep(0.5)
        assert in_session(p.pid) == []
        with pytest.raises(OSError):
            urllib.request.urlopen(url + "ward.json", timeout=2)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()


def test_a_ward_killed_leaves_neither_its_bus_nor_its_view(base):
    view = environment_of("WARD_VIEW")["WARD_VIEW"]
    helpers, folders = [], []
    p = subprocess.Popen(base + ["--view", view, "--ward", "1", "--speed", "100"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         start_new_session=True)
    try:
        url = next((line.split(" is at ")[1].split()[0] for line in p.stdout
                    if line.startswith("simulate: the ward's page is at ")), None)
        assert url is not None
        port = int(url.rstrip("/").rsplit(":", 1)[1])
        def command(pid):
            with contextlib.suppress(OSError):
                return open(f"/proc/{pid}/cmdline").read()
            return ""
        # Its bus and its view (the units' runs end with the session, below).
        helpers += [int(pid) for pid in os.listdir("/proc") if pid.isdigit()
                   and proc_stat(int(pid)) and proc_stat(int(pid))["ppid"] == p.pid
                   and ("nats-server" in command(pid) or "ward_view" in command(pid))]
        assert len(helpers) == 2, helpers
        folders = [f for h in helpers for f in re.findall(r"-sd\x00(/tmp/simulate-ward-[^\x00]+)",
                                                         command(h))]
        assert len(folders) == 1, [command(h) for h in helpers]
        p.kill()
        p.wait()
        end = time.monotonic() + 10
        while time.monotonic() < end and any(os.path.exists(f"/proc/{h}") and
                                             proc_stat(h) and proc_stat(h)["state"] != "Z"
                                             for h in helpers):
            time.sleep(0.1)
        left = [h for h in helpers if os.path.exists(f"/proc/{h}") and proc_stat(h)
                and proc_stat(h)["state"] != "Z"]
        assert left == [], [command(h) for h in left]
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=1)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
            p.communicate()
        for h in helpers:
            with contextlib.suppress(OSError):
                os.kill(h, signal.SIGKILL)
        # The bus's folder, which a script killed cannot remove.
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("args, status, text", [
    (["--help"], 0, "--speed SPEED"),
    (["--speed", "0"], 2, "--speed must be from 1 to 1000"),
    (["--fast"], 2, "unrecognized arguments: --fast"),
], ids=["--help", "a wrong value", "an unknown option"])
def test_the_command_line_is_answered_before_anything_is_installed_or_built(args, status, text,
                                                                           tmp_path):
    """With nothing on its PATH but Python (and dirname), the script can
    answer only if it reads its command line before it installs or builds."""
    tools = tmp_path / "bin"
    tools.mkdir()
    os.symlink(sys.executable, tools / "python3")
    os.symlink("/usr/bin/dirname", tools / "dirname")
    script = os.path.join(os.path.dirname(os.environ["SIMULATE"]), "..", "simulate")
    r = subprocess.run(["/bin/sh", script] + args, capture_output=True, text=True, timeout=30,
                       env=dict(os.environ, PATH=str(tools)))
    assert r.returncode == status and text in r.stdout + r.stderr, r.stdout + r.stderr
    assert "--binary" not in r.stdout + r.stderr
