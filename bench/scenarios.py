#!/usr/bin/env python3
"""Whole-run scenarios of sa110_control on the bench, each with exact expectations.

    scenarios.py --binary PATH [--probe FD_PROBE] [--arm] NAME
                                                 run one scenario, exit 0 when it holds
    scenarios.py --binary PATH --memcheck NAME   the same under valgrind's memcheck, which
                                                 must find no error and no leak
    scenarios.py --list                          the scenario names

Each scenario is one whole run (bench/wholerun.py) and a check of what was seen.
Every check prints the figures it judged, so a failure shows what happened.

Timing is judged from the releases the bench saw in the release set, each frame
against its own cycle's release.  A pause can only make an event late, so the
earliest of a run's offsets is a tight estimate and is held to a narrow window
([10.0, 10.5) s for a frame); the latest only has to stay inside its cycle.
"""

import argparse
import os
import re
import subprocess
import sys
import termios

import unit as facts
from scenario import Action, Scenario, SetSpec
from unit import READINGS, WORKER_NAMES
from wholerun import whole_run

HERE = os.path.dirname(os.path.abspath(__file__))
CYCLES, PERIOD, FRAME_OFFSET = facts.CYCLES, facts.PERIOD_S, facts.FRAME_OFFSET_S
# How far past its ideal moment the earliest frame, or the shortest period, of a
# run may come: a pause one second off fails.
EARLIEST_WINDOW = 0.5
# How late anything may be, in real seconds whatever the speed: on a busy
# machine an emulator's stall of half a second is twenty compressed seconds.
LATE_REAL_S = 5.0
CHANNEL_ENDS = facts.CHANNEL_ENDS
OPENED = re.compile(re.escape(facts.OPENED).replace(r"\{:x\}", "[0-9a-f]+"))


def commands(n, byte=0x41):
    return bytes([byte]) * n


class Check:
    def __init__(self, name):
        self.name, self.failures = name, []

    def expect(self, ok, what, seen):
        print(f"  {'ok ' if ok else 'BAD'} {what}: {seen}")
        if not ok:
            self.failures.append(what)


def frames_all_good(c, o, count=CYCLES):
    frames = o["frames"]
    bad = [i for i, f in enumerate(frames) if not f["ok"]]
    c.expect(len(frames) == count, f"{count} frames", len(frames))
    readings = " ".join(map(str, o["scenario"].get("readings", READINGS)))
    c.expect(not bad, f"every frame 1024 zero bytes then {readings}",
             f"bad frames {bad[:5]}{'...' if len(bad) > 5 else ''}, first readings "
             f"{frames[bad[0]]['readings'] if bad else '-'}")
    c.expect(o["line_trailing"] == 0, "no torn frame at the end of the line", o["line_trailing"])


def frame_timing(c, o, cycles=CYCLES):
    """Each frame against its own cycle's release, and the releases' period."""
    if "valgrind" in o["scenario"].get("runner", []):
        print("  --  timing not judged under valgrind, which slows every process")
        return
    releases, frames = o["releases"], o["frames"]
    c.expect(len(releases) == cycles, f"{cycles} releases seen in the release set", len(releases))
    offsets = [f["complete_at"] - r[0] for f, r in zip(frames, releases)]
    if offsets:
        earliest, latest = min(offsets), max(offsets)
        c.expect(FRAME_OFFSET <= earliest < FRAME_OFFSET + EARLIEST_WINDOW,
                 f"earliest frame {FRAME_OFFSET} s after its release, within {EARLIEST_WINDOW} s",
                 f"{earliest:.3f} s")
        late = LATE_REAL_S * o["speed"]
        c.expect(latest < FRAME_OFFSET + late,
                 f"no frame more than {LATE_REAL_S:g} real seconds late",
                 f"latest {latest:.3f} s, median {sorted(offsets)[len(offsets) // 2]:.3f} s")
    # Each release lies in [after, by]: a period is at most next.by - this.after
    # and at least next.after - this.by.
    longest = [b[1] - a[0] for a, b in zip(releases, releases[1:])]
    shortest = [b[0] - a[1] for a, b in zip(releases, releases[1:])]
    if longest:
        c.expect(min(longest) >= PERIOD and min(shortest) < PERIOD + EARLIEST_WINDOW,
                 f"releases {PERIOD} s apart, the shortest period within {EARLIEST_WINDOW} s",
                 f"bounds of the shortest: {min(shortest):.3f} to {min(longest):.3f} s, "
                 f"longest period at most {max(longest):.3f} s")


