"""The store under what a ward's machine does to it over days, and under
files that someone hands over: the store removed, its shared memory made
unwritable, a corrupt file and a full disk are each said once with the
right reason while the watch goes on; a file crafted to hang, flood or
forge (views, triggers, endless values, line ends, formulas) is refused or
read as the text it is; a large store and many exports at once never make
a live frame late.

    STATUS_MONITOR=status_monitor bench/private_dev.sh python3 -m pytest monitor_store_faults_test.py
"""
import contextlib
import csv
import http.client
import io
import json
import os
import re
import signal
import sqlite3
import statistics
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest

from conftest import Watched, served_url
from monitor_store_test import files_of, filled_tmpfs, frame, reports, stored_frames, stream

pytestmark = pytest.mark.skipif(os.environ.get("SA110_PRIVATE_DEV") != "1",
                                reason="only inside bench/private_dev.sh's namespaces")


def watch_on(spawn, monitor, db, *args):
    """A monitor of a pipe keeping its watch in `db`: (process, Watched, the
    pipe's write end)."""
    r, w = os.pipe()
    proc = spawn(monitor + ["--period", "600", "--store", db, *args], stdin=r)
    os.close(r)
    return proc, Watched(proc), w


def send(watched, w, numbers, pause=0.0):
    for n in numbers:
        os.write(w, frame(n))
        assert watched.until(f"heart rate {n % 256} ", timeout=5) is not None, watched.lines
        time.sleep(pause)


def failures(watched):
    return [t for t in reports(watched) if "the store" in t and " fails " in t]


def made_store(monitor, db, numbers=(1,)):
    """A store of one short watch, closed whole."""
    made = subprocess.run(monitor + ["--store", db], input=b"".join(frame(n) for n in numbers),
                          capture_output=True, timeout=10)
    assert made.returncode == 0, made.stderr


def killed_store(monitor, spawn, db):
    """A store whose monitor was killed: its -wal and -shm left beside it."""
    proc, watched, w = watch_on(spawn, monitor, db)
    send(watched, w, [1])
    proc.kill()
    watched.finish()
    os.close(w)
    assert os.path.exists(db + "-shm")


# --- a store lost during the watch ---------------------------------------------------------

def test_a_store_removed_during_the_watch_is_said_and_made_anew(monitor, spawn, tmp_path):
    db = str(tmp_path / "watch.sqlite")
    proc, watched, w = watch_on(spawn, monitor, db)
    send(watched, w, [1, 2])
    os.unlink(db)
    # The next commit finds its file gone; a second on, a new one is made.
    send(watched, w, [3])
    time.sleep(1.1)
    send(watched, w, [4])
    assert watched.until("works again", timeout=5) is not None, watched.lines
    said = failures(watched)
    assert len(said) == 1 and "removed or replaced" in said[0], reports(watched)
    send(watched, w, [5])
    # Lost again after it had worked again: said again.
    os.unlink(db)
    send(watched, w, [6])
    time.sleep(1.1)
    send(watched, w, [7])
    assert watched.until("works again", timeout=5, nth=2) is not None, watched.lines
    os.close(w)
    watched.finish()
    assert len(failures(watched)) == 2, reports(watched)
    # Frame 6 went with the removed file, 7 into the one made after it.
    assert [h for _, _, h, _ in stored_frames(db)] == [7]


def test_a_shared_memory_file_left_unwritable_is_said_and_never_kills_the_watch(
        monitor, spawn, tmp_path):
    """A monitor killed leaves its -shm; made immutable, the next monitor
    would map it and die of SIGBUS at its first write."""
    db = str(tmp_path / "watch.sqlite")
    killed_store(monitor, spawn, db)
    subprocess.run(["chattr", "+i", db + "-shm"], check=True)
    try:
        proc, watched, w = watch_on(spawn, monitor, db)
        send(watched, w, [11, 12])
        said = failures(watched)
        assert len(said) == 1 and "-shm cannot be written" in said[0], reports(watched)
        assert proc.poll() is None
    finally:
        subprocess.run(["chattr", "-i", db + "-shm"], check=True)
    time.sleep(1.1)
    send(watched, w, [13])
    assert watched.until("works again", timeout=5) is not None, watched.lines
    os.close(w)
    watched.finish()
    assert proc.returncode == 0
    assert [h for _, _, h, _ in stored_frames(db)] == [1, 13]


