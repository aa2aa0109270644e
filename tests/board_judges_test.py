"""The board image's scenario checks on recorded boots, in milliseconds: each
passes its recording and fails a copy with one fault put in, naming the
check that caught it.

The recordings (tests/fixtures/board/NAME.console, the two later runs among
them, whose pins are compared frame by frame) are the init's console
reports of one whole boot of each scenario, with the ground's side in their
last line, as `board_scenarios.py --record DIR NAME` keeps them.
"""
import contextlib
import io
import json
import os
import re
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bench"))
import board_image  # noqa: E402
import board_scenarios  # noqa: E402
import unit as facts  # noqa: E402

RECORDINGS = os.path.join(HERE, "fixtures", "board")


def recording(name):
    with open(os.path.join(RECORDINGS, f"{name}.console")) as f:
        return f.read()


def judge(name, text):
    """The scenario's checks over the replayed boot: what failed, and what
    they printed."""
    said = io.StringIO()
    with contextlib.redirect_stdout(said):
        c = board_scenarios.judged(name, board_image.replay(text))
    return c.failures, said.getvalue()


def report(text, pattern, new):
    """The text with the one report matching `pattern` (a regular expression
    over a whole line) replaced by `new` (None: removed)."""
    lines = text.split("\n")
    at = [i for i, line in enumerate(lines) if re.fullmatch(pattern, line)]
    assert len(at) == 1, (pattern, len(at))
    lines[at[0]:at[0] + 1] = [] if new is None else [new]
    return "\n".join(lines)


def added(text, after, new):
    """The text with `new` put after the one report matching `after`."""
    line = next(x for x in text.split("\n") if re.fullmatch(after, x))
    return report(text, re.escape(line), line + "\n" + new)


def releases_shifted(text, seconds):
    """Every release reported `seconds` later (negative: earlier)."""
    def shift(m):
        after, by = (float(x) + seconds for x in m.groups()[1:])
        return f"sa110-init: release {m.group(1)} after={after:.6f} by={by:.6f}"
    return re.sub(r"^sa110-init: release (\d+) after=([\d.]+) by=([\d.]+)$", shift, text,
                  flags=re.M)


def frame_added(text, count, at):
    """One frame more: the transmit count stepping one frame past `count`
    at guest time `at`, every later count one frame higher, and the ground
    decoding one frame more."""
    size = facts.FRAME_SIZE
    lines = []
    for line in text.split("\n"):
        m = re.fullmatch(r"sa110-init: tx (\d+) t=(\S+)", line)
        if m and int(m.group(1)) > count:
            line = f"sa110-init: tx {int(m.group(1)) + size} t={m.group(2)}"
        lines.append(line)
        if m and int(m.group(1)) == count:
            lines.append(f"sa110-init: tx {count + size} t={at:.6f}")
        if line.startswith(board_image.GROUND):
            ground = json.loads(line[len(board_image.GROUND):])
            ground["frames"].append(ground["frames"][-1])
            lines[-1] = board_image.GROUND + json.dumps(ground)
    return "\n".join(lines)


def frame_moved(text, count, at):
    """The frame that took the transmit count to `count` left at guest time
    `at` instead."""
    return report(text, rf"sa110-init: tx {count} t=\S+", f"sa110-init: tx {count} t={at:.6f}")


SCENARIOS = ["xoff", "noise", "stop_cont", "leftover_counts", "short_set", "later_run",
             "later_run_ended_first"]
FRAME = facts.FRAME_SIZE

