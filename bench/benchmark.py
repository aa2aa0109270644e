#!/usr/bin/env python3
"""What the unit costs per cycle: measures and reports, passes or fails nothing.

    python3 bench/benchmark.py [--real] [--out bench/RESULTS.md]

Builds the release binaries (x86-64 and ARM), runs whole runs on the bench and
prints a table, which it also writes into the --out file between its
benchmark markers.  --real adds three cycles on the real clock
(about a minute) for the timing figures against the ideal 10 000 and 20 000 ms.
"""

import argparse
import json
import os
import platform
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests"))
sys.path.insert(0, HERE)
import binary_checks  # noqa: E402
import unit as facts  # noqa: E402
import wholerun  # noqa: E402
from unit import CYCLES, PERIOD_S, WORKER_NAMES  # noqa: E402
WORKERS = ["controller"] + WORKER_NAMES
DESIGN = [2, 3, 2, 3, 3, 6, 2]


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, cwd=TOP, **kw).stdout


def build():
    # The timing figure's plotting library, for the system's Python.
    subprocess.run([os.path.join(TOP, "tools", "install_missing.sh"), "python3-matplotlib"],
                   check=True)
    for preset in ("release", "arm", "board"):
        sh("cmake", "--preset", preset)
        sh("cmake", "--build", "--preset", preset, "--target", "sa110_control")
    sh("cmake", "--build", "--preset", "board", "--target", "board_init")
    sh("cmake", "--build", "--preset", "release", "--target", "status_monitor")
    return [os.path.join(TOP, f"build-{d}/sa110_control") for d in ("release", "arm", "board")]


def whole_run(binary, scenario):
    observed = wholerun.whole_run(binary, scenario)
    if observed is None:
        raise SystemExit("the bench failed")
    return observed


def commands(n):
    return {"at": "open", "write": ("41" * n)}


STRACE_LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(<\.\.\. )?(\w+)")


def syscalls_per_cycle(binary):
    """strace -f over a whole compressed run; counts each process's calls from
    the controller's 10th release to its 30th, a steady stretch of 20 cycles."""
    o = whole_run(binary, {"runner": ["strace", "-f", "-ttt", "-qq", "-o", "/proc/self/fd/2"],
                           "pass_env": "strace", "keep_stderr": True, "actions": [commands(45)]})
    calls = []  # (pid, time, name)
    for line in o["stderr"].splitlines():
        m = STRACE_LINE.match(line)
        if m and not m.group(3):  # a resumed call was counted where it started
            calls.append((int(m.group(1)), float(m.group(2)), m.group(4)))
    # A fresh PID namespace numbers its processes in the order they were made.
    order = sorted({pid for pid, _, _ in calls})[:7]
    controller = order[0]
    releases = [t for pid, t, name in calls if pid == controller and name in ("semop", "semtimedop")]
    lo, hi = releases[9], releases[29]
    per = [sum(1 for pid, t, _ in calls if pid == p and lo <= t < hi) / 20 for p in order]
    names = {}
    for pid, t, name in calls:
        if lo <= t < hi:
            names.setdefault(pid, {}).setdefault(name, 0)
            names[pid][name] += 1
    kinds = [", ".join(f"{n} {c // 20}" for n, c in sorted(names.get(p, {}).items())) for p in order]
    return per, kinds


def stripped(binary, strip, readelf):
    out = binary + ".stripped"
    subprocess.run([strip, "-o", out, binary], check=True)
    size = os.path.getsize(out)
    libs = binary_checks.needed_libraries(readelf, out)
    os.remove(out)
    return size, libs


def heap_allocations(binary):
    o = whole_run(binary, {"runner": ["valgrind", "--vgdb=no",
                                      f"--suppressions={HERE}/valgrind.supp"],
                           "actions": [commands(40)]})
    usage = [l for l in o["stderr_lines"] if "total heap usage" in l]
    allocs = re.search(r"([\d,]+) allocs", usage[0]).group(1) if usage else "?"
    own = binary_checks.allocators_called("nm", [
        os.path.join(TOP, "build-release/libsa110.a"),
        os.path.join(TOP, "build-release/CMakeFiles/sa110_main.dir/control/main.cpp.o")])
    return allocs, ", ".join(own) or "none"


def monitor_throughput(monitor):
    """Seconds to decode, and for cat to read, a 200 MB capture; best of three."""
    sh("cmake", "--build", "--preset", "release", "--target", "status_monitor")
    frame = facts.FRAME
    with tempfile.NamedTemporaryFile() as capture:
        capture.write(frame * (200 * 1000 * 1000 // len(frame)))
        capture.flush()

        def best(argv):
            times = []
            for _ in range(3):
                start = time.monotonic()
                subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
                times.append(time.monotonic() - start)
            return min(times)

        return best([monitor, capture.name]), best(["cat", capture.name])


def draw_figure(runs, path):
    """The timing figure, drawn by the system's Python, which has matplotlib."""
    with tempfile.NamedTemporaryFile("w", suffix=".json") as data:
        json.dump(runs, data)
        data.flush()
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "timing_figure.py"), "--data",
                        data.name, "--out", path], check=True)


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2] if xs else float("nan")


