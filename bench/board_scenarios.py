#!/usr/bin/env python3
"""Whole runs of the board binary under Linux on qemu's SA-1110 model, judged.

    board_scenarios.py --unit SA110_CONTROL --init BOARD_INIT --monitor STATUS_MONITOR NAME
    board_scenarios.py --list

Each scenario boots the board image (bench/board_image.py) once and checks
what the init saw on the guest's own clock, what status_monitor decoded from
the emulated UART, and what the unit printed.  Every check prints the figures
it judged.
"""
import argparse
import os
import sys
import termios

import board_image
import unit as facts
from board_image import ACK, BoardImageError, exact, frames_left_at, kernel, run
from scenarios import EARLIEST_WINDOW, FRAME_OFFSET, Check

CYCLES, PERIOD = facts.CYCLES, facts.PERIOD_S
# After 0-2 and the channel ends: no harness on a board.
LINE_DESCRIPTOR = 3 + facts.CHANNEL_ENDS
CFLAG_SET = facts.flags(facts.LINE_CFLAG_SET)
LFLAG_CLEAR = facts.flags(facts.LINE_LFLAG_CLEAR)
OFLAG_CLEAR = facts.flags(facts.LINE_OFLAG_CLEAR)
# What the SA-11x0 driver gives a port before anyone sets it.
DRIVER_IFLAG = facts.flags(("ICRNL", "IXON"))


def frames_exact(c, o, count):
    frames = o["frames"]
    good = [f for f in frames if exact(f)]
    c.expect(len(frames) == count and len(good) == count,
             f"{count} byte-exact frames decoded by status_monitor through the UART",
             f"{len(frames)} frames, {len(good)} exact")
    c.expect(o["monitor_exit"] == 0, "the monitor ended cleanly", o["monitor_exit"])


def timing(c, o, count):
    """Releases and frames on the guest's clock: each frame is complete once the
    UART's transmit count reaches it, judged against its own release."""
    releases = o["releases"]
    c.expect(len(releases) == count, f"{count} releases seen inside the guest", len(releases))
    offsets = [t - r[0] for t, r in zip(frames_left_at(o), releases)]
    if offsets:
        c.expect(FRAME_OFFSET <= min(offsets) < FRAME_OFFSET + EARLIEST_WINDOW,
                 f"earliest frame {FRAME_OFFSET} s after its release, within {EARLIEST_WINDOW} s",
                 f"{min(offsets):.4f} s")
        c.expect(max(offsets) < PERIOD, "every frame inside its own cycle",
                 f"latest {max(offsets):.4f} s")
    periods = [b[1] - a[0] for a, b in zip(releases, releases[1:])]
    if periods:
        c.expect(min(periods) >= PERIOD and min(b[0] - a[1] for a, b in zip(releases, releases[1:]))
                 < PERIOD + EARLIEST_WINDOW, f"releases {PERIOD} s apart",
                 f"shortest at most {min(periods):.4f} s")


def line_settings(c, o):
    s = o["settings"] or {}
    c.expect(s.get("cflag", 0) & CFLAG_SET == CFLAG_SET,
             f"read back from the driver: {' and '.join(facts.LINE_CFLAG_SET)}",
             f"{s.get('cflag', 0):#o}")
    c.expect(not s.get("lflag", LFLAG_CLEAR) & LFLAG_CLEAR,
             f"{', '.join(facts.LINE_LFLAG_CLEAR)} off", f"{s.get('lflag', 0):#o}")
    c.expect(not s.get("oflag", OFLAG_CLEAR) & OFLAG_CLEAR, "OPOST off", f"{s.get('oflag', 0):#o}")
    want = (facts.LINE_CC["VMIN"], facts.LINE_CC["VTIME"])
    c.expect((s.get("vmin"), s.get("vtime")) == want, "VMIN {}, VTIME {}".format(*want),
             (s.get("vmin"), s.get("vtime")))
    c.expect(s.get("iflag") == DRIVER_IFLAG, "input flags as the driver had them (ICRNL IXON)",
             f"{s.get('iflag', 0):#o}")


def sets(c, o):
    by_key = {s["key"]: s for s in o["sets"]}
    for key in facts.KEYS:
        s = by_key.get(key, {})
        c.expect(s.get("nsems") == facts.SEMAPHORES and s.get("mode") == facts.SET_MODE and
                 s.get("counts") == [0] * facts.SEMAPHORES,
                 f"set {key:#x}: {facts.SEMAPHORES} semaphores, owner-only, all counts 0", s)


