"""The timing figure's figures: release errors and frame offsets, per cycle."""
import os
import sys

import pytest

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


@pytest.mark.parametrize("releases, frames, errors, offsets", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_errors_and_offsets(releases, frames, errors, offsets):
    got_errors, got_offsets = series(releases, frames)
    assert got_errors == pytest.approx(errors, abs=1e-6)
    assert got_offsets == pytest.approx(offsets, abs=1e-6)
