"""The kept watch (status_monitor --store): killed at any moment and started
again on the same store, it loses at most the last second and never
corrupts it; the export is the frames stored, row for row; a full disk and
a read-only store never stop the watch; a second monitor on the store is
refused; what is older than --keep goes (on a clock libfaketime speeds up).

    STATUS_MONITOR=status_monitor FAKETIME_LIBRARY=.../libfaketime.so.1 \\
        bench/private_dev.sh python3 -m pytest monitor_store_test.py
"""
import calendar
import csv
import io
import json
import os
import random
import re
import signal
import sqlite3
import subprocess
import threading
import time
import urllib.request

import pytest

from conftest import Watched, faked_clock, served_url

REPORT = re.compile(r"^status_monitor: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  (.*)$")
# The store's promise: what a crash may lose.
LOST_AT_MOST_S = 1.0

pytestmark = pytest.mark.skipif(os.environ.get("SA110_PRIVATE_DEV") != "1",
                                reason="only inside bench/private_dev.sh's namespaces")


def frame(n):
    """Frame n, its readings telling it apart."""
    return bytes(1024) + bytes([n % 256, n // 256 % 256, 12, 16])


def utc(stamp):
    whole, ms = stamp.rstrip("Z").split(".")
    return calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S")) + int(ms) / 1000


def stored_frames(db, watch_row=None):
    """(watch row, frame number, heart rate, temperature) of every frame kept."""
    with sqlite3.connect(db) as c:
        rows = c.execute("SELECT watch, frame, heart_rate, temperature FROM records "
                         "WHERE kind = 'frame' ORDER BY id").fetchall()
    return [r for r in rows if watch_row is None or r[0] == watch_row]


def reports(watched):
    return [REPORT.match(t).group(1) for s, _, t in watched.lines
            if s == "err" and REPORT.match(t)]


def test_a_kill_at_any_moment_loses_at_most_the_last_second_and_never_corrupts(
        monitor, spawn, tmp_path):
    """Four watches of one store, each fed bursts of frames (a capture's pace,
    committed by the second) and single ones (a live line's, committed at
    once), each killed with SIGKILL at a moment of chance and the next
    started on the same store."""
    db = str(tmp_path / "watch.sqlite")
    chance = random.Random(20261217)
    for round_ in range(1, 5):
        r, w = os.pipe()
        proc = spawn(monitor + ["--json", "--period", "600", "--store", db], stdin=r)
        os.close(r)
        watched = Watched(proc)
        stop = threading.Event()

        def unit():
            n = 1
            with open(w, "wb", buffering=0) as line:
                while not stop.is_set():
                    burst = chance.choice((1, 1, 50, 400))
                    try:
                        line.write(b"".join(frame(n + i) for i in range(burst)))
                    except OSError:
                        return
                    n += burst
                    time.sleep(chance.uniform(0.001, 0.05))

        feeding = threading.Thread(target=unit)
        feeding.start()
        watched.pump(chance.uniform(0.8, 2.5))
        proc.kill()
        killed = time.time()
        stop.set()
        feeding.join()
        watched.finish()
        printed = [json.loads(t) for s, _, t in watched.lines
                   if s == "out" and t.startswith('{"frame": ')]
        assert len(printed) > 50, len(printed)
        with sqlite3.connect(db) as c:
            assert c.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
            watches = c.execute("SELECT id FROM watches ORDER BY id").fetchall()
            restarts = c.execute("SELECT count(*) FROM records WHERE kind = 'restart'").fetchone()
        assert len(watches) == round_ and restarts == (round_ - 1,)
        kept = stored_frames(db, watches[-1][0])
        numbers = [f for _, f, _, _ in kept]
        # Once each, in order, and each what was printed.
        assert numbers == sorted(set(numbers)), "a frame stored twice or out of order"
        shown = {o["frame"]: (o["heart_rate"], o["temperature"]) for o in printed}
        assert all(shown.get(f, (h, t)) == (h, t) for _, f, h, t in kept)
        # Every frame shown more than a second before the kill is kept.
        due = [o["frame"] for o in printed if utc(o["time"]) < killed - LOST_AT_MOST_S]
        missing = sorted(set(due) - set(numbers))
        assert missing == [], (round_, missing[:10], len(due))


def test_the_export_is_the_frames_stored_row_for_row_with_a_span(monitor, spawn, tmp_path):
    db = str(tmp_path / "watch.sqlite")
    r, w = os.pipe()
    proc = spawn(monitor + ["--json", "--period", "600", "--store", db, "--listen", "0"],
                 stdin=r, env=dict(os.environ, TZ="UTC"))
    os.close(r)
    watched = Watched(proc)
    url = served_url(watched)
    for n in range(1, 13):
        os.write(w, frame(n))
        assert watched.until(f'{{"frame": {n},') is not None
        time.sleep(0.05)
    printed = [json.loads(t) for s, _, t in watched.lines
               if s == "out" and t.startswith('{"frame": ')]
    span = (printed[3]["time"], printed[8]["time"])
    served = urllib.request.urlopen(
        url + f"export.csv?from={span[0]}&to={span[1]}", timeout=5).read().decode()
    os.close(w)
    assert watched.until("its page is still served") is not None
    proc.send_signal(signal.SIGTERM)
    watched.finish()
    review = subprocess.run(monitor + ["--review", db, "--export-csv", "frames", "--from", span[0],
                                       "--to", span[1]], capture_output=True, text=True,
                            env=dict(os.environ, TZ="UTC"), timeout=10)
    assert review.returncode == 0, review.stderr
    assert review.stdout == served
    rows = list(csv.DictReader(io.StringIO(review.stdout)))
    assert list(rows[0]) == ["local_time", "utc_time", "watch", "frame", "heart_rate",
                             "temperature", "battery", "respiration_rate", "interval_s"]
    want = printed[3:9]
    assert [(int(x["frame"]), int(x["heart_rate"]), x["utc_time"]) for x in rows] == \
        [(o["frame"], o["heart_rate"], o["time"]) for o in want]
    assert all(x["local_time"] == x["utc_time"].replace("T", " ").rstrip("Z") for x in rows)
    assert [float(x["interval_s"]) for x in rows] == [round(o["interval"], 3) for o in want]
    # The whole watch, and its events.
    whole = subprocess.run(monitor + ["--review", db, "--export-csv", "frames"],
                           capture_output=True, text=True, timeout=10)
    assert len(whole.stdout.splitlines()) == 1 + 12
    events = subprocess.run(monitor + ["--review", db, "--export-csv", "events"],
                            capture_output=True, text=True, timeout=10)
    assert [x["event"] for x in csv.DictReader(io.StringIO(events.stdout))] == ["summary"]


def test_a_second_monitor_on_the_same_store_is_refused(monitor, spawn, tmp_path):
    db = str(tmp_path / "watch.sqlite")
    r, w = os.pipe()
    first = spawn(monitor + ["--store", db], stdin=r)
    os.close(r)
    watched = Watched(first)
    os.write(w, frame(1))
    assert watched.until("  frame 1  ") is not None
    second = subprocess.run(monitor + ["--store", db], input=frame(2), capture_output=True,
                            timeout=10)
    assert second.returncode == 1 and second.stdout == b""
    assert b"is the store of another monitor: one monitor for each store" in second.stderr
    os.close(w)
    watched.finish()


def filled_tmpfs(folder, size_kib):
    """A small filesystem of its own in the private mount namespace."""
    folder.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_kib}k", "sa110-store", str(folder)],
                   check=True)
    return folder