def test_a_corrupt_store_is_said_at_the_start_and_never_written(monitor, spawn, tmp_path):
    db = str(tmp_path / "watch.sqlite")
    made_store(monitor, db, range(1, 200))
    with open(db, "r+b") as f:
        f.seek(3 * 4096)
        f.write(b"\xa5" * 4096 * 3)
    before = files_of(tmp_path)
    proc, watched, w = watch_on(spawn, monitor, db)
    send(watched, w, [1, 2, 3], pause=0.4)
    os.close(w)
    watched.finish()
    said = failures(watched)
    assert len(said) == 1 and "corrupt" in said[0] and "not written into" in said[0], \
        reports(watched)
    assert proc.returncode == 0
    assert files_of(tmp_path) == before


def test_a_full_disk_is_said_with_its_own_reason_and_the_store_keeps_its_log_room(
        monitor, spawn, tmp_path):
    """The disk filled by another file, then room made: the store works again
    and stays working while frames come fast (its log never grows into the
    room made)."""
    disk = filled_tmpfs(tmp_path / "disk", 1024)
    try:
        db = str(disk / "watch.sqlite")
        filler = disk / "filler"
        proc, watched, w = watch_on(spawn, monitor, db, "--listen", "0")
        url = served_url(watched)
        with open(filler, "wb") as f, contextlib.suppress(OSError):
            f.write(bytes(2 * 1024 * 1024))
        n = 0
        while not failures(watched) and n < 3000:
            n += 1
            os.write(w, frame(n))
            assert watched.until(f"  frame {n}  ", timeout=5) is not None
        said = failures(watched)
        assert len(said) == 1 and said[0].endswith(
            "database or disk is full; the watch goes on without it, and the records it cannot "
            "keep are counted"), said
        filler.unlink()
        time.sleep(1.1)
        first = n + 1
        for k in range(first, first + 400):
            os.write(w, frame(k))
            if k % 20 == 0:
                assert watched.until(f"  frame {k}  ", timeout=5) is not None
                time.sleep(0.05)
        assert watched.until(f"  frame {first + 399}  ", timeout=5) is not None
        metrics = urllib.request.urlopen(url + "metrics", timeout=5).read().decode()
        os.close(w)
        proc.send_signal(signal.SIGTERM)
        watched.finish()
        assert len(failures(watched)) == 1, reports(watched)
        assert sum("works again" in t for t in reports(watched)) == 1
        assert re.search(r"^status_monitor_store_failures_total\{[^}]*\} 1$", metrics, re.M), \
            metrics
        kept = [h for _, _, h, _ in stored_frames(db)]
        assert kept[-400:] == [k % 256 for k in range(first, first + 400)]
    finally:
        subprocess.run(["umount", "-l", str(disk)])


# --- a store that is not one, or is crafted --------------------------------------------------

RECURSIVE = ("CREATE VIEW records AS WITH RECURSIVE n(id) AS (SELECT 1 UNION ALL SELECT id + 1 "
             "FROM n) SELECT id, 1 AS watch, id AS number, 'frame' AS kind, 0 AS at_ms, '' AS "
             "utc, '{}' AS json, id AS frame, 1 AS heart_rate, 1 AS temperature, 1 AS battery, "
             "1 AS respiration_rate, 1.0 AS interval, '' AS crc32 FROM n")


def store_with(monitor, db, *sql):
    """A store of one short watch, then changed by `sql`."""
    made_store(monitor, db, range(1, 4))
    with contextlib.closing(sqlite3.connect(db)) as c:
        for statement in sql:
            c.execute(statement)
        c.commit()


# legend: a file someone hands over, what is done to a store to make it, the words said
NOT_STORES = [
    ("records an endless recursive view", ["DROP TABLE records", RECURSIVE],
     'a view "records" that no store of status_monitor has'),
    ("a trigger that would run on every record",
     ["CREATE TRIGGER t AFTER INSERT ON records BEGIN DELETE FROM watches; END"],
     'a trigger "t" that no store of status_monitor has'),
    ("another program's table beside the store's", ["CREATE TABLE accounts (x)"],
     'a table "accounts" that no store of status_monitor has'),
    ("the store's table without its columns",
     ["DROP TABLE pictures", "CREATE TABLE pictures (record INTEGER)"],
     'its table "pictures" is not the store\'s'),
]


@pytest.mark.parametrize("legend, sql, words", NOT_STORES, ids=[c[0] for c in NOT_STORES])
def test_a_crafted_store_is_refused_at_once_to_review_export_and_keep(
        monitor, tmp_path, legend, sql, words):
    db = str(tmp_path / "night.sqlite")
    store_with(monitor, db, *sql)
    before = files_of(tmp_path)
    for argv, status in ((["--review", db, "--listen", "0"], 1),
                         (["--review", db, "--export-csv", "frames"], 1),
                         (["--store", db], 2)):
        started = time.monotonic()
        done = subprocess.run(monitor + argv, input=frame(1), capture_output=True, timeout=20)
        assert time.monotonic() - started < 5, (legend, argv)
        said = done.stderr.decode()
        assert done.returncode == status and words in said, (legend, argv, said)
        assert done.stdout == b"", (legend, argv)
    assert files_of(tmp_path) == before, legend