def expected_line_descriptor(harness):
    """The descriptor the line must get: after the three standard ones (opened
    on /dev/null where missing), whatever the harness itself holds at main, and
    the eight channel ends, made before the line."""
    taken = set(harness) | {0, 1, 2}

    def lowest_free():
        d = 0
        while d in taken:
            d += 1
        taken.add(d)
        return d

    for _ in range(CHANNEL_ENDS):
        lowest_free()
    return lowest_free()


def descriptors(c, o, nulls=()):
    """The controller's descriptors: the line where it must be, the channels
    below it, and the standard descriptors that had to be opened on /dev/null."""
    fds = {int(k): v for k, v in (o["controller_fds"] or {}).items()}
    if o["harness_fds"] is not None:
        want = expected_line_descriptor(o["harness_fds"])
        c.expect(fds.get(want) == o["line_device"],
                 f"the line is descriptor {want}: after 0-2, the harness's "
                 f"{sorted(set(o['harness_fds']) - {0, 1, 2})} and {CHANNEL_ENDS} channel ends",
                 f"{want} is {fds.get(want)}")
        pipes = [d for d, target in fds.items() if d < want and target.startswith("pipe:")]
        c.expect(len([d for d in pipes if d > 2]) == CHANNEL_ENDS,
                 "the channels were made before the line", f"pipes below it: {pipes}")
    for n in nulls:
        c.expect(fds.get(n) == "/dev/null", f"descriptor {n} closed at start is /dev/null",
                 fds.get(n))


def console(c, o, opened=None):
    if opened is None and o["harness_fds"] is not None:
        opened = f"{expected_line_descriptor(o['harness_fds']):x}"
    want = OPENED if opened is None else re.compile(re.escape(facts.OPENED.replace("{:x}", opened)))
    out = o["stdout"]
    end = facts.TERMINATING
    ok = out.endswith(end) and bool(want.fullmatch(out[: -len(end)]))
    c.expect(ok, "standard output is the Opened line, then Terminating, once each", repr(out))


def clean_exit(c, o, at=CYCLES * PERIOD):
    e = o["exit"]
    c.expect(e["code"] == 0, "controller exits with status 0", e)
    if not o["releases"]:
        # Nothing to time it from but the start, which an emulator's start-up
        # and a loaded machine move about.
        print("  --  end not timed: no release seen")
        return
    # From the moment before which the first release had certainly not happened.
    ended = e["at"] - o["releases"][0][0]
    c.expect(at <= ended <= at + LATE_REAL_S * o["speed"],
             f"controller ends {at} s after the first release, at most {LATE_REAL_S:g} real "
             "seconds later", f"{ended:.1f} s")


def no_reports(c, o):
    c.expect(not o["stderr_lines"], "nothing on standard error", o["stderr_head"][:200])


def workers_blocked(c, o, spin_limit_s=0.5):
    procs = o["processes"]
    c.expect(len(procs) == 6, "six workers", len(procs))
    for p in procs:
        name = WORKER_NAMES[p["worker"]]
        c.expect(p["state"] == "S", f"{name} worker left blocked", f"state {p['state']} {p.get('wchan', '')}")
        c.expect(p.get("cpu_s", 0) <= spin_limit_s, f"{name} worker never spun", f"{p.get('cpu_s')} s CPU")