def workers(c, o, controller_running):
    procs = o["processes"]
    blocked = [p for p in procs if p["state"] == "S" and p["wchan"].endswith("semtimedop")]
    c.expect(len(blocked) == 6, "six workers blocked in their semaphore waits",
             [(p["pid"], p["state"], p["wchan"]) for p in procs])
    c.expect(all(p["tty_nr"] == 0 for p in procs), "no process took the line as its "
             "controlling terminal", [p["tty_nr"] for p in procs])
    mem = [(p["pid"], p["rss_kib"], p["pss_kib"]) for p in procs]
    print(f"  --  resident and proportional memory (KiB) per process: {mem}")
    c.expect(len(procs) == 6 + controller_running, "the controller still running"
             if controller_running else "the controller gone", len(procs))


def console(c, o, opened, ended, stderr="", stderr_legend="nothing on standard error"):
    """The console lines and, for a run that ended, its end; stderr: what
    standard error must hold exactly (None: judged by the caller)."""
    want = facts.OPENED.format(opened) + (facts.TERMINATING if ended else "")
    c.expect(o["stdout"] == want, "the console lines", repr(o["stdout"]))
    if stderr is not None:
        c.expect(o["stderr"] == stderr, stderr_legend, repr(o["stderr"][:100]))
    if ended:
        ended_cleanly(c, o)


def check_icount_run(c, o):
    frames_exact(c, o, CYCLES)
    timing(c, o, CYCLES)
    console(c, o, LINE_DESCRIPTOR, ended=True)
    # One command byte after each frame; each pass but the first takes one.
    c.expect(o["queued"] == 1, "command bytes consumed one per cycle: 39 of 40, the last "
             "left after the last release", f"{o['answers']} sent, {o['queued']} left")
    line_settings(c, o)
    sets(c, o)
    workers(c, o, controller_running=False)


def check_real_clock(c, o):
    frames_exact(c, o, 2)
    timing(c, o, 2)
    console(c, o, LINE_DESCRIPTOR, ended=False)
    c.expect(o["queued"] == 1, "command bytes consumed one per cycle", o["queued"])
    line_settings(c, o)
    sets(c, o)
    workers(c, o, controller_running=True)


def check_no_device(c, o):
    console(c, o, 0xFFFFFFFF, ended=True)
    c.expect(not o["frames"] and not o["tx"], "nothing on the line", (len(o["frames"]), o["tx"]))
    c.expect(len(o["releases"]) == CYCLES, "40 releases all the same", len(o["releases"]))
    sets(c, o)
    workers(c, o, controller_running=False)


def ended_cleanly(c, o):
    e = o["exit"] or {}
    if not o["releases"]:
        # No worker waits (a set too short): nothing to time the end from.
        c.expect(e.get("code") == 0 and e.get("signal") is None, "status 0, no signal", e)
        print("  --  end not timed: no release seen")
        return
    c.expect(e.get("code") == 0 and e.get("signal") is None and
             800 <= e.get("at", 0) - o["releases"][0][0] < 801,
             "status 0, no signal, 800 s after the first release (guest clock)", e)


def reported(c, o, start, want, legend):
    seen = [r for r in o["all_reports"] if r.startswith(start)]
    c.expect(seen == want, legend, seen)


def check_unread_stdout(c, o):
    frames_exact(c, o, CYCLES)
    timing(c, o, CYCLES)
    reported(c, o, "stdout", ["stdout unread"], "the unit's standard output a pipe whose reader "
             "had gone before the start")
    c.expect(o["stdout"] == "" and o["stderr"] == "", "its console text lost, nothing on "
             "standard error", (o["stdout"], o["stderr"]))
    ended_cleanly(c, o)
    workers(c, o, controller_running=False)


def check_portless(c, o):
    reported(c, o, "portless node", ["portless node kept 4 65"],
             "/dev/ttyS1 the 8250 driver's node (4, 65), with no port behind it")
    console(c, o, LINE_DESCRIPTOR, ended=True)
    c.expect(not o["frames"] and not o["tx"], "the open succeeds, and nothing leaves the "
             "UART", (len(o["frames"]), o["tx"]))
    c.expect(len(o["releases"]) == CYCLES, "40 releases all the same", len(o["releases"]))
    sets(c, o)
    workers(c, o, controller_running=False)


