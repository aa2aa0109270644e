"""The bench's release watcher on recorded sample sequences, in milliseconds.

Each sequence is what the bench sees of the heart-rate worker's semaphore, one
look at a time, on the real clock (speed 1, start at 0): when the look began
and ended, how many processes waited on the semaphore, the last process to
change it, and the worker's records (its writes) where the watcher asks.  The
controller is pid 100, the worker pid 101.
"""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
from release_watch import ReleaseWatcher  # noqa: E402

CONTROLLER, WORKER = 100, 101


def cycle(k, looks_before=(19.990, 19.999), first=False):
    """The looks around release k (at 20 k s): the worker waiting, then gone
    for its pause, then back in its wait at 20 k + 10 s with k + 1 records."""
    t0 = 20.0 * k
    looks = []
    if not first:
        looks += [(t0 - 20 + t, t0 - 20 + t + 0.0005, 1, WORKER, k) for t in looks_before]
    looks += [(t0 + 0.0005, t0 + 0.001, 0, CONTROLLER if first else WORKER, k),
              (t0 + 2.5, t0 + 2.501, 0, WORKER, k),
              (t0 + 10.1, t0 + 10.101, 1, WORKER, k + 1)]
    return looks


NORMAL = cycle(0, first=True) + cycle(1) + cycle(2)
# The worker's wait broken off and taken up again at once (an emulator
# restarting an interrupted call): gone for a look, back the next.
DIP = cycle(0, first=True) + [(15.0, 15.0005, 0, WORKER, 1), (15.001, 15.0015, 1, WORKER, 1)] + \
    cycle(1)
# Held up from 19.99 s to 31 s, across the worker's whole second pass: waiting
# at both looks, one record more than the releases seen.
HELD_UP = cycle(0, first=True) + [(19.990, 19.9905, 1, WORKER, 1), (31.0, 31.001, 1, WORKER, 2)] + \
    cycle(2)
# A release seen, then the bench held up until the worker is back in its wait
# before the release could be confirmed: the records say it was real.
SEEN_THEN_HELD = cycle(0, first=True) + [(19.999, 19.9995, 1, WORKER, 1),
                                         (20.0005, 20.001, 0, WORKER, 1),
                                         (31.0, 31.001, 1, WORKER, 2)] + cycle(2)

# legend, looks, expected releases ([after, by], ms-rounded), expected unseen
CASES = [
    ("a normal run: each release between the last look that saw the worker waiting and the "
     "first that did not", NORMAL,
     [[0.0, 0.001], [19.999, 20.001], [39.999, 40.001]], 0),
    ("a dip of one look is no release", DIP, [[0.0, 0.001], [19.999, 20.001]], 0),
    ("held up across a whole pass: the missed release found from the records and bracketed by "
     "the two looks", HELD_UP, [[0.0, 0.001], [19.99, 31.001], [39.999, 40.001]], 1),
    ("a release seen just before a hold-up is kept when the records say so", SEEN_THEN_HELD,
     [[0.0, 0.001], [19.999, 20.001], [39.999, 40.001]], 0),
]


def watch(looks):
    w = ReleaseWatcher(start=0.0, speed=1.0, set_before_start=False)
    for before, after, waiting, last_pid, writes in looks:
        sample = (waiting, last_pid)
        w.look(before, after, sample, writes if w.wants_records(sample) else None)
    return w


@pytest.mark.parametrize("looks, releases, unseen", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_releases_from_the_looks(looks, releases, unseen):
    w = watch(looks)
    got = [[round(a, 4), round(b, 4)] for a, b in w.releases]
    assert got == [[round(a, 4), round(b, 4)] for a, b in releases]
    assert w.unseen == unseen