def release_sets(c, o, release_mode=facts.SET_MODE, release_counts=None):
    by_key = {s["key"]: s for s in o["sets"]}
    n = facts.SEMAPHORES
    for key, mode in ((facts.RELEASE_KEY, release_mode), (facts.COMMAND_KEY, facts.SET_MODE)):
        s = by_key.get(key)
        c.expect(s is not None and s["nsems"] == n, f"set {key:#x} with {n} semaphores", s)
        if s:
            c.expect(s["mode"] == mode, f"set {key:#x} permissions {mode:o}", f"{s['mode']:o}")
    counts = by_key.get(facts.RELEASE_KEY, {}).get("counts")
    want = release_counts or [0] * n
    c.expect(counts == want, "release counts after the run", counts)


def no_controlling_terminal(c, o):
    ttys = [o["controller_tty"]] + [p.get("tty_nr") for p in o["processes"]]
    c.expect(all(t == 0 for t in ttys), "started as a session leader, no process takes the line "
             "as its controlling terminal", f"tty numbers {ttys}")


def consumed(c, o, n):
    c.expect(o["commands_consumed"] == n, f"{n} command bytes consumed, one per pass",
             f"{o['commands_consumed']} of {o['commands_written']} written, {o['commands_left']} left")


def line_left(c, o):
    b, a = o["line_before"], o["line_after"]
    c.expect(a.get("iflag") == b.get("iflag"), "input flags left as they were",
             f"{b.get('iflag'):#o} -> {a.get('iflag'):#o}")
    c.expect(a.get("ispeed") == b.get("ispeed") and a.get("ospeed") == b.get("ospeed"),
             "speed left as it was", f"{b.get('ispeed')} -> {a.get('ispeed')}")
    c.expect(a.get("vmin") == facts.LINE_CC["VMIN"] and a.get("vtime") == facts.LINE_CC["VTIME"],
             "VMIN {VMIN}, VTIME {VTIME}".format(**facts.LINE_CC),
             f"{a.get('vmin')} {a.get('vtime')}")


def acted_in_state(c, o, count):
    """Each action that had to land in a state did: the state was there when it
    acted, and a stop took the worker out of its wait."""
    acted = o["acted"]
    c.expect(len(acted) == count, f"{count} actions waited for their state", len(acted))
    for note in acted:
        a = note["action"]
        held = note["state_held"] and note.get("left_wait", True)
        c.expect(held, f"{a} landed in its state",
                 f"at {note['at']:.2f} s, state {'held' if note['state_held'] else 'not there'}"
                 + ("" if "left_wait" not in note else
                    f", {'left' if note['left_wait'] else 'still in'} its wait"))


def forty_good_frames_and_a_clean_end(c, o):
    frames_all_good(c, o)
    console(c, o)
    clean_exit(c, o)
    no_reports(c, o)


# --- the scenarios: (legend, scenario, check) ------------------------------------

def check_normal(c, o):
    forty_good_frames_and_a_clean_end(c, o)
    frame_timing(c, o)
    release_sets(c, o)
    workers_blocked(c, o)
    # All of them written before the unit started: the set-up kept them.
    consumed(c, o, CYCLES)
    c.expect(o["commands_left"] == 5, "the bytes waiting before start-up are still there, "
             "five left over", o["commands_left"])
    line_left(c, o)
    descriptors(c, o)
    no_controlling_terminal(c, o)


def check_stdin_stdout_closed(c, o):
    frames_all_good(c, o, count=2)
    frame_timing(c, o, cycles=2)
    descriptors(c, o, nulls=(0, 1))
    no_reports(c, o)