@pytest.mark.parametrize("legend, make", [
    ("a folder", lambda p: os.mkdir(p)),
    ("a FIFO, which a read would wait on for ever", lambda p: os.mkfifo(p)),
    ("a text file", lambda p: open(p, "w").write("frames and readings\n" * 100)),
])
def test_what_is_no_store_is_refused_as_a_mistake_of_the_command_line(
        monitor, tmp_path, legend, make):
    path = str(tmp_path / "night.sqlite")
    make(path)
    done = subprocess.run(monitor + ["--store", path], input=frame(1), capture_output=True,
                          timeout=10)
    assert done.returncode == 2 and b"is no store" in done.stderr, (legend, done.stderr)
    assert done.stdout == b""
    reviewed = subprocess.run(monitor + ["--review", path, "--export-csv", "frames"],
                              capture_output=True, text=True, timeout=10)
    assert reviewed.returncode == 1 and "cannot read the store" in reviewed.stderr, legend


def review_url(spawn, monitor, db):
    proc = spawn(monitor + ["--review", db, "--listen", "0"])
    watched = Watched(proc)
    said = watched.until("is served for review at", timeout=10)
    assert said is not None, watched.lines
    return proc, watched, re.search(r"(http://\S+/) until stopped", said[2]).group(1)


def test_the_store_s_own_text_is_read_as_text_in_every_output(monitor, spawn, tmp_path):
    """A stored record whose text would end the page's event and forge the
    next, a watch whose identity is a spreadsheet formula and a period of
    infinity: the page, its state and the CSV carry them as text."""
    db = str(tmp_path / "night.sqlite")
    forged = '{"event": "overdue",\n"time": "x"}\n\nevent: message\ndata: {"frame": 999}\n'
    store_with(monitor, db,
               "UPDATE watches SET watch = '=HYPERLINK(\"http://evil.example\",\"x\")', "
               "period = 9e999",
               f"INSERT INTO records (watch, number, kind, at_ms, utc, json) VALUES (1, 99, "
               f"'overdue', (SELECT max(at_ms) FROM records), (SELECT max(utc) FROM records), "
               f"'{forged}')",
               "INSERT INTO records (watch, number, kind, at_ms, utc, json) VALUES (1, 100, "
               "'overdue', (SELECT max(at_ms) FROM records), (SELECT max(utc) FROM records), "
               "'{\"event\": \"overdue\", \"time\": \"y\"}')")
    before = files_of(tmp_path)
    proc, watched, url = review_url(spawn, monitor, db)
    try:
        state = json.loads(urllib.request.urlopen(url + "state", timeout=5).read())
        assert state["period"] == 20
        given = stream(url, timeout=3)
        frames = [r for _, r in given if "frame" in r and "event" not in r]
        assert [f["frame"] for f in frames] == [1, 2, 3]
        # The record that is no one line of JSON is left out; its neighbour,
        # written as JSON is, is given whole.
        assert [r["time"] for _, r in given if r.get("event") == "overdue"] == ["y"]
        rows = list(csv.reader(io.StringIO(urllib.request.urlopen(
            url + "export.csv", timeout=5).read().decode())))
        assert {r[2] for r in rows[1:]} == {"'=HYPERLINK(\"http://evil.example\",\"x\")"}
    finally:
        proc.send_signal(signal.SIGINT)
        watched.finish()
    assert files_of(tmp_path) == before


def test_huge_stored_values_cost_a_review_nothing_it_cannot_bound(monitor, spawn, tmp_path):
    """A name and records of 50 MB each: the review refuses the name, and
    serves the rest without them, its memory never theirs."""
    db = str(tmp_path / "night.sqlite")
    store_with(monitor, db, "UPDATE watches SET name = printf('%.*c', 50000000, 'x')")
    done = subprocess.run(monitor + ["--review", db, "--listen", "0"], capture_output=True,
                          timeout=20)
    assert done.returncode == 1 and b"string or blob too big" in done.stderr, done.stderr
    db = str(tmp_path / "records.sqlite")
    store_with(monitor, db, "UPDATE records SET json = printf('%.*c', 50000000, ' ') || json "
                            "WHERE number > 1")
    proc, watched, url = review_url(spawn, monitor, db)
    try:
        with pytest.raises((http.client.IncompleteRead, urllib.error.URLError)):
            urllib.request.urlopen(url + "export.csv?what=events", timeout=10).read()
        assert json.loads(urllib.request.urlopen(url + "state", timeout=5).read())["review"]
        # The memory a sanitizer adds (its shadow) is its own, not the review's.
        with open(f"/proc/{proc.pid}/maps") as f:
            sanitized = "libasan" in f.read()
        with open(f"/proc/{proc.pid}/status") as f:
            peak_kib = int(re.search(r"^VmHWM:\s+(\d+) kB", f.read(), re.M).group(1))
        assert sanitized or peak_kib < 48 * 1024, peak_kib
    finally:
        proc.send_signal(signal.SIGINT)
        watched.finish()


