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

import unit as facts
from board_image import BoardImageError, exact, frames_left_at, kernel, run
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


def console(c, o, opened, ended):
    want = f"Opened ttyS1 : {opened}\n" + ("Terminating\n" if ended else "")
    c.expect(o["stdout"] == want, "the console lines", repr(o["stdout"]))
    c.expect(o["stderr"] == "", "nothing on standard error", repr(o["stderr"][:100]))
    if ended:
        e = o["exit"] or {}
        c.expect(e.get("code") == 0 and 800 <= e.get("at", 0) - o["releases"][0][0] < 801,
                 "status 0, 800 s after the first release (guest clock)", e)


def check_icount_run(c, o):
    frames_exact(c, o, CYCLES)
    timing(c, o, CYCLES)
    console(c, o, f"{LINE_DESCRIPTOR:x}", ended=True)
    # One command byte after each frame; each pass but the first takes one.
    c.expect(o["queued"] == 1, "command bytes consumed one per cycle: 39 of 40, the last "
             "left after the last release", f"{o['answers']} sent, {o['queued']} left")
    line_settings(c, o)
    sets(c, o)
    workers(c, o, controller_running=False)


def check_real_clock(c, o):
    frames_exact(c, o, 2)
    timing(c, o, 2)
    console(c, o, f"{LINE_DESCRIPTOR:x}", ended=False)
    c.expect(o["queued"] == 1, "command bytes consumed one per cycle", o["queued"])
    line_settings(c, o)
    sets(c, o)
    workers(c, o, controller_running=True)


def check_no_device(c, o):
    console(c, o, "ffffffff", ended=True)
    c.expect(not o["frames"] and not o["tx"], "nothing on the line", (len(o["frames"]), o["tx"]))
    c.expect(len(o["releases"]) == CYCLES, "40 releases all the same", len(o["releases"]))
    sets(c, o)
    workers(c, o, controller_running=False)


def check_unread_stdout(c, o):
    frames_exact(c, o, CYCLES)
    timing(c, o, CYCLES)
    c.expect("stdout unread" in o["all_reports"], "the unit's standard output a pipe whose reader "
             "had gone before the start", [r for r in o["all_reports"] if r.startswith("stdout")])
    c.expect(o["stdout"] == "" and o["stderr"] == "", "its console text lost, nothing on "
             "standard error", (o["stdout"], o["stderr"]))
    e = o["exit"] or {}
    c.expect(e.get("code") == 0 and e.get("signal") is None and
             800 <= e.get("at", 0) - o["releases"][0][0] < 801,
             "status 0, no signal, 800 s after the first release (guest clock)", e)
    workers(c, o, controller_running=False)


def check_portless(c, o):
    kept = [r for r in o["all_reports"] if r.startswith("portless node")]
    c.expect(kept == ["portless node kept 4 65"], "/dev/ttyS1 the 8250 driver's node (4, 65), "
             "with no port behind it", kept)
    console(c, o, f"{LINE_DESCRIPTOR:x}", ended=True)
    c.expect(not o["frames"] and not o["tx"], "the open succeeds, and nothing leaves the "
             "UART", (len(o["frames"]), o["tx"]))
    c.expect(len(o["releases"]) == CYCLES, "40 releases all the same", len(o["releases"]))
    sets(c, o)
    workers(c, o, controller_running=False)


SCENARIOS = {
    "icount_run": ("a whole run on the instruction-counted clock",
                   {"icount": True}, check_icount_run),
    "real_clock": ("two cycles on the real clock", {"frames": 2}, check_real_clock),
    "no_device": ("no /dev/ttyS1, a whole run on the instruction-counted clock",
                  {"icount": True, "nodevice": True}, check_no_device),
    "portless_node": ("/dev/ttyS1 a node with no port behind it, a whole run on the "
                      "instruction-counted clock",
                      {"icount": True, "portless": True}, check_portless),
    "unread_stdout": ("standard output a pipe that nobody reads, a whole run on the "
                      "instruction-counted clock",
                      {"icount": True, "stdout_unread": True}, check_unread_stdout),
}


def main():
    parser = argparse.ArgumentParser(
        description="Whole runs of the board binary under Linux on qemu's SA-1110 model, judged.")
    parser.add_argument("--list", action="store_true", help="the scenario names")
    parser.add_argument("--unit", help="the board binary")
    parser.add_argument("--init", help="the image's init")
    parser.add_argument("--monitor", help="status_monitor, built for this machine")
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
        c = Check(name)
        c.expect(o["done"], "the init reported to the end", o["reports"])
        if not o["done"]:
            print("  --  the console's last lines:\n" + "\n".join(f"      {l}" for l in o["kernel_tail"]))
            print(f"  --  the whole console, qemu's messages and its command: {o['log']}")
        check(c, o)
        print(f"{name}: {'PASS' if not c.failures else 'FAIL: ' + '; '.join(c.failures)}")
        status |= bool(c.failures)
    return status


if __name__ == "__main__":
    sys.exit(main())