# legend: the scenario, the fault put into its recording, the check that must fail
FAULTS = {
    "xoff: a frame's bytes leave while the line is paused":
        ("xoff", lambda t: added(t, r"sa110-init: rx 6 t=.*", "sa110-init: tx 6168 t=200.000000"),
         "nothing leaves the UART while paused"),
    "xoff: the held frames leave over a second and a half after XON, not back to back":
        ("xoff", lambda t: report(t, r"sa110-init: tx 15420 t=.*",
                                  "sa110-init: tx 10280 t=302.126796\n"
                                  "sa110-init: tx 15420 t=303.500000"),
         "leave whole and back to back on XON"),
    "xoff: a frame after the pause late by seconds":
        ("xoff", lambda t: report(t, r"sa110-init: tx 24672 t=.*",
                                  "sa110-init: tx 24672 t=472.500000"),
         "every later frame on time"),
    "noise: one stray byte more left than the passes leave":
        ("noise", lambda t: report(t, r"sa110-init: queued 61", "sa110-init: queued 62"),
         "each later pass took exactly one stray byte"),
    "noise: one stray byte fewer left (a pass took two)":
        ("noise", lambda t: report(t, r"sa110-init: queued 61", "sa110-init: queued 60"),
         "each later pass took exactly one stray byte"),
    "noise: every frame 10.6 s after its release":
        ("noise", lambda t: releases_shifted(t, -0.6),
         "earliest frame 10 s after its release, within 0.5 s"),
    "stop_cont: the stop did not take the receiver out of its wait":
        ("stop_cont", lambda t: t.replace("left_wait=1", "left_wait=0", 1),
         "which the stop broke off"),
    "stop_cont: a second interrupted-wait report":
        ("stop_cont", lambda t: added(t, r"sa110-init: err t=\S+ \S+",
                                      "sa110-init: err t=500.000000 " +
                                      b"generak_downsem: Interrupted system call\n".hex()),
         "exactly one interrupted-wait report"),
    "stop_cont: a command byte too many taken":
        ("stop_cont", lambda t: report(t, r"sa110-init: queued 1", "sa110-init: queued 0"),
         "command bytes: 39 of 40 consumed"),
    "stop_cont: a command byte too few taken":
        ("stop_cont", lambda t: report(t, r"sa110-init: queued 1", "sa110-init: queued 2"),
         "command bytes: 39 of 40 consumed"),
    "leftover_counts: the set staged with no counts left in it":
        ("leftover_counts", lambda t: report(t, r"sa110-init: scenario set .*",
                                             "sa110-init: scenario set 0x1234 6 666 0 0 0 0 0 0"),
         "a release set left with counts before the start"),
    "leftover_counts: the set made anew (owner-only), not attached as it was":
        ("leftover_counts", lambda t: report(t, r"sa110-init: set 0x1234 6 666 .*",
                                             "sa110-init: set 0x1234 6 600 0 0 0 0 0 0"),
         "attached as it was (mode 666)"),
    "leftover_counts: a count left untaken":
        ("leftover_counts", lambda t: report(t, r"sa110-init: set 0x1234 6 666 .*",
                                             "sa110-init: set 0x1234 6 666 0 1 0 0 0 0"),
         "every count taken"),
    # The second run's first frames (cycle, seconds after its release): (1,
    # 10.0) at 810.08 with the count at 42 frames, then (3, 0.0) and (3, 10.0).
    "later_run: a frame twice in the second run's first cycle":
        ("later_run", lambda t: frame_added(t, 42 * FRAME, 810.1),
         "the second run beside the first run's workers"),
    "later_run: the second run's third frame a cycle late":
        ("later_run", lambda t: frame_moved(t, 44 * FRAME, 870.077090),
         "the second run beside the first run's workers"),
    "later_run_ended_first: a frame twice in the second run's fifth cycle":
        ("later_run_ended_first", lambda t: frame_added(t, 45 * FRAME, 890.1),
         "the second run exact: one frame a cycle"),
    "later_run_ended_first: a frame of the second run 3 s late":
        ("later_run_ended_first", lambda t: frame_moved(t, 45 * FRAME, 893.08),
         "the second run exact: one frame a cycle"),
    "short_set: one report unlike the failed wait's":
        ("short_set", lambda t: re.sub(r"(errors \d+ lines, )0", r"\g<1>1", t),
         "every report is the failed wait's line"),
    "short_set: the short set gone at the end":
        ("short_set", lambda t: report(t, r"sa110-init: set 0x1234 3 .*", None),
         "the short set is left as it was"),
}


@pytest.mark.parametrize("name", SCENARIOS)
def test_each_recording_passes_its_checks(name):
    failures, said = judge(name, recording(name))
    assert failures == [], said


@pytest.mark.parametrize("name, fault, caught", FAULTS.values(), ids=FAULTS.keys())
def test_each_fault_fails_the_check_that_guards_it(name, fault, caught):
    faulty = fault(recording(name))
    assert faulty != recording(name)
    failures, said = judge(name, faulty)
    assert any(caught in f for f in failures), said
