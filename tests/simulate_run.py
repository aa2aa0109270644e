"""The desk simulation as a person runs it with its output kept in a file:

    SIMULATE=bench/simulate.py SA110_CONTROL=... STATUS_MONITOR=... python3 -m pytest simulate_run.py

Runs the whole simulation at 40 times speed with standard output and error
going to one file, then reads the file as the person would: every frame's
line must have been shown during its own cycle (between that cycle's release
line and the next one, and stamped after its release and before the next),
and the summary must say what the frames say.
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile

import pytest

from conftest import environment_of

RELEASE = re.compile(r"^  cycle +(\d+) of 40   released at +([\d.]+) s \+- ([\d.]+)$")
FRAME = re.compile(r"^ +([\d.]+) s  \S+ \S+  frame (\d+)  at [\d.]+ s  interval (?:-|[\d.]+ s)  "
                   r"heart rate 72  temperature 70  "
                   r"battery 12  respiration 16  picture 1024 bytes, all zero, crc32 efb5af2e$")
OFFSETS = re.compile(r"frame after its release   min ([\d.]+) s, median ([\d.]+) s, "
                     r"max ([\d.]+) s")
ROUNDING = 0.005  # the file's times have two decimals


@pytest.fixture(scope="module")
def shown():
    """The whole simulation at 40 times speed, standard output and error in
    one file, as a person keeps it: its status and its lines."""
    env = environment_of("SIMULATE", "SA110_CONTROL", "STATUS_MONITOR")
    with tempfile.TemporaryFile() as log:
        status = subprocess.run([sys.executable, env["SIMULATE"], "--binary", env["SA110_CONTROL"],
                                 "--monitor", env["STATUS_MONITOR"], "--speed", "40"],
                                stdout=log, stderr=log, timeout=150).returncode
        log.seek(0)
        lines = log.read().decode(errors="replace").splitlines()
    releases, frames, order = {}, {}, []
    for line in lines:
        m = RELEASE.match(line)
        if m:
            middle, half = float(m.group(2)), float(m.group(3))
            releases[int(m.group(1))] = (middle - half - ROUNDING, middle + half + ROUNDING)
            order.append(("release", int(m.group(1))))
        m = FRAME.match(line)
        if m:
            frames[int(m.group(2))] = float(m.group(1))
            order.append(("frame", int(m.group(2))))
    return {"status": status, "text": "\n".join(lines), "releases": releases, "frames": frames,
            "order": order}


def test_the_run_succeeds_with_40_releases_and_40_frames_shown(shown):
    assert shown["status"] == 0, shown["text"][-2000:]
    assert sorted(shown["releases"]) == list(range(1, 41))
    assert sorted(shown["frames"]) == list(range(1, 41))


def test_each_frame_s_line_between_its_release_s_and_the_next(shown):
    # Shown during its own cycle: after its release's line, before the next's.
    expected_order = [(kind, n) for n in range(1, 41) for kind in ("release", "frame")]
    assert shown["order"] == expected_order


def test_each_frame_stamped_inside_its_own_cycle(shown):
    releases, frames = shown["releases"], shown["frames"]
    late = [n for n, at in frames.items()
            if n in releases and not (releases[n][0] + 10 - ROUNDING <= at <
                                      (releases[n + 1][1] if n + 1 in releases
                                       else releases[n][1] + 20))]
    assert frames and late == []


def test_the_summary_s_figures_are_the_frames_own(shown):
    releases, frames = shown["releases"], shown["frames"]
    offsets = sorted(at - releases[n][0] - ROUNDING for n, at in frames.items() if n in releases)
    m = OFFSETS.search(shown["text"])
    assert m, "no frame-after-release line in the summary"
    figures = tuple(map(float, m.groups()))
    assert figures[0] >= 10.0 and figures[1] < 11.0, figures
    mine = (offsets[0], statistics.median(offsets), offsets[-1])
    assert all(abs(a - b) <= 0.02 for a, b in zip(mine, figures)), (mine, figures)


@pytest.mark.parametrize("piece", [
    "frames received   40 of 40, 0 bad",
    "exit status 0 at",
    "console           Terminating",
    "40 sent by the monitor, 40 consumed by the unit, 0 left",
    "left on this machine: 0 ",
], ids=["frames counted", "the controller's end", "its last console line", "command bytes",
        "nothing left on the machine"])
def test_the_summary_says(shown, piece):
    assert piece in shown["text"]
