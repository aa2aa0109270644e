#!/usr/bin/python3
"""The cycle's timing as a figure: per cycle, each release's error against the
20-second grid and each frame's offset from its own release, one line per run.

    timing_figure.py --data RUNS.json --out FIGURE.svg

RUNS.json: [{"label": ..., "releases": [[after, by], ...], "frames": [t, ...]}]
(seconds: a release's bracket, each frame's moment).  Drawn with Debian's
python3-matplotlib, which is why this runs under the system's Python.
"""
import argparse
import json

PERIOD_S, FRAME_OFFSET_S = 20.0, 10.0


def series(releases, frames):
    """(release errors, frame offsets) in milliseconds, one per cycle.  A
    release is the middle of its bracket, its error how far it lies from the
    grid set by the first; a frame's offset is from its own release, less the
    ideal 10 s."""
    middles = [(a + b) / 2 for a, b in releases]
    errors = [(m - middles[0] - PERIOD_S * k) * 1000 for k, m in enumerate(middles)]
    offsets = [(t - m - FRAME_OFFSET_S) * 1000 for t, m in zip(frames, middles)]
    return errors, offsets


def draw(runs, path):
    import matplotlib
    matplotlib.use("Agg")
    # The same bytes for the same figures: no date, no random ids.
    matplotlib.rcParams["svg.hashsalt"] = "sa110"
    import matplotlib.pyplot as plt

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(8, 6), sharex=True)
    for run in runs:
        errors, offsets = series(run["releases"], run["frames"])
        top.plot(range(1, len(errors) + 1), errors, marker=".", label=run["label"])
        bottom.plot(range(1, len(offsets) + 1), offsets, marker=".", label=run["label"])
    top.set_ylabel("release - 20 s grid (ms)")
    top.set_title("Each release against the 20-second grid set by the first")
    bottom.set_ylabel("frame - release - 10 s (ms)")
    bottom.set_title("Each frame after its own release, less the ideal 10 s")
    bottom.set_xlabel("cycle")
    for axes in (top, bottom):
        axes.grid(True, alpha=0.3)
        axes.legend(fontsize="small")
    fig.tight_layout()
    fig.savefig(path, metadata={"Date": None})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", required=True, help="the runs, as JSON")
    parser.add_argument("--out", required=True, help="the figure to write (.svg or .png)")
    args = parser.parse_args()
    with open(args.data) as f:
        draw(json.load(f), args.out)


if __name__ == "__main__":
    main()