def test_a_full_disk_never_stops_the_watch_and_is_said_once_and_its_end(
        monitor, spawn, tmp_path):
    disk = filled_tmpfs(tmp_path / "disk", 512)
    try:
        filler = disk / "filler"
        db = str(disk / "watch.sqlite")
        r, w = os.pipe()
        proc = spawn(monitor + ["--period", "600", "--store", db, "--listen", "0"], stdin=r)
        os.close(r)
        watched = Watched(proc)
        url = served_url(watched)
        # Everything but a little taken by another file.
        with open(filler, "wb") as f:
            with pytest.raises(OSError):
                f.write(bytes(1024 * 1024))
        n = 0
        while not any("fails" in t for t in reports(watched)) and n < 2000:
            n += 1
            os.write(w, frame(n))
            assert watched.until(f"  frame {n}  ", timeout=5) is not None
        said = [t for t in reports(watched) if "fails" in t]
        assert len(said) == 1 and "full" in said[0], reports(watched)
        # The watch goes on, and says the store's failure no more, though
        # the store is tried again (once a second) and fails again.
        for k in range(n + 1, n + 11):
            os.write(w, frame(k))
            assert watched.until(f"  frame {k}  ", timeout=5) is not None
            time.sleep(0.25)
        metrics = urllib.request.urlopen(url + "metrics", timeout=5).read().decode()
        lost = float(re.search(r"^status_monitor_store_lost_records_total\{[^}]*\} (\S+)$",
                               metrics, re.M).group(1))
        assert lost >= 5 and re.search(r"^status_monitor_store_failing\{[^}]*\} 1$", metrics, re.M)
        assert sum("fails" in t for t in reports(watched)) == 1
        # Room again: said once more, and the frames kept again.
        filler.unlink()
        time.sleep(1.1)
        k += 1
        os.write(w, frame(k))
        assert watched.until(f"  frame {k}  ") is not None
        k += 1
        os.write(w, frame(k))
        assert watched.until("works again", timeout=5) is not None
        os.close(w)
        proc.send_signal(signal.SIGTERM)
        watched.finish()
        assert stored_frames(db)[-1][1] == k
    finally:
        subprocess.run(["umount", "-l", str(disk)])


