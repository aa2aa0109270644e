#!/usr/bin/env python3
"""A whole run of the unit with the status monitor at the far end of the line.

    simulate.py --binary SA110_CONTROL --monitor STATUS_MONITOR [--speed N] [--send BYTES]
                [--listen [ADDRESS:]PORT]
    simulate.py --board --unit BOARD_BINARY --init BOARD_INIT --monitor STATUS_MONITOR [--real]
    simulate.py --ward N --binary SA110_CONTROL --monitor STATUS_MONITOR --view WARD_VIEW
                [--speed N] [--listen [ADDRESS:]PORT]

Shows the cycles go by and each frame as the monitor decodes it, then a summary.
--speed N: how many times faster than real the unit's clock runs, 1 to 1000
(default 40).  --send BYTES: the command bytes the monitor sends back, one after
each frame (C escapes allowed, as for status_monitor); by default one per frame,
as a ground station answering would.  --listen [ADDRESS:]PORT: the monitor also
serves the watch as a live page (status_monitor --listen), whose address it says
at the start.  --ward N: a ward of N such units, each with its station, on one
bus (nats-server), seen on one ward view's page until Ctrl-C.
"""
import argparse
import math
import os
import re
import statistics
import sys

import unit as facts
from unit import WORKER_NAMES
from wholerun import whole_run

EXPECTED = dict(zip(("heart rate", "temperature", "battery", "respiration"), facts.READINGS))
MONITOR_LINE = re.compile(r"^\S+ \S+  frame (\d+) .*heart rate (\d+)  temperature (\d+)  battery (\d+)  "
                          r"respiration (\d+)  picture (\d+) bytes, (all zero|not all zero)")
ANSWER = "\\x06" * 40  # ACK after every frame


class Refusal(Exception):
    """A command line that cannot be taken; the message says why."""


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise Refusal(message)


def speed_of(text):
    try:
        speed = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"--speed must be a number, not {text!r}") from None
    if not math.isfinite(speed) or not 1 <= speed <= 1000:
        raise argparse.ArgumentTypeError(
            f"--speed must be from 1 to 1000 (what libfaketime handles), not {text}")
    return speed


def ward_size(text):
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"--ward must be a whole number, not {text!r}") from None
    if not 1 <= n <= 60:
        raise argparse.ArgumentTypeError(f"--ward must be from 1 to 60 units, not {n}")
    return n


