#!/usr/bin/env python3
"""Whole-run scenarios of sa110_control on the bench, each with exact expectations.

    scenarios.py --binary PATH [--arm] NAME      run one scenario, exit 0 when it holds
    scenarios.py --binary PATH --memcheck NAME   the same under valgrind's memcheck, which
                                                 must find no error and no leak
    scenarios.py --list                          the scenario names

Each scenario is one whole run (bench/wholerun.py) and a check of what was seen.
Every check prints the figures it judged, so a failure shows what happened.
"""

import os
import re
import subprocess
import sys

from wholerun import WORKER_NAMES, whole_run

HERE = os.path.dirname(os.path.abspath(__file__))
CYCLES, PERIOD, FRAME_OFFSET = 40, 20, 10
OPENED = re.compile(r"Opened ttyS1 : [0-9a-f]+\n")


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
    c.expect(not bad, "every frame 1024 zero bytes then 72 70 12 16",
             f"bad frames {bad[:5]}{'...' if len(bad) > 5 else ''}, first readings "
             f"{frames[bad[0]]['readings'] if bad else '-'}")
    c.expect(o["line_trailing"] == 0, "no torn frame at the end of the line", o["line_trailing"])


def first_release(o):
    """The first release follows the "Opened" line at once; without a piped
    standard output, the start of the run stands in for it."""
    return o["opened_at"] if o["opened_at"] is not None else 0.0


def timing_slack(o):
    """Fake seconds a frame may stray: at 40 times speed one second here is 25 ms
    of real time, which an emulator under load can lose; under valgrind every
    process runs many times slower, so its timing is not judged at all."""
    runner = o["scenario"].get("runner", [])
    if "valgrind" in runner:
        return None
    return 3.0 if "qemu-arm" in runner else 1.0


def frame_timing(c, o):
    slack = timing_slack(o)
    if slack is None:
        print("  --  frame timing not judged under valgrind")
        return
    start = first_release(o)
    offsets = [f["complete_at"] - start - PERIOD * k for k, f in enumerate(o["frames"])]
    gaps = [b["complete_at"] - a["complete_at"] for a, b in zip(o["frames"], o["frames"][1:])]
    if offsets:
        c.expect(all(FRAME_OFFSET - 0.5 <= x <= FRAME_OFFSET + 2 + slack for x in offsets),
                 "each frame complete about 10 s after its release",
                 f"offsets min {min(offsets):.2f} median {sorted(offsets)[len(offsets) // 2]:.2f} "
                 f"max {max(offsets):.2f}")
    if gaps:
        c.expect(all(PERIOD - slack <= g <= PERIOD + slack for g in gaps), "frames 20 s apart",
                 f"gaps min {min(gaps):.2f} max {max(gaps):.2f}")


def console(c, o, opened=None):
    want = OPENED if opened is None else re.compile(re.escape(f"Opened ttyS1 : {opened}\n"))
    out = o["stdout"]
    ok = out.endswith("Terminating\n") and bool(want.fullmatch(out[: -len("Terminating\n")]))
    c.expect(ok, "standard output is the Opened line, then Terminating, once each", repr(out))


def clean_exit(c, o, at=CYCLES * PERIOD):
    e = o["exit"]
    c.expect(e["code"] == 0, "controller exits with status 0", e)
    ended = e["at"] - first_release(o)
    c.expect(at - 5 <= ended <= at + 15, f"controller ends about {at} s after the first release",
             f"{ended:.1f} s")


def no_reports(c, o):
    c.expect(not o["stderr_lines"], "nothing on standard error", o["stderr_head"][:200])


def workers_blocked(c, o, spin_limit_s=0.5):
    procs = o["processes"]
    c.expect(len(procs) == 6, "six workers", len(procs))
    for p in procs:
        name = WORKER_NAMES[p["worker"]]
        c.expect(p["state"] == "S", f"{name} worker left blocked", f"state {p['state']} {p.get('wchan', '')}")
        c.expect(p.get("cpu_s", 0) <= spin_limit_s, f"{name} worker never spun", f"{p.get('cpu_s')} s CPU")


def release_sets(c, o, release_mode=0o600, release_counts=None):
    by_key = {s["key"]: s for s in o["sets"]}
    for key, mode in ((0x1234, release_mode), (0x1235, 0o600)):
        s = by_key.get(key)
        c.expect(s is not None and s["nsems"] == 6, f"set {key:#x} with 6 semaphores", s)
        if s:
            c.expect(s["mode"] == mode, f"set {key:#x} permissions {mode:o}", f"{s['mode']:o}")
    counts = by_key.get(0x1234, {}).get("counts")
    want = release_counts or [0] * 6
    c.expect(counts == want, "release counts after the run", counts)


def consumed(c, o, n):
    c.expect(o["commands_consumed"] == n, f"{n} command bytes consumed, one per pass",
             f"{o['commands_consumed']} of {o['commands_written']} written, {o['commands_left']} left")


def line_left(c, o):
    b, a = o["line_before"], o["line_after"]
    c.expect(a.get("iflag") == b.get("iflag"), "input flags left as they were",
             f"{b.get('iflag'):#o} -> {a.get('iflag'):#o}")
    c.expect(a.get("ispeed") == b.get("ispeed") and a.get("ospeed") == b.get("ospeed"),
             "speed left as it was", f"{b.get('ispeed')} -> {a.get('ispeed')}")
    c.expect(a.get("vmin") == 0 and a.get("vtime") == 10, "VMIN 0, VTIME 10",
             f"{a.get('vmin')} {a.get('vtime')}")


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
    consumed(c, o, CYCLES)
    line_left(c, o)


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
    c.expect(by_key.get(0x1234, {}).get("nsems") == 3, "the short set is left as it was",
             by_key.get(0x1234))
    good = [f["ok"] for f in o["frames"]]
    c.expect(len(good) >= CYCLES and all(good), "frames keep coming, all correct",
             f"{len(good)} frames, {good.count(False)} bad")