def check_closed_without_dev_null(c, o):
    frames_all_good(c, o, count=2)
    frame_timing(c, o, cycles=2)
    fds = {int(k): v for k, v in (o["controller_fds"] or {}).items()}
    channels = {v for d, v in fds.items() if d > 2 and v.startswith("pipe:")}
    held = [fds.get(n) for n in (0, 1)]
    c.expect(all(h and h.startswith("pipe:") and h not in channels for h in held) and
             held[0] != held[1],
             "descriptors 0 and 1 each held by a pipe of its own, neither the other's, a channel "
             "nor the line", f"0 is {held[0]}, 1 is {held[1]}, channels {sorted(channels)}")
    descriptors(c, o)
    c.expect(o["stdout"] == "", "the console's text is lost (standard output was closed, and no "
             "/dev/null to put there)", repr(o["stdout"]))
    no_reports(c, o)


def check_stdin_closed_without_dev_null(c, o):
    """Standard input closed alone, no /dev/null: the filler's pipe takes 0
    and a descriptor of its own for its write end, which it must close, or
    the channels and the line would move up by one."""
    frames_all_good(c, o, count=2)
    fds = {int(k): v for k, v in (o["controller_fds"] or {}).items()}
    held = fds.get(0) or ""
    others = [d for d, v in fds.items() if v == held and d != 0]
    c.expect(held.startswith("pipe:") and not others,
             "descriptor 0 the read end of a pipe of its own, its write end closed",
             f"0 is {held or None}, the same pipe also at {others}")
    descriptors(c, o)
    want = facts.OPENED.format(expected_line_descriptor(o["harness_fds"] or []))
    c.expect(o["stdout"] == want, "the Opened line names the line where it belongs",
             repr(o["stdout"]))
    no_reports(c, o)


def check_all_closed_short_set(c, o):
    frames_all_good(c, o, count=2)
    descriptors(c, o, nulls=(0, 1, 2))


def check_unread_stdout(c, o):
    frames_all_good(c, o)
    clean_exit(c, o)
    c.expect(o["exit"]["signal"] is None, "no signal ends the controller", o["exit"])
    no_reports(c, o)
    workers_blocked(c, o)


def check_descriptor_limit(c, o):
    frames_all_good(c, o)
    console(c, o, opened=f"{(o['nofile'] - 1):x}")
    clean_exit(c, o)
    workers_blocked(c, o)


def check_no_serial(c, o):
    console(c, o, opened="ffffffff")
    clean_exit(c, o)
    no_reports(c, o)
    c.expect(o["line_bytes"] == 0, "nothing on the line", o["line_bytes"])
    workers_blocked(c, o)


def check_leftover_counts(c, o):
    forty_good_frames_and_a_clean_end(c, o)
    release_sets(c, o, release_mode=0o666)
    workers_blocked(c, o)
    # Three passes on the leftover count, before the first release, then 40.
    consumed(c, o, CYCLES + 3)


def check_short_set(c, o):
    console(c, o)
    clean_exit(c, o)
    lines = o["stderr_lines"]
    c.expect(set(lines) == {"generak_downsem: Invalid argument"},
             "every report is the failed wait's line", list(lines)[:3])
    c.expect(sum(lines.values()) > CYCLES * 6, "one report per failed wait, many",
             sum(lines.values()))
    by_key = {s["key"]: s for s in o["sets"]}
    c.expect(by_key.get(facts.RELEASE_KEY, {}).get("nsems") == 3, "the short set is left as it was",
             by_key.get(facts.RELEASE_KEY))
    good = [f["ok"] for f in o["frames"]]
    c.expect(len(good) >= CYCLES and all(good), "frames keep coming, all correct",
             f"{len(good)} frames, {good.count(False)} bad")


def check_stop_cont(c, o):
    acted_in_state(c, o, 1)
    frames_all_good(c, o)
    console(c, o)
    clean_exit(c, o)
    c.expect(o["stderr_lines"] == {"generak_downsem: Interrupted system call": 1},
             "exactly one interrupted-wait report", o["stderr_lines"])
    # The receiver was the one stopped: its pass without a release takes a byte.
    consumed(c, o, CYCLES + 1)
    workers_blocked(c, o)