def check_leftover_counts(c, o):
    reported(c, o, "scenario set", [f"scenario set {facts.RELEASE_KEY:#x} 6 666 0 2 0 0 0 3"],
             "a release set left with counts before the start")
    frames_exact(c, o, CYCLES)
    console(c, o, LINE_DESCRIPTOR, ended=True)
    by_key = {s["key"]: s for s in o["sets"]}
    release = by_key.get(facts.RELEASE_KEY, {})
    c.expect(release.get("mode") == 0o666 and release.get("counts") == [0] * facts.SEMAPHORES,
             "the leftover set attached as it was (mode 666), every count taken", release)
    # The receiver's three leftover passes come before the first frame, with
    # nothing to read: the bytes go as in a normal run.
    c.expect(o["queued"] == 1, "command bytes: 39 of 40 consumed, the last left",
             f"{o['answers']} sent, {o['queued']} left")
    workers(c, o, controller_running=False)


def check_short_set(c, o):
    reported(c, o, "scenario set", [f"scenario set {facts.RELEASE_KEY:#x} 3 666 0 0 0"],
             "a release set of three semaphores left before the start")
    console(c, o, LINE_DESCRIPTOR, ended=True, stderr=None)
    # The init relays the first of them and tallies all.
    first = o["stderr"].split("\n", 1)[0]
    c.expect(first == "generak_downsem: Invalid argument" and o["errors_unlike_first"] == 0,
             "every report is the failed wait's line",
             f"{first!r}, {o['errors_unlike_first']} unlike it")
    c.expect((o["error_lines"] or 0) > CYCLES * 6, "one report per failed wait, many",
             o["error_lines"])
    by_key = {s["key"]: s for s in o["sets"]}
    c.expect(by_key.get(facts.RELEASE_KEY, {}).get("nsems") == 3,
             "the short set is left as it was", by_key.get(facts.RELEASE_KEY))
    good = [exact(f) for f in o["frames"]]
    c.expect(len(good) >= CYCLES and all(good), "frames keep coming, all exact",
             f"{len(good)} frames, {good.count(False)} bad")


def check_stop_cont(c, o):
    acts = [(a["act"], a["worker"], a.get("in_wait"), a.get("left_wait")) for a in o["acts"]]
    c.expect(acts == [("stop", 5, 1, 1), ("cont", 5, None, None)],
             "the receiver stopped in its wait, which the stop broke off, and continued", acts)
    if len(o["acts"]) == 2:
        print(f"  --  stopped at {o['acts'][0]['t']:.3f} s, continued at {o['acts'][1]['t']:.3f} s")
    frames_exact(c, o, CYCLES)
    timing(c, o, CYCLES)
    console(c, o, LINE_DESCRIPTOR, ended=True,
            stderr=f"{facts.FAILED_WAIT}: Interrupted system call\n",
            stderr_legend="exactly one interrupted-wait report")
    # On the continue, its pass without a release takes the byte waiting, and
    # the pass of the release it missed, straight after, finds none in its
    # second: one pass more than releases, the bytes as in a normal run.  (On
    # the compressed host clock that second is 40 long, and takes one more.)
    c.expect(o["queued"] == 1, "command bytes: 39 of 40 consumed, the last left",
             f"{o['answers']} sent, {o['queued']} left")
    workers(c, o, controller_running=False)


def check_noise(c, o):
    c.expect(len(o["acted"]) == 1 and o["acted"][0]["state_held"],
             f"{len(NOISE)} stray bytes at once from the ground once the first frame was in",
             o["acted"])
    frames_exact(c, o, CYCLES)
    timing(c, o, CYCLES)
    console(c, o, LINE_DESCRIPTOR, ended=True)
    # The first pass, before the first frame, found none; each of the 39 after
    # takes exactly one.
    c.expect(o["queued"] == len(NOISE) - (CYCLES - 1), "each later pass took exactly one stray "
             "byte", f"{len(NOISE)} sent, {o['queued']} left")
    line_settings(c, o)
    workers(c, o, controller_running=False)