def test_a_read_only_store_never_stops_the_watch(monitor, spawn, tmp_path):
    disk = filled_tmpfs(tmp_path / "disk", 4096)
    try:
        db = str(disk / "watch.sqlite")
        made = subprocess.run(monitor + ["--store", db], input=frame(1), capture_output=True,
                              timeout=10)
        assert made.returncode == 0
        subprocess.run(["mount", "-o", "remount,ro", str(disk)], check=True)
        r, w = os.pipe()
        proc = spawn(monitor + ["--period", "600", "--store", db], stdin=r)
        os.close(r)
        watched = Watched(proc)
        # This watch's frames 1 and 2, with the store read-only.
        for n in (1, 2):
            os.write(w, frame(10 + n))
            assert watched.until(f"  frame {n}  ") is not None
        failures = [t for t in reports(watched) if "the store" in t and "fails" in t]
        assert len(failures) == 1 and "read" in failures[0].lower(), reports(watched)
        # Writable again (a remount, a disk made room on): the watch goes
        # into the store from then on, and says so.
        subprocess.run(["mount", "-o", "remount,rw", str(disk)], check=True)
        time.sleep(1.1)
        os.write(w, frame(13))
        assert watched.until("  frame 3  ") is not None
        assert watched.until("works again") is not None
        os.close(w)
        watched.finish()
        # The first watch's frame, then this one's third: its first two
        # were lost while the store could not be written, and counted.
        assert [(f, h) for _, f, h, _ in stored_frames(db)] == [(1, 1), (3, 13)]
    finally:
        subprocess.run(["umount", "-l", str(disk)])


def test_what_is_older_than_keep_is_removed(monitor, spawn, tmp_path):
    """On a clock libfaketime runs a thousand times fast: a frame kept an
    hour with --keep 1 is gone once the next comes, and with --keep 2 it is
    not."""
    faked = faked_clock(monitor, speed=1000)
    for keep, left in (("1", [2]), ("2", [1, 2])):
        db = str(tmp_path / f"keep{keep}.sqlite")
        r, w = os.pipe()
        proc = spawn(monitor + ["--period", "86400", "--keep", keep, "--store", db], stdin=r,
                     env=faked)
        os.close(r)
        watched = Watched(proc)
        os.write(w, frame(1))
        assert watched.until("  frame 1  ", timeout=10) is not None
        time.sleep(4.5)  # 75 minutes on the monitor's clock
        os.write(w, frame(2))
        assert watched.until("  frame 2  ", timeout=10) is not None
        os.close(w)
        watched.finish(timeout=20)
        assert [f for _, f, _, _ in stored_frames(db)] == left, keep