def check_xoff(c, o):
    acted_in_state(c, o, 2)
    forty_good_frames_and_a_clean_end(c, o)
    xoff, xon = [n["at"] for n in o["acted"]]
    done = [f["complete_at"] for f in o["frames"]]
    paused = [k + 1 for k, t in enumerate(done) if xoff < t < xon]
    c.expect(not paused, "nothing leaves while the line is paused", f"frames {paused}")
    # Frames 6 to 15 were made while the line was paused: all go on XON, together.
    held = done[5:15]
    c.expect(len(held) == 10 and min(held) >= xon and max(held) - min(held) < LATE_REAL_S * o["speed"],
             "frames 6 to 15 leave back to back on XON",
             f"XON at {xon:.1f} s, frames 6-15 from {min(held):.1f} to {max(held):.1f} s")
    c.expect(o["line_after"].get("iflag", 0) & termios.IXON, "start/stop control still on (IXON)",
             f"{o['line_after'].get('iflag'):#o}")
    c.expect(o["commands_left"] == 0, "XON/XOFF taken by the line, command bytes by the receiver",
             o["commands_left"])
    line_left(c, o)
    workers_blocked(c, o)


NOISE = bytes([0x03, 0x04, 0x0A, 0x0D, 0x1C, 0xFF]) + bytes(
    b for b in (i * 37 % 256 for i in range(400)) if b not in (0x11, 0x13))


def check_noise(c, o):
    forty_good_frames_and_a_clean_end(c, o)
    consumed(c, o, CYCLES)
    workers_blocked(c, o)


def check_hangup(c, o):
    acted_in_state(c, o, 1)
    console(c, o)
    clean_exit(c, o)
    no_reports(c, o)
    good = [f["ok"] for f in o["frames"]]
    c.expect(len(good) == 15 and all(good), "the 15 whole frames before the hang-up, none after",
             f"{len(good)} frames, {good.count(False)} bad, {o['line_trailing']} trailing bytes")
    workers_blocked(c, o)


def check_bench_stall(c, o):
    forty_good_frames_and_a_clean_end(c, o)
    frame_timing(c, o)
    c.expect(o["unseen_releases"] >= 2, "the releases the bench slept through found from the "
             "worker's records", o["unseen_releases"])


def check_stdout_file(c, o):
    console(c, o)
    clean_exit(c, o)
    frames_all_good(c, o)
    frame_timing(c, o)


def run(**fields):
    return Scenario(**fields)


def send(n, at="open"):
    """n command bytes from the peer."""
    return Action(at=at, write=commands(n).hex())


THREE_SEMAPHORES = SetSpec(key=facts.RELEASE_KEY, nsems=3, mode=0o666)
# Standard descriptors closed: on the real clock, since libfaketime's own
# descriptors would fill the gap.
REAL_CLOCK = dict(no_faketime=True, speed=1)

