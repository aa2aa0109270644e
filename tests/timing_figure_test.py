#!/usr/bin/env python3
"""The timing figure's figures: release errors and frame offsets, per cycle."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from timing_figure import series  # noqa: E402

# legend, release brackets, frame moments, expected errors (ms), expected offsets (ms)
CASES = [
    ("on the grid, frames 10 s after: all zero",
     [[1.0, 1.0], [21.0, 21.0], [41.0, 41.0]], [11.0, 31.0, 51.0], [0, 0, 0], [0, 0, 0]),
    ("a release is the middle of its bracket",
     [[0.9, 1.1], [20.8, 21.0]], [11.0, 31.0], [0, -100], [0, 100]),
    ("a period 10 ms long drifts: 10, 20 ms",
     [[0, 0], [20.01, 20.01], [40.02, 40.02]], [10.004, 30.01, 50.03], [0, 10, 20], [4, 0, 10]),
    ("a frame judged against its own release, not the grid",
     [[0, 0], [20.5, 20.5]], [10.0, 30.5], [0, 500], [0, 0]),
    ("more releases than frames: offsets for the frames there are",
     [[0, 0], [20, 20]], [10.25], [0, 0], [250]),
]


def main():
    failures = []
    for legend, releases, frames, errors, offsets in CASES:
        got_errors, got_offsets = series(releases, frames)
        ok = (len(got_errors) == len(errors) and len(got_offsets) == len(offsets) and
              all(abs(a - b) < 1e-6 for a, b in zip(got_errors + got_offsets, errors + offsets)))
        print(f"  {'ok ' if ok else 'BAD'} {legend}: errors {[round(e, 3) for e in got_errors]}, "
              f"offsets {[round(o, 3) for o in got_offsets]}")
        if not ok:
            failures.append(legend)
    print("FAIL: " + "; ".join(failures) if failures else "PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
