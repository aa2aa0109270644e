#!/usr/bin/env python3
"""Whole runs of the board binary under Linux on qemu's SA-1110 model, judged.

    board_scenarios.py --unit SA110_CONTROL --init BOARD_INIT --monitor STATUS_MONITOR NAME
    board_scenarios.py --list

Each scenario boots the board image (bench/board_image.py) once and checks
what the init saw on the guest's own clock, what status_monitor decoded from
the emulated UART, and what the unit printed.  Every check prints the figures
it judged.
"""
import os
import sys

from board_image import exact, frames_left_at, kernel, run
from scenarios import Check

CYCLES, PERIOD = 40, 20
LINE_DESCRIPTOR = 0xb  # after 0-2 and the eight channel ends: no harness on a board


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
        c.expect(10.0 <= min(offsets) < 10.5, "earliest frame 10 s after its release, within "
                 "0.5 s", f"{min(offsets):.4f} s")
        c.expect(max(offsets) < PERIOD, "every frame inside its own cycle",
                 f"latest {max(offsets):.4f} s")
    periods = [b[1] - a[0] for a, b in zip(releases, releases[1:])]
    if periods:
        c.expect(min(periods) >= PERIOD and min(b[0] - a[1] for a, b in zip(releases, releases[1:]))
                 < PERIOD + 0.5, "releases 20 s apart", f"shortest at most {min(periods):.4f} s")


def line_settings(c, o):
    s = o["settings"] or {}
    c.expect(s.get("cflag", 0) & 0o4200 == 0o4200, "read back from the driver: CLOCAL and CREAD",
             f"{s.get('cflag', 0):#o}")
    c.expect(not s.get("lflag", 0o33) & 0o33, "ISIG, ICANON, ECHO and ECHOE off",
             f"{s.get('lflag', 0):#o}")
    c.expect(not s.get("oflag", 1) & 1, "OPOST off", f"{s.get('oflag', 0):#o}")
    c.expect((s.get("vmin"), s.get("vtime")) == (0, 10), "VMIN 0, VTIME 10",
             (s.get("vmin"), s.get("vtime")))
    c.expect(s.get("iflag") == 0o2400, "input flags as the driver had them (ICRNL IXON)",
             f"{s.get('iflag', 0):#o}")


def sets(c, o):
    by_key = {s["key"]: s for s in o["sets"]}
    for key in (0x1234, 0x1235):
        s = by_key.get(key, {})
        c.expect(s.get("nsems") == 6 and s.get("mode") == 0o600 and s.get("counts") == [0] * 6,
                 f"set {key:#x}: 6 semaphores, owner-only, all counts 0", s)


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
    args = sys.argv[1:]
    if args == ["--list"]:
        print("\n".join(SCENARIOS))
        return 0
    opts, names = {}, []
    while args:
        a = args.pop(0)
        if a in ("--unit", "--init", "--monitor"):
            opts[a] = os.path.abspath(args.pop(0))
        else:
            names.append(a)
    if len(opts) != 3 or not names:
        raise SystemExit(__doc__)
    if not os.path.exists(opts["--monitor"]):
        raise SystemExit(f"{opts['--monitor']} missing: build the host preset first "
                         "(./run_tests.sh does)")
    zimage = kernel()
    status = 0
    for name in names:
        legend, scenario, check = SCENARIOS[name]
        o = run(opts["--unit"], opts["--init"], opts["--monitor"], zimage, **scenario)
        print(f"{name}: {legend} ({o['real_s']:.1f} real seconds)")
        c = Check(name)
        c.expect(o["done"], "the init reported to the end", o["reports"])
        if not o["done"]:
            print("  --  the console's last lines:\n" + "\n".join(f"      {l}" for l in o["kernel_tail"]))
        check(c, o)
        print(f"{name}: {'PASS' if not c.failures else 'FAIL: ' + '; '.join(c.failures)}")
        status |= bool(c.failures)
    return status


if __name__ == "__main__":
    sys.exit(main())