# name: (legend, scenario, check)
SCENARIOS = {
    "normal": ("normal run, started in a session of its own, its command bytes waiting "
               "before start-up",
               run(before_start=commands(CYCLES + 5).hex(), session_leader=True), check_normal),
    "no_serial": ("no serial device", run(serial=False), check_no_serial),
    "leftover_counts": ("leftover release set with counts from an earlier run",
                        run(sets=(SetSpec(key=facts.RELEASE_KEY, nsems=6, mode=0o666,
                                          counts=(0, 2, 0, 0, 0, 3)),),
                            actions=(send(50),)), check_leftover_counts),
    "short_set": ("leftover release set of three semaphores",
                  run(sets=(THREE_SEMAPHORES,), actions=(send(200),)), check_short_set),
    "stop_cont": ("the waiting receiver stopped and continued",
                  run(actions=(send(50), Action(at=25, stop=facts.RECEIVER, when="in_wait"),
                               Action(at=27, cont=facts.RECEIVER))), check_stop_cont),
    "xoff": ("the peer pauses the line for ten cycles",
             run(iflag_set=("IXON",),
                 actions=(send(40), Action(at=105, write="13", when={"frames": 5}),
                          Action(at=305, write="11", when={"frames": 5}))), check_xoff),
    "noise": ("line noise on the command side",
              run(actions=(Action(at="open", write=NOISE.hex()),)), check_noise),
    "hangup": ("the peer hangs up mid-run",
               run(actions=(send(40), Action(at=300, close_master=True, when={"frames": 15}))),
               check_hangup),
    "bench_stall": ("the bench held up across a whole pass of the heart-rate worker",
                    run(before_start=commands(40).hex(),
                        actions=(Action(at=95, bench_stall_s=0.6),
                                 Action(at=300, bench_stall_s=1.1))), check_bench_stall),
    "stdout_file": ("standard output to a file",
                    run(stdout="file", before_start=commands(40).hex()), check_stdout_file),
    "stdin_stdout_closed": ("standard input and output closed at start, two frames on the "
                            "real clock",
                            run(stdin="closed", stdout="closed", stop_after_frames=2,
                                **REAL_CLOCK), check_stdin_stdout_closed),
    "closed_without_dev_null": ("standard input and output closed at start, and no /dev/null "
                                "to open: two frames on the real clock",
                                run(stdin="closed", stdout="closed", dev_null=False,
                                    stop_after_frames=2, **REAL_CLOCK),
                                check_closed_without_dev_null),
    "stdin_closed_without_dev_null": ("standard input closed alone at start, and no /dev/null "
                                      "to open: two frames on the real clock",
                                      run(stdin="closed", dev_null=False, stop_after_frames=2,
                                          **REAL_CLOCK), check_stdin_closed_without_dev_null),
    "all_closed_short_set": ("all three standard descriptors closed and a release set of three "
                             "semaphores, two frames on the real clock",
                             run(stdin="closed", stdout="closed", stderr="closed",
                                 stop_after_frames=2, sets=(THREE_SEMAPHORES,), **REAL_CLOCK),
                             check_all_closed_short_set),
    "unread_stdout": ("standard output a pipe that nobody reads",
                      run(stdout="unread", before_start=commands(40).hex()), check_unread_stdout),
    "descriptor_limit": ("too few descriptors for the last two channels: their fields are zero",
                         run(nofile_after_harness=5, readings=(72, 70, 12, 0),
                             before_start=commands(40).hex()), check_descriptor_limit),
}


# --- the board binary under qemu-arm -cpu sa1110, on the real clock ------------

def check_board_normal(c, o):
    frames_all_good(c, o, count=2)
    frame_timing(c, o, cycles=2)
    c.expect(o["exit"] is None, "the controller still running after two cycles", o["exit"])
    workers_blocked(c, o)
    release_sets(c, o)
    line_left(c, o)
    lflag = o["line_after"].get("lflag", 0)
    clear, keep = facts.flags(facts.LINE_LFLAG_CLEAR), facts.flags(facts.LINE_CFLAG_SET)
    c.expect(not lflag & clear, f"{', '.join(facts.LINE_LFLAG_CLEAR)} off", f"{lflag:#o}")
    c.expect(not o["line_after"].get("oflag", 0) & facts.flags(facts.LINE_OFLAG_CLEAR), "OPOST off",
             o["line_after"].get("oflag"))
    c.expect(o["line_after"].get("cflag", 0) & keep == keep,
             f"{' and '.join(facts.LINE_CFLAG_SET)} on", f"{o['line_after'].get('cflag', 0):#o}")
    c.expect(o["stdout"] == facts.OPENED.format(expected_line_descriptor(o['harness_fds'] or [])),
             "the Opened line with the line's descriptor", repr(o["stdout"]))
    descriptors(c, o)
    no_controlling_terminal(c, o)
    no_reports(c, o)