def check_xoff(c, o):
    acted = o["acted"]
    c.expect([a["sent"] for a in acted] == ["XOFF", "XON"] and all(a["state_held"] for a in acted),
             "XOFF after exactly 5 whole frames had left, XON once release 16 was seen", acted)
    # Each landed when the UART's receive count took it: after the five
    # answers, XOFF is the sixth byte in, XON the seventh.
    def landed(byte):
        return next((t for n, t in o["rx"] if n >= byte), None)

    xoff, xon = landed(6), landed(7)
    c.expect(xoff is not None and xon is not None, "XOFF and XON taken in by the UART",
             o["rx"][:8])
    frames = frames_left_at(o)
    frames_exact(c, o, CYCLES)
    if xoff is None or xon is None or len(frames) < CYCLES:
        return
    # The init reads the transmit count, then the receive count, in one look:
    # the look that first sees XON has read the count a moment before.
    same_look = 0.001
    during = [n for n, t in o["tx"] if xoff < t < xon - same_look]
    c.expect(all(n == 5 * facts.FRAME_SIZE for n in during),
             "nothing leaves the UART while paused (its transmit count stands still)",
             f"XOFF at {xoff:.3f} s, XON at {xon:.3f} s, counts between {sorted(set(during))}")
    held = frames[5:15]
    c.expect(min(held) >= xon - same_look and max(held) - min(held) < 1.0,
             "frames 6 to 15, made while paused, leave whole and back to back on XON",
             f"from {min(held) - xon:.3f} to {max(held) - xon:.3f} s after XON")
    later = [t - r[0] for t, r in zip(frames[15:], o["releases"][15:])]
    c.expect(later and FRAME_OFFSET <= min(later) and max(later) < FRAME_OFFSET + EARLIEST_WINDOW,
             "every later frame on time", f"{min(later):.4f} to {max(later):.4f} s after "
             "its release" if later else later)
    c.expect((o["settings"] or {}).get("iflag", 0) & termios.IXON,
             "start/stop control still on (IXON)", f"{(o['settings'] or {}).get('iflag', 0):#o}")
    console(c, o, LINE_DESCRIPTOR, ended=True)
    workers(c, o, controller_running=False)


def later_runs(o):
    """A boot that started the unit twice, split at the second start: each
    run's releases and frames (when each had left the UART), and each of the
    second run's frames placed in its cycle (the latest of that run's
    releases before it) with its offset from that release."""
    start = o["starts"][0] if o["starts"] else float("inf")
    frames = frames_left_at(o)
    runs = []
    for inside in (lambda t: t < start, lambda t: t >= start):
        runs.append(([r for r in o["releases"] if inside(r[0])], [t for t in frames if inside(t)]))
    releases = runs[1][0]
    placed = []
    for t in runs[1][1]:
        k = max((i for i, r in enumerate(releases) if r[0] <= t), default=None)
        placed.append((k + 1, t - releases[k][0]) if k is not None else (0, float("nan")))
    return runs, placed


def two_runs(c, o):
    """Both controllers ended with status 0 and the second started at once;
    the first run exact, each frame in its own cycle; the second's releases
    20 s apart.  Returns the second run's frames placed in their cycles."""
    exits = [(e.get("code"), e.get("signal")) for e in o["exits"]]
    c.expect(exits == [(0, None), (0, None)], "two controllers, each ended with status 0", exits)
    gap = o["starts"][0] - o["exits"][0]["at"] if o["starts"] and o["exits"] else None
    c.expect(gap is not None and 0 <= gap < 0.5, "the second started once the first had ended",
             f"{gap} s after" if gap is not None else o["starts"])
    c.expect(o["stdout"] == (facts.OPENED.format(LINE_DESCRIPTOR) + facts.TERMINATING) * 2,
             "each run's console lines", repr(o["stdout"]))
    c.expect(o["stderr"] == "", "nothing on standard error", repr(o["stderr"][:100]))
    ((first_releases, first_frames), (releases, _)), placed = later_runs(o)
    offsets = [t - r[0] for t, r in zip(first_frames, first_releases)]
    c.expect(len(first_releases) == CYCLES and len(first_frames) == CYCLES and offsets and
             FRAME_OFFSET <= min(offsets) and max(offsets) < FRAME_OFFSET + EARLIEST_WINDOW,
             f"the first run: {CYCLES} releases, each frame {FRAME_OFFSET} s after its own",
             f"{len(first_releases)} releases, {len(first_frames)} frames, offsets "
             f"{min(offsets, default=0):.4f} to {max(offsets, default=0):.4f} s")
    periods = [b[0] - a[0] for a, b in zip(releases, releases[1:])]
    c.expect(len(releases) == CYCLES and periods and
             PERIOD - 0.01 < min(periods) and max(periods) < PERIOD + 0.01,
             f"the second run: {CYCLES} releases, {PERIOD} s apart (seen as its controller's "
             "sleeps)", f"{len(releases)}, {min(periods, default=0):.4f} to "
             f"{max(periods, default=0):.4f} s apart")
    print("  --  the second run's frames (cycle, seconds after its release): " +
          ", ".join(f"({k}, {dt:.3f})" for k, dt in placed))
    return placed