def parser():
    p = Parser(prog="simulate", description="A whole run of the unit with the status monitor "
               "at the far end of the line.",
               formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    # The binaries are the ./simulate script's to give, not the person's.
    p.add_argument("--binary", help=argparse.SUPPRESS)
    p.add_argument("--monitor", help=argparse.SUPPRESS)
    p.add_argument("--only-check", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--speed", type=speed_of, default=40.0,
                   help="how many times faster than real the unit's clock runs, 1 to 1000")
    p.add_argument("--send", default=ANSWER,
                   help="the command bytes the monitor sends back, one after each frame "
                        "(C escapes; default: an ACK, \\x06, after each of the 40)%(default).0s")
    p.add_argument("--listen", metavar="[ADDRESS:]PORT",
                   help="the monitor also serves the watch as a live page there (0: any free "
                        "port); its address is said at the start%(default).0s")
    p.add_argument("--board", action="store_true",
                   help="the board binary under Linux on qemu's SA-1110 model%(default).0s")
    p.add_argument("--ward", type=ward_size, metavar="N",
                   help="a ward: N units (1 to 60), each with its station, one bus and one "
                        "ward view, whose page's address is said; until Ctrl-C%(default).0s")
    p.add_argument("--view", help=argparse.SUPPRESS)
    p.add_argument("--unit", help=argparse.SUPPRESS)
    p.add_argument("--init", help=argparse.SUPPRESS)
    p.add_argument("--real", action="store_true",
                   help="with --board: on the real clock%(default).0s")
    return p


def options(args):
    """The options as a dict, or the message that refuses them."""
    p = parser()
    try:
        opts = p.parse_args(args)
        if opts.only_check:
            # The script asks before it installs and builds anything.
            return {"--only-check": True}
        if opts.board:
            if not (opts.unit and opts.init and opts.monitor):
                p.error("--board needs --unit, --init and --monitor")
            if opts.listen is not None:
                p.error("--listen is for the run on this machine, not --board")
            if opts.ward is not None:
                p.error("--ward is for the runs on this machine, not --board")
        elif opts.ward is not None and not (opts.binary and opts.monitor and opts.view):
            p.error("--ward needs --binary, --monitor and --view")
        elif not opts.binary or not opts.monitor:
            p.error("--binary and --monitor are needed")
    except Refusal as e:
        return str(e)
    return {"--binary": opts.binary, "--monitor": opts.monitor, "--speed": opts.speed,
            "--send": opts.send, "--board": opts.board, "--unit": opts.unit,
            "--init": opts.init, "--real": opts.real, "--listen": opts.listen,
            "--ward": opts.ward, "--view": opts.view}


def refuse(problem):
    print(f"simulate: {problem}", file=sys.stderr)
    print(parser().format_usage().rstrip(), file=sys.stderr)
    return 2


def board_main(opts):
    """The board image: the board binary under Linux on qemu's SA-1110 model."""
    import board_image
    real = opts["--real"]
    print("sa110_control on the board image: Linux on qemu's SA-1110 model, the unit's line "
          "the chip's UART, status_monitor at its far end")
    print("  " + ("on the real clock: about 800 s" if real else
                  "on qemu's instruction-counted clock, which skips idle time: 800 guest "
                  "seconds in under a minute"), flush=True)
    zimage = board_image.kernel()
    try:
        o = board_image.run(opts["--unit"], opts["--init"], opts["--monitor"], zimage,
                            icount=not real, live=True)
    except KeyboardInterrupt:
        print("\nsimulate: interrupted", file=sys.stderr)
        return 130
    except board_image.BoardImageError as e:
        print(f"simulate: {e}", file=sys.stderr)
        return 1
    frames = o["frames"]
    good = [f for f in frames if board_image.exact(f)]
    offsets = sorted(t - r[0] for t, r in zip(board_image.frames_left_at(o), o["releases"]))
    print("\nsummary (times on the guest's clock)")
    print(f"  frames received   {len(frames)} of 40, {len(frames) - len(good)} bad")
    if offsets:
        print(f"  frame after its release   min {offsets[0]:.3f} s, median "
              f"{statistics.median(offsets):.3f} s, max {offsets[-1]:.3f} s")
    print(f"  boot to Opened    {o['opened_at']:.3f} s")
    e = o["exit"] or {}
    print(f"  controller        exit status {e.get('code')} at {e.get('at', 0):.1f} s")
    for line in o["stdout"].splitlines():
        print(f"  console           {line}")
    print(f"  standard error    {len(o['stderr'].splitlines())} lines")
    if o["queued"] is not None:
        print(f"  command bytes     {min(len(frames), o['answers'])} sent by the monitor, "
              f"{o['queued']} left unread on the line")
        print("                    (each pass of the receiver ends a second after its release, "
              "before its cycle's frame, and takes the byte answering the frame before, as on "
              "a board)")
    print("  left behind in the guest:")
    for p in o["processes"]:
        print(f"    pid {p['pid']:3d}  state {p['state']} in {p['wchan']}, resident "
              f"{p['rss_kib']} KiB, proportional {p['pss_kib']} KiB")
    for s in o["sets"]:
        print(f"    semaphore set {s['key']:#06x}: {s['nsems']} semaphores, mode {s['mode']:o}, "
              f"counts {s['counts']}")
    print(f"  {o['real_s']:.0f} real seconds")
    return 0 if o["done"] and len(good) == 40 else 1


def main():
    if any(a in ("-h", "--help") for a in sys.argv[1:]):
        parser().print_help()
        return 0
    opts = options(sys.argv[1:])
    if isinstance(opts, str):
        return refuse(opts)
    if opts.get("--only-check"):
        return 0
    if opts["--board"]:
        return board_main(opts)
    if opts["--ward"] is not None:
        import simulate_ward
        return simulate_ward.run(opts)
    speed = opts["--speed"]
    # The monitor runs on the real clock: the unit's period, as it sees it.
    # Named as a ward would name it: the page, the metrics and the summary
    # say the unit, not the descriptor it is read from.
    monitor = [os.path.abspath(opts["--monitor"]), "--fd", "{fd}", "--name", "simulated unit",
               "--period", f"{facts.PERIOD_S / speed:.3f}"]
    lingers = opts["--listen"] is not None
    if lingers:
        # The watch ends with the run's last frame, and its page stays for
        # the person to look at, until Ctrl-C.
        monitor += ["--listen", opts["--listen"], "--count", str(facts.CYCLES)]
    answers = 0
    if opts["--send"]:
        monitor += ["--send", opts["--send"]]
        answers = len(opts["--send"].encode().decode("unicode_escape"))
    scenario = {"speed": speed, "peer": monitor, "live": True, "answers": answers,
                "peer_lingers": lingers}
    print(f"sa110_control: 40 cycles of 20 s at {speed:g} times speed "
          f"(about {800 / speed:.0f} s), status monitor on the line")
    print("  each frame: the unit's (compressed) time, then the monitor's line "
          "with its own real time", flush=True)
    def over(o):
        summary(o)
        print("simulate: the run is over; its page stays served (the address above) until "
              "Ctrl-C", flush=True)

    try:
        o = whole_run(opts["--binary"], scenario, lingering=over)
    except KeyboardInterrupt:
        print("\nsimulate: interrupted; the run's namespaces, and all of the run, are gone",
              file=sys.stderr)
        return 130
    if o is None:
        print("simulate: the bench failed", file=sys.stderr)
        return 1
    if not lingers:
        summary(o)
    if o["peer_exit"] not in (0, -15, None):
        print(f"simulate: the status monitor failed (status {o['peer_exit']})", file=sys.stderr)
        return 1
    return 0


def frame_figures(o):
    """From the monitor's lines: the frames as (number, arrival, readings good),
    the numbers of the bad ones, and how long after its own cycle's release
    each frame was decoded, sorted.  A line reaches the bench as soon as the
    monitor has decoded its frame, so its arrival is that moment."""
    frames = []
    for t, line in o["peer_lines"]:
        m = MONITOR_LINE.match(line)
        if m:
            readings = dict(zip(EXPECTED, map(int, m.groups()[1:5])))
            ok = readings == EXPECTED and m.group(6) == "1024" and m.group(7) == "all zero"
            frames.append((int(m.group(1)), t, ok))
    bad = [n for n, _, ok in frames if not ok]
    # Frame n belongs to release n; "after" is never later than the release.
    releases = o["releases"]
    offsets = sorted(t - releases[n - 1][0] for n, t, _ in frames if n <= len(releases))
    return frames, bad, offsets


def commands_note(speed):
    """Which clock the command-byte figure comes from, and what a board does."""
    board = ("a board's receiver ends each pass one second after its release, before its "
             "cycle's frame leaves, and takes the byte answering the frame before: 39 of 40 "
             "consumed, the last one left")
    if speed == 1:
        return f"(on the real clock, as on a board: {board})"
    return (f"(a figure of the compressed clock, not of a board: the receiver's one-second read "
            f"time-out is a kernel timer, which libfaketime does not compress, so it lasts "
            f"{speed:g} compressed seconds and each pass waits for the byte answering its own "
            f"cycle's frame; {board}, as ./simulate --board shows)")


def summary(o):
    frames, bad, offsets = frame_figures(o)
    print("\nsummary")
    print(f"  frames received   {len(frames)} of 40, {len(bad)} bad{' ' + str(bad) if bad else ''}")
    if offsets:
        print(f"  frame after its release   min {offsets[0]:.2f} s, median "
              f"{statistics.median(offsets):.2f} s, max {offsets[-1]:.2f} s (fake time)")
    e = o["exit"] or {}
    print(f"  controller        exit status {e.get('code')} at {e.get('at', 0):.1f} s")
    for line in o["stdout"].splitlines():
        print(f"  console           {line}")
    reports = sum(o["stderr_lines"].values())
    print(f"  standard error    {reports} lines")
    if o["commands_left"] is not None:
        sent = min(len(frames), o["scenario"].get("answers", 0))
        print(f"  command bytes     {sent} sent by the monitor, {sent - o['commands_left']} "
              f"consumed by the unit, {o['commands_left']} left unread on the line")
        print("                    " + commands_note(o.get("speed", 1)))
    print("  left behind, inside the run's namespaces (gone with them):")
    for p in o["processes"]:
        print(f"    worker {p['worker']} {WORKER_NAMES[p['worker']]:20} state {p['state']} "
              f"in {p.get('wchan') or '?'}")
    receiver = next((p for p in o["processes"] if p["worker"] == 5), None)
    pending = next((s["counts"][facts.RECEIVER] for s in o["sets"]
                    if s["key"] == facts.RELEASE_KEY and s["nsems"] == facts.SEMAPHORES), 0)
    if receiver and pending:
        print(f"    (the command receiver still has {pending} releases to take: with no command "
              "byte waiting, each of its reads waits one real second, which the compressed "
              "clock cannot shorten; --send gives it bytes)")
    for s in o["sets"]:
        print(f"    semaphore set {s['key']:#06x}: {s['nsems']} semaphores, mode {s['mode']:o}, "
              f"counts {s['counts']}")
    print(f"    /dev/shm files: {len(o['shm_files'])}")
    left = o.get("host_leftovers", {})
    print(f"  left on this machine: {sum(len(v) for v in left.values())} "
          f"processes or files")


if __name__ == "__main__":
    sys.exit(main())