def check_board_no_serial(c, o):
    c.expect(o["stdout"] == "Opened ttyS1 : ffffffff\n", "the failed open shown as ffffffff",
             repr(o["stdout"]))
    c.expect(o["line_bytes"] == 0, "nothing on the line", o["line_bytes"])
    no_reports(c, o)
    workers_blocked(c, o)


def check_board_short_set(c, o):
    lines = o["stderr_lines"]
    c.expect(set(lines) == {"generak_downsem: Invalid argument"},
             "every report is glibc's text for the failed wait", list(lines)[:3])
    c.expect(sum(lines.values()) > 100, "one report per failed wait, many", sum(lines.values()))
    frames_all_good(c, o, count=2)


def check_board_hangup(c, o):
    acted_in_state(c, o, 1)
    good = [f["ok"] for f in o["frames"]]
    c.expect(len(good) == 1 and all(good) and o["line_trailing"] == 0,
             "one whole frame before the hang-up, nothing after", f"{len(good)} frames")
    no_reports(c, o)
    workers_blocked(c, o)


def check_board_unread_stdout(c, o):
    frames_all_good(c, o, count=2)
    frame_timing(c, o, cycles=2)
    c.expect(o["exit"] is None, "the controller still running after two cycles: its Opened "
             "line into a pipe nobody reads did not end it", o["exit"])
    no_reports(c, o)
    workers_blocked(c, o)


BOARD = REAL_CLOCK
BOARD_SCENARIOS = {
    "normal": ("two cycles of a normal run, started in a session of its own",
               run(stop_after_frames=2, before_start=commands(5).hex(), session_leader=True,
                   **BOARD), check_board_normal),
    "no_serial": ("no serial device", run(serial=False, stop_at=12, **BOARD),
                  check_board_no_serial),
    "short_set": ("leftover release set of three semaphores",
                  run(stop_after_frames=2, sets=(THREE_SEMAPHORES,), **BOARD),
                  check_board_short_set),
    "hangup": ("the peer hangs up after the first frame",
               run(stop_at=31, before_start=commands(5).hex(),
                   actions=(Action(at=15, close_master=True, when={"frames": 1}),), **BOARD),
               check_board_hangup),
    # The whole run to its Terminating line is the board image's, on a
    # compressed clock; here the real one allows two cycles.
    "unread_stdout": ("standard output a pipe that nobody reads, two cycles",
                      run(stdout="unread", stop_after_frames=2, before_start=commands(5).hex(),
                          **BOARD), check_board_unread_stdout),
}


def board_runner():
    return {"runner": ("qemu-arm", "-cpu", "sa1110")}


def host_sets():
    """The unit's keys in the host's own IPC namespace."""
    sets = subprocess.run(["ipcs", "-s"], capture_output=True, text=True).stdout
    return [row.split()[0] for row in sets.splitlines() if row.startswith(("0x00001234", "0x00001235"))]


VALGRIND_NOTE = re.compile(
    r"^==\d+== ?(|Memcheck, .*|Copyright .*|Using Valgrind.*|Command: .*|HEAP SUMMARY:|"
    r"    in use at exit: .*|  total heap usage: .*|All heap blocks were freed.*|"
    r"For lists of detected .*|For counts of detected .*|ERROR SUMMARY: .*|LEAK SUMMARY:|"
    r"   (definitely|indirectly|possibly) lost: .*|   still reachable: .*|        suppressed: .*|"
    r"Use --track-origins.*|Reachable blocks .*|To see them, .*|Rerun with .*)$")


def memcheck_runner():
    # No gdbserver: its FIFOs in /tmp are named by the pid, which a run in
    # namespaces of its own shares with any other run beside it.
    return {"runner": ("valgrind", "--vgdb=no", "--leak-check=full", "--show-leak-kinds=all",
                       "--errors-for-leak-kinds=all", "--error-exitcode=99",
                       f"--suppressions={os.path.join(HERE, 'valgrind.supp')}")}