class Table:
    """The rows measured, printed as they come."""

    def __init__(self):
        self.rows = []

    def row(self, what, value, target=""):
        self.rows.append((what, value, target))
        print(f"{what:58} {value:>28}  {target}", flush=True)

    def write(self, out_path, real):
        """The table into out_path between its benchmark markers (the whole
        file, should it have none)."""
        machine = f"{platform.machine()}, {os.cpu_count()} cores, Linux {platform.release()}"
        table = [f"Measured {time.strftime('%Y-%m-%d')} on {machine}"
                 f"{' (with --real)' if real else ''}.", "",
                 "| measure | value | target |", "|---|---|---|"]
        table += [f"| {w} | {v} | {t} |" for w, v, t in self.rows]
        text = "\n".join(table) + "\n"
        body = open(out_path).read() if os.path.exists(out_path) else ""
        begin, end = "<!-- benchmark -->\n", "<!-- /benchmark -->"
        if begin in body and end in body:
            head, rest = body.split(begin, 1)
            text = head + begin + text + end + rest.split(end, 1)[1]
        with open(out_path, "w") as f:
            f.write(text)
        print(f"written to {out_path}")


def measure_host(t, host):
    """System calls, CPU, memory, drift and heap on this machine; returns the
    compressed whole run, for the timing figure."""
    per, kinds = syscalls_per_cycle(host)
    for name, n, want, k in zip(WORKERS, per, DESIGN, kinds):
        t.row(f"system calls per cycle: {name}", f"{n:g} ({k})", f"design {want}")
    t.row("system calls per cycle: total", f"{sum(per):g}", "exactly 21")

    normal = whole_run(host, {"actions": [commands(40)]})
    cpu = (normal["controller_cpu_s"] or 0) + sum(p.get("cpu_ns", 0) for p in normal["processes"]) / 1e9
    t.row("CPU time per run, all seven processes (x40, libfaketime included)", f"{cpu * 1000:.1f} ms")
    # On the real clock: libfaketime, preloaded, would add its own pages.
    first = whole_run(host, {"speed": 1, "no_faketime": True, "stop_after_frames": 1,
                             "actions": [commands(1)]})
    rss = [first["controller_peak_rss_kib"]] + [p.get("peak_rss_kib") for p in first["processes"]]
    for name, r in zip(WORKERS, rss):
        t.row(f"peak resident memory (first cycle, real clock): {name}", f"{r} KiB", "under 2048 KiB")
    offsets = [f["complete_at"] - r[0] for f, r in zip(normal["frames"], normal["releases"])]
    if offsets:
        t.row("cycle drift over a compressed run (x40), frame 1 to 40",
              f"{(offsets[-1] - offsets[0]) * 1000:.0f} fake ms")

    allocs, own = heap_allocations(host)
    t.row("heap allocations per run: controller (valgrind; libc, libfaketime)", allocs)
    t.row("heap allocations by the unit's own code (allocators it calls)", own, "zero")
    return normal


def measure_sizes(t, host, arm, board):
    for label, binary, prefix in (("x86-64", host, ""), ("ARM, dynamic", arm, "arm-linux-gnueabi-"),
                                  ("board, static", board, "arm-linux-gnueabi-")):
        size, libs = stripped(binary, prefix + "strip", prefix + "readelf")
        t.row(f"stripped size: {label}", f"{size} B ({size / 1024:.1f} KiB)",
              "under 32 KiB, C library included" if "static" in label else "under 16 KiB")
        t.row(f"needed libraries: {label}", ", ".join(libs) or "none")