# What this kernel does with a second run while the first run's six workers
# still wait, pinned so that a change is seen and explained.  Each release
# goes to the worker that has waited longest on each semaphore.  The second
# run's first release comes just after its forks, before its own workers are
# in their waits: it goes to the first run's six.  The first run's
# temperature/battery worker, whose pass takes no time, is back in its wait
# before its twin of the second run has reached its own; every other worker of
# the first run comes back later than its twin.  From then on the families
# take the releases in turn, but the temperature/battery workers out of step
# with the rest: in the even cycles the second run's sender has its heart-rate
# record but no temperature record, and waits; in the odd ones it gets it at
# the release and sends at once, and the first run's sender sends 10 s later
# with a temperature record a cycle old.  No frame in the even cycles, two in
# the odd ones after the first, 39 in all, and one sender left in a read.
LATER_RUN_SEEN = [(1, 10.0)] + [(k, dt) for k in range(3, CYCLES, 2) for dt in (0.0, 10.0)]


def check_later_run(c, o):
    placed = two_runs(c, o)
    frames_exact(c, o, CYCLES + len(placed))
    seen = [(k, round(dt, 1)) for k, dt in placed]
    c.expect(seen == LATER_RUN_SEEN, "the second run beside the first run's workers, as this "
             "kernel runs it: no frame in the even cycles, two in the odd ones after the first, "
             "at its release and 10 s after it, 39 in all",
             f"{len(seen)} frames, cycles {[k for k, _ in seen][:8]}..., offsets "
             f"{sorted(set(dt for _, dt in seen))}")
    procs = o["processes"]
    c.expect(len(procs) == 12 and all(p["state"] == "S" for p in procs),
             "both families' twelve workers left blocked", len(procs))
    wchans = sorted(p["wchan"] for p in procs)
    c.expect(wchans == ["__do_semtimedop"] * 11 + ["pipe_read"],
             "eleven in their semaphore waits, one sender in the read of a record that will "
             "not come", wchans)


def check_later_run_ended_first(c, o):
    first_controller = o["acts"][0]["worker"] if o["acts"] else None
    c.expect([(a["act"], a.get("ended")) for a in o["acts"]] == [("end_group", 6)],
             "the first run's process group ended before the second start: its six workers",
             o["acts"])
    placed = two_runs(c, o)
    frames_exact(c, o, 2 * CYCLES)
    cycles = [k for k, _ in placed]
    offsets = [dt for _, dt in placed]
    c.expect(cycles == list(range(1, CYCLES + 1)) and
             FRAME_OFFSET <= min(offsets) and max(offsets) < FRAME_OFFSET + EARLIEST_WINDOW,
             f"the second run exact: one frame a cycle, each {FRAME_OFFSET} s after its own "
             "release", f"{len(placed)} frames, offsets {min(offsets, default=0):.4f} to "
             f"{max(offsets, default=0):.4f} s")
    workers(c, o, controller_running=False)
    c.expect(first_controller is not None and
             all(p["pid"] > first_controller + 6 for p in o["processes"]),
             "no process of the first run left", [p["pid"] for p in o["processes"]])


# The stray bytes the ground sends at once: every control character a
# canonical line would act on, and more, but not XON or XOFF.
NOISE = bytes([0x03, 0x04, 0x0A, 0x0D, 0x1C, 0xFF, 0x7F, 0x15, 0x1A, 0x00]) * 10