def split_valgrind(o):
    """Takes valgrind's lines out of the unit's standard error; returns them."""
    ours, theirs = {}, {}
    for line, n in o["stderr_lines"].items():
        (theirs if re.match(r"^==\d+==", line) else ours)[line] = n
    o["stderr_lines"] = ours
    return theirs


def check_memcheck(c, lines):
    reports = [l for l in lines if not VALGRIND_NOTE.match(l)]
    c.expect(not reports, "memcheck reports nothing in any of the seven processes", reports[:6])
    summaries = [l.split("== ", 1)[1] for l in lines if "ERROR SUMMARY" in l]
    c.expect(len(summaries) == 1 and summaries[0].startswith("ERROR SUMMARY: 0 errors"),
             "the controller's error summary", summaries)
    heap = [l.split("== ", 1)[1].strip() for l in lines if "total heap usage" in l or "in use at exit" in l]
    c.expect(any("in use at exit: 0 bytes" in h for h in heap), "nothing left allocated at exit", heap)


def command_line():
    parser = argparse.ArgumentParser(
        description="Whole-run scenarios of sa110_control on the bench, each judged.")
    parser.add_argument("--list", action="store_true", help="the host's scenario names")
    parser.add_argument("--list-board", action="store_true",
                        help="the board binary's scenario names (qemu-arm -cpu sa1110)")
    parser.add_argument("--binary", help="the unit to run")
    parser.add_argument("--probe", help="the descriptor probe, built as the unit is")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--arm", action="store_true", help="the armel build, under qemu-arm")
    where.add_argument("--board", action="store_true",
                       help="the board binary, under qemu-arm -cpu sa1110, on the real clock")
    where.add_argument("--memcheck", action="store_true", help="under valgrind's memcheck")
    parser.add_argument("names", nargs="*", metavar="NAME", help="scenarios to run")
    args = parser.parse_args()
    table = BOARD_SCENARIOS if args.board else SCENARIOS
    if not (args.list or args.list_board):
        if not args.binary:
            parser.error("--binary is needed to run a scenario")
        if not args.names:
            parser.error("name at least one scenario (--list shows them)")
        unknown = [n for n in args.names if n not in table]
        if unknown:
            parser.error(f"no such scenario: {', '.join(unknown)} (one of: {', '.join(table)})")
    return args, table


def main():
    args, table = command_line()
    if args.list or args.list_board:
        print("\n".join(BOARD_SCENARIOS if args.list_board else SCENARIOS))
        return 0
    extra = (arm_runner() if args.arm else board_runner() if args.board else
             memcheck_runner() if args.memcheck else {})
    probe = os.path.abspath(args.probe) if args.probe else None
    status = 0
    for name in args.names:
        legend, scenario, check = table[name]
        scenario = scenario.replace(**extra, **({"probe": probe} if probe else {}))
        sets_before = host_sets()
        o = whole_run(args.binary, scenario)
        if o is None:
            print(f"{name}: the bench failed")
            status = 1
            continue
        c = Check(name)
        print(f"{name}: {legend}")
        if "valgrind" in scenario.runner:
            check_memcheck(c, split_valgrind(o))
        check(c, o)
        left = dict(o["host_leftovers"], sets=[k for k in host_sets() if k not in sets_before])
        c.expect(not any(left.values()), "nothing left on the host: sets, processes, /dev/shm files", left)
        print(f"{name}: {'PASS' if not c.failures else 'FAIL: ' + '; '.join(c.failures)}")
        status |= bool(c.failures)
    return status


def arm_runner():
    return {"runner": ("qemu-arm",), "pass_env": "qemu",
            "faketime": "/usr/lib/arm-linux-gnueabi/faketime/libfaketime.so.1"}


if __name__ == "__main__":
    sys.exit(main())