def check_stop_cont(c, o):
    frames_all_good(c, o)
    console(c, o)
    clean_exit(c, o)
    c.expect(o["stderr_lines"] == {"generak_downsem: Interrupted system call": 1},
             "exactly one interrupted-wait report", o["stderr_lines"])
    # The receiver was the one stopped: its pass without a release takes a byte.
    consumed(c, o, CYCLES + 1)
    workers_blocked(c, o)


def check_xoff(c, o):
    forty_good_frames_and_a_clean_end(c, o)
    held = [k for k, f in enumerate(o["frames"]) if 305 <= f["complete_at"] <= 307]
    c.expect(len(held) >= 9, "held frames arrive back to back on XON", f"frames {held}")
    paused = [k for k, f in enumerate(o["frames"]) if 106 < f["complete_at"] < 305]
    c.expect(not paused, "nothing leaves while the line is paused", paused)
    c.expect(o["line_after"].get("iflag", 0) & 0o2000, "start/stop control still on (IXON)",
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
    console(c, o)
    clean_exit(c, o)
    no_reports(c, o)
    good = [f["ok"] for f in o["frames"]]
    c.expect(14 <= len(good) <= 16 and all(good), "whole frames until the hang-up",
             f"{len(good)} frames, {good.count(False)} bad, {o['line_trailing']} trailing bytes")
    workers_blocked(c, o)


def check_stdout_file(c, o):
    console(c, o)
    clean_exit(c, o)
    frames_all_good(c, o)


SCENARIOS = {
    "normal": ("normal run", {"actions": [{"at": "open", "write": commands(40).hex()}]}, check_normal),
    "no_serial": ("no serial device", {"serial": False}, check_no_serial),
    "leftover_counts": ("leftover release set with counts from an earlier run",
                        {"sets": [{"key": 0x1234, "nsems": 6, "mode": 0o666, "counts": [0, 2, 0, 0, 0, 3]}],
                         "actions": [{"at": "open", "write": commands(50).hex()}]},
                        check_leftover_counts),
    "short_set": ("leftover release set of three semaphores",
                  {"sets": [{"key": 0x1234, "nsems": 3, "mode": 0o666}],
                   "actions": [{"at": "open", "write": commands(200).hex()}]}, check_short_set),
    "stop_cont": ("the waiting receiver stopped and continued",
                  {"actions": [{"at": "open", "write": commands(50).hex()},
                               {"at": 25, "stop": 5}, {"at": 27, "cont": 5}]}, check_stop_cont),
    "xoff": ("the peer pauses the line for ten cycles",
             {"iflag_set": ["IXON"],
              "actions": [{"at": "open", "write": commands(40).hex()},
                          {"at": 105, "write": "13"}, {"at": 305, "write": "11"}]}, check_xoff),
    "noise": ("line noise on the command side",
              {"actions": [{"at": "open", "write": NOISE.hex()}]}, check_noise),
    "hangup": ("the peer hangs up mid-run",
               {"actions": [{"at": "open", "write": commands(40).hex()},
                            {"at": 300, "close_master": True}]}, check_hangup),
    "stdout_file": ("standard output to a file",
                    {"stdout": "file", "actions": [{"at": "open", "write": commands(40).hex()}]},
                    check_stdout_file),
}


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
    return {"runner": ["valgrind", "--leak-check=full", "--show-leak-kinds=all",
                       "--errors-for-leak-kinds=all", "--error-exitcode=99",
                       f"--suppressions={os.path.join(HERE, 'valgrind.supp')}"]}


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


def main():
    args = sys.argv[1:]
    if args == ["--list"]:
        print("\n".join(SCENARIOS))
        return 0
    binary, extra, names = None, {}, []
    while args:
        a = args.pop(0)
        if a == "--binary":
            binary = args.pop(0)
        elif a == "--arm":
            extra = arm_runner()
        elif a == "--memcheck":
            extra = memcheck_runner()
        else:
            names.append(a)
    status = 0
    for name in names:
        legend, scenario, check = SCENARIOS[name]
        scenario = dict(scenario, **extra)
        sets_before = host_sets()
        o = whole_run(binary, scenario)
        if o is None:
            print(f"{name}: the bench failed")
            status = 1
            continue
        c = Check(name)
        print(f"{name}: {legend}")
        if "valgrind" in scenario.get("runner", []):
            check_memcheck(c, split_valgrind(o))
        check(c, o)
        left = dict(o["host_leftovers"], sets=[k for k in host_sets() if k not in sets_before])
        c.expect(not any(left.values()), "nothing left on the host: sets, processes, /dev/shm files", left)
        print(f"{name}: {'PASS' if not c.failures else 'FAIL: ' + '; '.join(c.failures)}")
        status |= bool(c.failures)
    return status


def arm_runner():
    return {"runner": ["qemu-arm"], "pass_env": "qemu",
            "faketime": "/usr/lib/arm-linux-gnueabi/faketime/libfaketime.so.1"}


if __name__ == "__main__":
    sys.exit(main())
