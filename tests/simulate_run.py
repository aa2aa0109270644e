#!/usr/bin/env python3
"""The desk simulation as a person runs it with its output kept in a file:

    simulate_run.py SIMULATE.PY SA110_CONTROL STATUS_MONITOR

Runs the whole simulation at 40 times speed with standard output and error
going to one file, then reads the file as the person would: every frame's
line must have been shown during its own cycle (between that cycle's release
line and the next one, and stamped after its release and before the next),
and the summary must say what the frames say.
"""
import re
import statistics
import subprocess
import sys
import tempfile

RELEASE = re.compile(r"^  cycle +(\d+) of 40   released at +([\d.]+) s \+- ([\d.]+)$")
FRAME = re.compile(r"^ +([\d.]+) s  \S+ \S+  frame (\d+)  at [\d.]+ s  interval (?:-|[\d.]+ s)  "
                   r"heart rate 72  temperature 70  "
                   r"battery 12  respiration 16  picture 1024 bytes, all zero, crc32 efb5af2e$")
OFFSETS = re.compile(r"frame after its release   min ([\d.]+) s, median ([\d.]+) s, "
                     r"max ([\d.]+) s")
ROUNDING = 0.005  # the file's times have two decimals


def main():
    simulate, unit, monitor = sys.argv[1:]
    with tempfile.TemporaryFile() as log:
        status = subprocess.run([sys.executable, simulate, "--binary", unit, "--monitor", monitor,
                                 "--speed", "40"], stdout=log, stderr=log, timeout=150).returncode
        log.seek(0)
        lines = log.read().decode(errors="replace").splitlines()
    failures = []

    def verdict(legend, ok, seen):
        print(f"  {'ok ' if ok else 'BAD'} {legend}: {seen}")
        if not ok:
            failures.append(legend)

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
    verdict("the run's status", status == 0, status)
    verdict("40 releases and 40 frames shown", sorted(releases) == list(range(1, 41)) and
            sorted(frames) == list(range(1, 41)), f"{len(releases)} releases, {len(frames)} frames")
    # Shown during its own cycle: after its release's line, before the next's.
    expected_order = [(kind, n) for n in range(1, 41) for kind in ("release", "frame")]
    out_of_place = [f"{kind} {n}" for (kind, n), want in zip(order, expected_order)
                    if (kind, n) != want]
    verdict("each frame's line between its release's and the next", order == expected_order,
            f"first out of place: {out_of_place[:3]}")
    late = [n for n, at in frames.items()
            if n in releases and not (releases[n][0] + 10 - ROUNDING <= at <
                                      (releases[n + 1][1] if n + 1 in releases
                                       else releases[n][1] + 20))]
    verdict("each frame stamped inside its own cycle", frames and not late, f"outside: {late}")
    # The summary against the frames it summarises.
    offsets = sorted(at - releases[n][0] - ROUNDING for n, at in frames.items() if n in releases)
    text = "\n".join(lines)
    m = OFFSETS.search(text)
    shown = tuple(map(float, m.groups())) if m else None
    verdict("the summary's frame after release: min >= 10 s, median < 11 s",
            shown is not None and shown[0] >= 10.0 and shown[1] < 11.0, shown)
    if offsets and shown:
        mine = (offsets[0], statistics.median(offsets), offsets[-1])
        verdict("the summary's figures are the frames' own", all(
            abs(a - b) <= 0.02 for a, b in zip(mine, shown)),
            f"from the lines {tuple(round(x, 2) for x in mine)}, summary {shown}")
    for legend, piece in [("frames counted", "frames received   40 of 40, 0 bad"),
                          ("the controller's end", "exit status 0 at"),
                          ("its last console line", "console           Terminating"),
                          ("command bytes", "40 sent by the monitor, 40 consumed by the unit, "
                                            "0 left"),
                          ("nothing left on the machine", "left on this machine: 0 ")]:
        verdict(legend, piece in text, piece)
    print("FAIL: " + "; ".join(failures) if failures else "PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