# name: (legend, how the image is run, check); the names are the host's for the
# same scenario.
SCENARIOS = {
    "normal": ("a whole run on the instruction-counted clock",
               {"icount": True}, check_icount_run),
    "real_clock": ("two cycles on the real clock", {"frames": 2}, check_real_clock),
    "no_serial": ("no /dev/ttyS1, a whole run on the instruction-counted clock",
                  {"icount": True, "nodevice": True}, check_no_device),
    "portless_node": ("/dev/ttyS1 a node with no port behind it, a whole run on the "
                      "instruction-counted clock",
                      {"icount": True, "portless": True}, check_portless),
    "unread_stdout": ("standard output a pipe that nobody reads, a whole run on the "
                      "instruction-counted clock",
                      {"icount": True, "scenario": "unread_stdout"}, check_unread_stdout),
    "leftover_counts": ("leftover release set with counts from an earlier run",
                        {"icount": True, "scenario": "leftover_counts"}, check_leftover_counts),
    "short_set": ("leftover release set of three semaphores, a whole run on the "
                  "instruction-counted clock", {"icount": True, "scenario": "short_set"},
                  check_short_set),
    "stop_cont": ("the waiting receiver stopped and continued a cycle later",
                  {"icount": True, "scenario": "stop_cont"}, check_stop_cont),
    "noise": ("line noise on the command side: a hundred stray bytes after the first frame",
              {"icount": True, "send": b"", "burst": (1, NOISE)}, check_noise),
    # XON once release 16 is seen: frame 15 is made by then (its heart rate
    # comes 10 s after release 15), and frame 16 not yet.
    "xoff": ("the ground pauses the line after five frames, for ten cycles",
             {"icount": True, "xoff": (5, 16)}, check_xoff),
    "later_run": ("the unit started again once the first controller had ended, the first "
                  "run's workers left as they are", {"icount": True, "scenario": "later_run",
                                                     "send": ACK * 2 * CYCLES}, check_later_run),
    "later_run_ended_first": ("the same with the first run's process group ended first, as the "
                              "board's start script does",
                              {"icount": True, "scenario": "later_run_ended_first",
                               "send": ACK * 2 * CYCLES}, check_later_run_ended_first),
}


def judged(name, o):
    """A scenario's checks over one boot's observations, live or replayed."""
    c = Check(name)
    c.expect(o["done"], "the init reported to the end", o["reports"])
    SCENARIOS[name][2](c, o)
    return c


def main():
    parser = argparse.ArgumentParser(
        description="Whole runs of the board binary under Linux on qemu's SA-1110 model, judged.")
    parser.add_argument("--list", action="store_true", help="the scenario names")
    parser.add_argument("--unit", help="the board binary")
    parser.add_argument("--init", help="the image's init")
    parser.add_argument("--monitor", help="status_monitor, built for this machine")
    parser.add_argument("--record", metavar="DIR",
                        help="also keep each boot's recording, DIR/NAME.console, for the judges' "
                             "tests")
    parser.add_argument("names", nargs="*", metavar="NAME", help="scenarios to run")
    args = parser.parse_args()
    if args.list:
        print("\n".join(SCENARIOS))
        return 0
    if not (args.unit and args.init and args.monitor):
        parser.error("--unit, --init and --monitor are needed to run a scenario")
    unknown = [n for n in args.names if n not in SCENARIOS]
    if unknown or not args.names:
        parser.error(f"no such scenario: {', '.join(unknown)}" if unknown else
                     f"name at least one scenario (one of: {', '.join(SCENARIOS)})")
    unit, init, monitor = (os.path.abspath(p) for p in (args.unit, args.init, args.monitor))
    if not os.path.exists(monitor):
        raise SystemExit(f"{monitor} missing: build the host preset first "
                         "(./run_tests.sh does)")
    zimage = kernel()
    status = 0
    for name in args.names:
        legend, scenario, check = SCENARIOS[name]
        try:
            o = run(unit, init, monitor, zimage, **scenario)
        except BoardImageError as e:
            print(f"{name}: {legend}\n  BAD {e}\n{name}: FAIL: the board image failed")
            status = 1
            continue
        print(f"{name}: {legend} ({o['real_s']:.1f} real seconds)")
        if args.record:
            board_image.record(os.path.join(args.record, f"{name}.console"), o)
        c = judged(name, o)
        if not o["done"]:
            print("  --  the console's last lines:\n" + "\n".join(f"      {l}" for l in o["kernel_tail"]))
            print(f"  --  the whole console, qemu's messages and its command: {o['log']}")
        print(f"{name}: {'PASS' if not c.failures else 'FAIL: ' + '; '.join(c.failures)}")
        status |= bool(c.failures)
    return status


if __name__ == "__main__":
    sys.exit(main())
