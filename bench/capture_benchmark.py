#!/usr/bin/env python3
"""What replaying a capture costs (status_monitor CAPTURE), beside cat:

    python3 bench/capture_benchmark.py --monitor build-release/status_monitor

A gigabyte of frames whose pictures are not zero (so that every frame's CRC
is worked out, where the unit's zero pictures have theirs known), read by the
monitor from the file and from a pipe, beside `cat CAPTURE | cat`; the best of
three of each, wall time, standard output to /dev/null.  Also the share of the
monitor's CPU that the CRC takes (perf), where perf is at hand.

Writes its table between the capture markers in bench/RESULTS.md.  It
measures; it passes or fails nothing.
"""
import os
import shutil
import subprocess
import tempfile
import time

from results import monitor_benchmark_arguments, write_table

CAPTURE_BYTES = 1000 * 1000 * 1000
# Distinct frames, so that no cache of a picture's CRC could help.
BLOCK_FRAMES = 1024


def frame(n):
    picture = bytes((n * 7 + i * 13) % 256 for i in range(1024))
    return picture + bytes([n % 256, 70, 12, 16])


def best_of_three(command):
    times = []
    for _ in range(3):
        start = time.monotonic()
        subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        times.append(time.monotonic() - start)
    return min(times)


def crc_share(monitor, capture):
    """The CRC's share of a replay's samples, or None without perf."""
    if shutil.which("perf") is None:
        return None
    with tempfile.NamedTemporaryFile() as data:
        run = subprocess.run(["perf", "record", "-q", "-o", data.name, monitor, capture],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if run.returncode != 0:
            return None
        report = subprocess.run(["perf", "report", "-i", data.name, "--stdio", "--sort", "symbol"],
                                capture_output=True, text=True).stdout
    share = 0.0
    for line in report.splitlines():
        if "crc32" in line and "%" in line:
            share += float(line.split("%")[0].split()[-1])
    return share


def main():
    monitor, out = monitor_benchmark_arguments(__doc__.splitlines()[0], "capture")
    block = b"".join(frame(n) for n in range(BLOCK_FRAMES))
    with tempfile.TemporaryDirectory() as folder:
        capture = os.path.join(folder, "capture.bin")
        with open(capture, "wb") as f:
            for _ in range(CAPTURE_BYTES // len(block) + 1):
                f.write(block)
        size_mb = os.path.getsize(capture) / 1e6
        cat_cat = best_of_three(f"cat {capture} | cat")
        from_file = best_of_three(f"{monitor} {capture}")
        from_pipe = best_of_three(f"cat {capture} | {monitor}")
        share = crc_share(monitor, capture)
    rows = [
        ("cat reading the capture into a pipe, cat reading the pipe", f"{cat_cat:.2f} s"),
        ("the monitor reading the capture", f"{from_file:.2f} s ({from_file / cat_cat:.2f} x)"),
        ("the monitor reading it from a pipe that cat fills",
         f"{from_pipe:.2f} s ({from_pipe / cat_cat:.2f} x)"),
    ]
    if share is not None:
        rows.append(("the CRC's share of the monitor's CPU (zlib's crc32_z, perf)", f"{share:.0f} %"))
    write_table(out, "capture benchmark", "A capture replayed",
                "python3 bench/capture_benchmark.py --monitor build-release/status_monitor",
                f"a capture of {size_mb:.0f} MB, every picture not zero, best of 3, "
                "standard output to /dev/null", rows)


if __name__ == "__main__":
    main()