def measure_board(t, board, figure):
    """The board binary under Linux on qemu's SA-1110 model: memory, boot, the
    cycle with and without high-resolution timers, CPU."""
    import board_image
    init = os.path.join(TOP, "build-board/board_init")
    monitor = os.path.join(TOP, "build-release/status_monitor")
    high_res, hz100 = board_image.kernel(), board_image.kernel(no_high_res=True)
    # Its first cycle on the real clock: each process's own pages, as the
    # board's kernel counts them (smaps_rollup), the controller still running.
    image = board_image.run(board, init, monitor, high_res, frames=1)
    for name, p in zip(WORKERS, image["processes"]):
        t.row(f"memory on the board's kernel (resident, proportional): {name}",
              f"{p['rss_kib']} KiB, {p['pss_kib']} KiB")
    t.row("board image, real clock: boot to the Opened line (guest clock)",
          f"{image['opened_at'] * 1000:.0f} ms")
    # Whole runs on qemu's instruction-counted clock, timed on the guest's own:
    # what high-resolution timers, or a kernel without them at HZ 100, give.
    for label, zimage in (("high-resolution timers", high_res), ("HZ 100, no high-resolution "
                                                                 "timers", hz100)):
        o = board_image.run(board, init, monitor, zimage, icount=True)
        figure.append({"label": f"board kernel, {label}", "releases": o["releases"],
                       "frames": board_image.frames_left_at(o)})
        middles = [(a + b) / 2 for a, b in o["releases"]]
        periods = [b - a for a, b in zip(middles, middles[1:])]
        offsets = [f - m for f, m in zip(board_image.frames_left_at(o), middles)]
        if periods and offsets:
            t.row(f"board kernel, {label}: release period (mean of {len(periods)})",
                  f"{sum(periods) / len(periods) * 1000:.2f} ms", "20000")
            t.row(f"board kernel, {label}: frame after its release, frame 1 and 40",
                  f"{offsets[0] * 1000:.1f} ms, {offsets[-1] * 1000:.1f} ms", "10000")
    # What the unit's processes cost the board's CPU: a whole run on the
    # instruction-counted clock (one instruction a nanosecond of guest time)
    # whose init does not look at anything while it runs.  The kernel's tick
    # sampling never catches so short a pass, so it cannot split user from
    # kernel time: the total is the scheduler's own count.
    o = board_image.run(board, init, monitor, high_res, icount=True, cpu=True)
    cost = {p["pid"]: (p["user_us"] + p["system_us"]) / CYCLES for p in o["cpu"]}
    per_cycle = sum(cost.values())
    t.row("the unit's CPU on the board's kernel per cycle, all seven processes "
          "(instruction-counted clock, user and kernel together)",
          f"{per_cycle:.0f} us of guest time, about {per_cycle * 1000:,.0f} instructions; "
          f"on a 200 MHz SA-110 at least {per_cycle * 5 / 1000:.2f} ms "
          f"({per_cycle * 5 / 1000 / (PERIOD_S * 1000) * 100:.4f} % of the cycle)")
    t.row("the same, each process (us per cycle)", ", ".join(
        f"{name} {cost[pid]:.0f}" for name, pid in zip(WORKERS, sorted(cost))))
    # What the board itself must hold for each process, besides its stack: the
    # static binary's sections (text shared by all seven, data and bss each).
    text, data, bss = (int(x) for x in sh("arm-linux-gnueabi-size", board).splitlines()[1].split()[:3])
    t.row("board binary's own memory: text (shared), data + bss (each process)",
          f"{text} B, {data + bss} B")


def measure_latency(t, host):
    # The first release is seen in the release set; its later bound, on the real clock.
    latency = [whole_run(host, {"speed": 1, "no_faketime": True, "stop_after_frames": 1,
                                "release_poll": 0.0001})["releases"][0][1] * 1000
               for _ in range(3)]
    t.row("start-up latency: from starting the unit (Python's Popen included) to the first "
          "release, at most (median of 3)", f"{median(latency):.1f} ms")


def measure_real_clock(t, host):
    # Releases seen in the release set, sampled every 0.1 ms near each one:
    # a frame's figure is from the last sample before its release.
    o = whole_run(host, {"speed": 1, "no_faketime": True, "stop_after_frames": 3,
                         "release_poll": 0.0001, "before_start": "41" * 3})
    frames, releases = o["frames"], o["releases"]
    for k, (f, r) in enumerate(zip(frames, releases)):
        t.row(f"real clock: frame {k + 1} after its release",
              f"{(f['complete_at'] - r[0]) * 1000:.1f} ms "
              f"(release seen within {(r[1] - r[0]) * 1000:.1f} ms)", "10000 + 5")
    # A period between the middles of two releases' brackets, give or take
    # half of both brackets.
    for k in range(1, len(releases)):
        a, b = releases[k - 1], releases[k]
        period = ((b[0] + b[1]) - (a[0] + a[1])) / 2
        slack = ((a[1] - a[0]) + (b[1] - b[0])) / 2
        t.row(f"real clock: release period {k}",
              f"{period * 1000:.1f} ms +- {slack * 1000:.1f}", "20000 +- 1")


def main():
    parser = argparse.ArgumentParser(description="What the unit costs per cycle: measures and "
                                     "reports, passes or fails nothing.")
    parser.add_argument("--real", action="store_true",
                        help="add three cycles on the real clock (about a minute)")
    parser.add_argument("--out", default=os.path.join(HERE, "RESULTS.md"),
                        help="where the table goes, between its markers (default bench/RESULTS.md)")
    args = parser.parse_args()
    host, arm, board = build()
    t = Table()
    normal = measure_host(t, host)
    measure_sizes(t, host, arm, board)
    figure = [{"label": "host, compressed x40 (fake seconds)", "releases": normal["releases"],
               "frames": [f["complete_at"] for f in normal["frames"]]}]
    measure_board(t, board, figure)
    draw_figure(figure, os.path.join(HERE, "timing.svg"))
    measure_latency(t, host)
    if args.real:
        measure_real_clock(t, host)
    decode, cat = monitor_throughput(os.path.join(TOP, "build-release/status_monitor"))
    t.row("status_monitor: a 200 MB capture of the unit's frames, best of 3",
          f"{decode * 1000:.0f} ms, {decode / cat:.1f} x cat's {cat * 1000:.0f} ms", "within 5 x cat")
    t.write(args.out, args.real)


if __name__ == "__main__":
    main()