def test_a_review_writes_nothing_beside_a_store_closed_whole_and_says_when_it_must(
        monitor, spawn, tmp_path):
    db = str(tmp_path / "night.sqlite")
    made_store(monitor, db, range(1, 4))
    before = files_of(tmp_path)
    proc, watched, url = review_url(spawn, monitor, db)
    assert urllib.request.urlopen(url + "export.csv", timeout=5).read().count(b"\n") == 4
    proc.send_signal(signal.SIGINT)
    watched.finish()
    assert files_of(tmp_path) == before
    assert not any("log beside it" in t for t in reports(watched))
    # A store whose monitor was cut off is read through its log, and said so.
    other = str(tmp_path / "cut.sqlite")
    killed_store(monitor, spawn, other)
    proc, watched, url = review_url(spawn, monitor, other)
    proc.send_signal(signal.SIGINT)
    watched.finish()
    assert any("has its log beside it" in t for t in reports(watched)), reports(watched)


def test_a_review_gives_the_units_the_watch_was_given_and_an_older_store_is_kept_on(
        monitor, spawn, tmp_path):
    """The units given with --unit are kept with the watch, so that its review
    says them without being told again; a store kept before the units were
    (its watches without the column) is written on, and its watch then has
    them too."""
    db = str(tmp_path / "night.sqlite")
    made_store(monitor, db)
    with contextlib.closing(sqlite3.connect(db)) as c:
        c.execute("ALTER TABLE watches DROP COLUMN units")
        c.commit()
    kept = subprocess.run(monitor + ["--store", db, "--unit", "heart_rate=/min", "--unit",
                                     "temperature=\u00b0C"], input=frame(2), capture_output=True,
                          timeout=10)
    assert kept.returncode == 0, kept.stderr
    proc, watched, url = review_url(spawn, monitor, db)
    try:
        state = json.loads(urllib.request.urlopen(url + "state", timeout=5).read())
        assert state["units"] == {"heart_rate": "/min", "temperature": "\u00b0C"}, state
    finally:
        proc.send_signal(signal.SIGINT)
        watched.finish()


# --- a large store, many readers ---------------------------------------------------------------

def large_store(monitor, db, frames):
    """A store of `frames` frames, one a second up to now (72 hours of
    --period 1 at 259,200), all within --keep."""
    made_store(monitor, db, [1])
    now_ms = int(time.time() * 1000)
    json_text = ('{"time": "2026-12-17T00:00:00.000Z", "frame": 1, "at": 1.000, "interval": 1.000, '
                 '"heart_rate": 72, "temperature": 70, "battery": 12, "respiration_rate": 16}')
    with contextlib.closing(sqlite3.connect(db)) as c:
        c.executemany(
            "INSERT INTO records (watch, number, kind, at_ms, utc, json, frame, heart_rate, "
            "temperature, battery, respiration_rate, interval, crc32) VALUES (1, ?, 'frame', ?, "
            "'2026-12-17T00:00:00.000Z', ?, ?, 72, 70, 12, 16, 1.0, '00000000')",
            ((100 + i, now_ms - (frames - i) * 1000, json_text, i, ) for i in range(frames)))
        c.commit()


# Asks for a route again and again for a while; prints the fewest bytes
# one answer had.
READER = """
import sys, time, urllib.request
url, end, fewest = sys.argv[1], time.monotonic() + float(sys.argv[2]), None
while time.monotonic() < end:
    with urllib.request.urlopen(url, timeout=60) as answer:
        got = sum(len(c) for c in iter(lambda: answer.read(1 << 16), b""))
    fewest = got if fewest is None else min(fewest, got)
print(fewest)
"""


def lateness(watched, w, numbers, pause):
    """How late each frame was on standard output after its last byte."""
    late = []
    for n in numbers:
        sent = time.time()
        os.write(w, frame(n))
        line = watched.until(f"  frame {n}  ", timeout=10)
        assert line is not None
        late.append(line[1] - sent)
        time.sleep(pause)
    return late


@pytest.mark.skipif(len(os.environ.get("STATUS_MONITOR", "").split()) > 1,
                    reason="under an emulator the time is the emulator's")
def test_a_large_store_and_ten_exports_at_once_never_make_a_frame_late(monitor, spawn, tmp_path):
    """72 hours of a one-second period kept; the live frames' lateness with
    nobody asking, then with ten exports of the whole store and ten
    summaries running at once: no frame later than a few milliseconds more,
    and no silence said that was not."""
    db = str(tmp_path / "week.sqlite")
    large_store(monitor, db, 259_200)
    proc, watched, w = watch_on(spawn, monitor, db, "--listen", "0")
    url = served_url(watched)
    quiet = lateness(watched, w, range(1, 21), 0.1)
    # The readers in processes of their own, so that this one's measure is
    # not theirs.
    readers = [subprocess.Popen([sys.executable, "-c", READER, url + route, "6"],
                                stdout=subprocess.PIPE, text=True)
               for route in ["export.csv"] * 10 + ["summary.json"] * 10]
    time.sleep(1)
    busy = lateness(watched, w, range(21, 61), 0.1)
    sizes = [int(r.communicate(timeout=120)[0] or 0) for r in readers]
    os.close(w)
    proc.send_signal(signal.SIGTERM)
    watched.finish()
    # Every export whole (a row is more than 40 bytes), every summary given.
    assert min(sizes[:10]) > 259_200 * 40 and min(sizes[10:]) > 100, sizes
    print("lateness (ms), quiet and busy:", [round(x * 1000, 1) for x in quiet],
          [round(x * 1000, 1) for x in busy])
    # A commit's scan of the whole table was 60 ms and more a frame here, and
    # twenty readers holding every read mark made a commit wait 50 ms and
    # more for one.
    assert statistics.median(quiet) < 0.030, quiet
    assert statistics.median(busy) < statistics.median(quiet) + 0.020, (quiet, busy)
    assert max(busy) < 0.250, busy
    assert not any("overdue" in t for t in reports(watched)), reports(watched)


@pytest.mark.skipif(len(os.environ.get("STATUS_MONITOR", "").split()) > 1,
                    reason="under an emulator the time is the emulator's")
def test_the_page_s_other_clients_are_answered_at_once_while_readers_wait_for_the_store(
        monitor, spawn, tmp_path):
    """Three summaries and three exports of a large store asked at once (the
    store reads two at a time, the rest wait their turn, each summary some
    tenths of a second): while they are read, the state is answered within a
    blink each time it is asked, and a stream is given the live frame; every
    reader is then given its whole answer."""
    db = str(tmp_path / "large.sqlite")
    large_store(monitor, db, 300_000)
    proc, watched, w = watch_on(spawn, monitor, db, "--listen", "0")
    url = served_url(watched)
    answers = {}

    def read(route, k):
        with urllib.request.urlopen(url + route, timeout=120) as answer:
            answers[k] = sum(len(c) for c in iter(lambda: answer.read(1 << 16), b""))

    # The stream read as a page reads it, all along: a client that stops
    # reading is let go as stuck.
    stream_of = urllib.request.urlopen(url + "events", timeout=10)
    live = threading.Event()

    def follow():
        tail = b""
        while b'"heart_rate": 7,' not in tail:
            got = stream_of.read1(65536)
            if not got:
                return
            tail = tail[-64:] + got
        live.set()

    follower = threading.Thread(target=follow, daemon=True)
    follower.start()
    readers = [threading.Thread(target=read, args=(route, k))
               for k, route in enumerate(["summary.json"] * 3 + ["export.csv"] * 3)]
    for t in readers:
        t.start()
    slowest = 0.0
    asked = 0
    while any(t.is_alive() for t in readers):
        start = time.monotonic()
        with urllib.request.urlopen(url + "state", timeout=10) as answer:
            assert json.loads(answer.read())["records"] >= 0
        slowest = max(slowest, time.monotonic() - start)
        asked += 1
        if asked == 5:
            os.write(w, frame(7))
        time.sleep(0.02)
    for t in readers:
        t.join()
    # The earlier watch's records first (the page's start), then the frame.
    assert live.wait(timeout=30)
    stream_of.close()
    os.close(w)
    proc.send_signal(signal.SIGTERM)
    watched.finish()
    # The readers took long enough that an answer waiting for one would show.
    assert asked >= 10, asked
    assert slowest < 0.2, slowest
    assert min(answers[k] for k in range(3)) > 100 and \
        min(answers[k] for k in range(3, 6)) > 300_000 * 40, answers
