"""The kept watch (status_monitor --store): killed at any moment and started
again on the same store, it loses at most the last second and never
corrupts it; started again, its page gives the earlier watches first, each
one's start and end marked; a stored night reviewed (--review --listen) is
served read-only and summed up over any span as the watch summed itself up;
the export is the frames stored, row for row; a full disk and a read-only
store never stop the watch; a second monitor on the store is refused; what
is older than --keep goes (on a clock libfaketime speeds up).

    STATUS_MONITOR=status_monitor FAKETIME_LIBRARY=.../libfaketime.so.1 \\
        bench/private_dev.sh python3 -m pytest monitor_store_test.py
"""
import calendar
import contextlib
import csv
import hashlib
import http.client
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
import urllib.error
import urllib.request

import pytest

from conftest import Watched, emulated, faked_clock, served_url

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


def stream(url, timeout=5):
    """The records a new client of /events is given until the stream ends or
    is quiet for `timeout`: (its event's kind, the record) each."""
    host, port = url.split("//")[1].rstrip("/").split(":")
    c = http.client.HTTPConnection(host, int(port), timeout=timeout)
    out, kind = [], "message"
    try:
        c.request("GET", "/events")
        answer = c.getresponse()
        assert answer.status == 200
        while True:
            try:
                line = answer.fp.readline().decode()
            except TimeoutError:
                return out
            if line == "":
                return out
            if line.startswith("event: "):
                kind = line[7:].strip()
            elif line.startswith("data: "):
                out.append((kind, json.loads(line[6:])))
                kind = "message"
    finally:
        c.close()


def printed_records(lines):
    """The JSON records a watch printed (its text summary left out)."""
    return [json.loads(t) for s, _, t in lines if s == "out" and t.startswith("{")]


def test_a_restart_gives_the_page_the_earlier_watches_first_each_marked(
        monitor, spawn, tmp_path):
    """Three watches of one store: the first ended by itself with an alarm on,
    the second killed; the third, on a line that sends nothing, gives a new
    page both before any frame of its own, each between its beginning and
    its end, and nothing of theirs as its own."""
    db = str(tmp_path / "watch.sqlite")
    first = subprocess.run(monitor + ["--json", "--period", "600", "--limit",
                                      "heart_rate=0:5,delay=0", "--store", db],
                           input=b"".join(frame(n) for n in range(1, 9)), capture_output=True,
                           timeout=10)
    assert first.returncode == 0, first.stderr
    first_records = [json.loads(t) for t in first.stdout.decode().splitlines()
                     if t.startswith("{")]
    assert [r.get("change") for r in first_records if r.get("event") == "alarm"] == ["begins"]
    r, w = os.pipe()
    second = spawn(monitor + ["--json", "--period", "600", "--store", db], stdin=r)
    os.close(r)
    watched = Watched(second)
    for n in (21, 22, 23):
        os.write(w, frame(n))
    assert watched.until('{"frame": 3,') is not None
    second.kill()
    watched.finish()
    os.close(w)
    second_records = printed_records(watched.lines)
    r, w = os.pipe()
    third = spawn(monitor + ["--json", "--period", "600", "--store", db, "--listen", "0"],
                  stdin=r)
    os.close(r)
    watched = Watched(third)
    url = served_url(watched)
    given = stream(url, timeout=2)
    with sqlite3.connect(db) as c:
        ids = [w_ for (w_,) in c.execute("SELECT watch FROM watches ORDER BY id")]
        last_of_second = c.execute("SELECT max(utc) FROM records WHERE watch = 2").fetchone()[0]
    assert len(ids) == 3
    kinds = [k for k, _ in given]
    assert kinds == ["earlier"] * (len(given) - 1) + ["message"], kinds
    records = [rec for _, rec in given]
    began = [i for i, rec in enumerate(records) if rec.get("event") == "watch_began"]
    ended = [i for i, rec in enumerate(records) if rec.get("event") == "watch_ended"]
    assert [records[i]["watch"] for i in began] == ids
    assert [records[i]["watch"] for i in ended] == ids[:2]
    assert began[0] == 0 and began[2] == len(records) - 1
    # Each watch's own records between its marks, as it printed them (its
    # summary left to its end's mark).
    assert records[began[0] + 1:ended[0]] == [x for x in first_records
                                              if x.get("event") != "summary"]
    assert records[began[1] + 1:ended[1]] == second_records
    assert ended[0] + 1 == began[1] and ended[1] + 1 == began[2]
    # The first said its end; the second, killed, did not, and ends at its
    # last record.
    assert records[ended[0]]["said"] is True
    assert records[ended[1]]["said"] is False and records[ended[1]]["time"] == last_of_second
    assert all(records[i]["device"] == "standard input" for i in began)
    # The watch now has nothing of theirs: no frame, no alarm, no count.
    state = json.loads(urllib.request.urlopen(url + "state", timeout=5).read())
    assert state["watch"] == ids[2] and state["last_frame"] is None
    assert state["figures"]["frames"] == 0 and state["ended"] is False
    metrics = urllib.request.urlopen(url + "metrics", timeout=5).read().decode()
    assert re.search(r"^status_monitor_frames_total\{[^}]*\} 0$", metrics, re.M)
    assert not re.search(r"^status_monitor_alarm\{[^}]*\} 1$", metrics, re.M)
    os.close(w)
    watched.until("its page is still served")
    third.send_signal(signal.SIGTERM)
    watched.finish()


def night(monitor, spawn, db):
    """A short night in the store at a one-second period: frames 1-5 (ever
    further apart), a partial frame, a silence of about three periods,
    frames 6-10 over a high heart rate limit; what the monitor printed, and
    its own summary line and intervals line (on standard error)."""
    r, w = os.pipe()
    proc = spawn(monitor + ["--json", "--period", "1", "--limit",
                            "heart_rate=0:65,delay=0,priority=high", "--store", db],
                 stdin=r, text=True)
    os.close(r)
    with open(w, "wb", buffering=0) as line:
        # Intervals that grow, so that no two middle ones of a span are alike.
        for n in range(1, 6):
            line.write(bytes(1024) + bytes([60 + n, 36, 80, 15]))
            time.sleep(0.03 * n)
        line.write(b"x" * 100)
        time.sleep(2.8)
        for n in range(6, 11):
            line.write(bytes(1024) + bytes([60 + n, 36, 80, 15]))
            time.sleep(0.05)
    out, err = proc.communicate(timeout=20)
    assert proc.returncode == 1  # bytes dropped
    records = [json.loads(t) for t in out.splitlines()]
    lines = err.splitlines()
    figures = next(t for t in lines if re.match(r"\d+ frames, ", t))
    intervals = next(t for t in lines if t.startswith("intervals min/median/max = "))
    return records, figures, intervals


def files_of(folder):
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in folder.iterdir()}


def test_a_review_serves_the_night_read_only_and_sums_up_any_span_as_the_watch_did(
        monitor, spawn, tmp_path):
    """The night taken home on a medium mounted read-only: reviewed there,
    summed up over the whole night and over a span, and left as it was."""
    folder = filled_tmpfs(tmp_path / "store", 4096)
    try:
        db = str(folder / "night.sqlite")
        records, figures, intervals = night(monitor, spawn, db)
        # Closed (a connection's own "with" only commits), or the medium
        # could not be made read-only.
        with contextlib.closing(sqlite3.connect(db)) as c:
            (summed,) = c.execute("SELECT utc FROM records WHERE kind = 'summary'").fetchone()
        before = files_of(folder)
        subprocess.run(["mount", "-o", "remount,ro", str(folder)], check=True)
        reviewed(monitor, spawn, db, records, figures, intervals, summed)
        assert files_of(folder) == before
    finally:
        subprocess.run(["umount", "-l", str(folder)])


def reviewed(monitor, spawn, db, records, figures, intervals, summed):
    """The checks of a review of the night (night()) whose summary was at
    `summed`."""
    frames = [x for x in records if "frame" in x and "event" not in x]
    assert len(frames) == 10
    proc = spawn(monitor + ["--review", db, "--listen", "0"])
    watched = Watched(proc)
    said = watched.until("is served for review at", timeout=10)
    assert said is not None, watched.lines
    url = re.search(r"(http://\S+/) until stopped", said[2]).group(1)
    state = json.loads(urllib.request.urlopen(url + "state", timeout=5).read())
    # From the first record to the last, the watch's summary.
    assert state["review"] == {"first": records[0]["time"], "last": summed}
    assert state["ended"] is True and state["last_frame"] is None and state["store"] is True
    # No unit is watched: nothing for a scraper to take for one.
    with pytest.raises(urllib.error.HTTPError) as no_metrics:
        urllib.request.urlopen(url + "metrics", timeout=5)
    assert no_metrics.value.code == 404
    # The night on its page's stream, every record an earlier one, and the
    # stream over once given.
    given = stream(url, timeout=5)
    assert {k for k, _ in given} == {"earlier"}
    kept = [rec for _, rec in given]
    assert kept[0]["event"] == "watch_began" and kept[-1] == {
        "event": "watch_ended", "time": kept[-1]["time"], "watch": kept[0]["watch"], "said": True}
    assert kept[1:-1] == records

    def summary(query=""):
        return json.loads(urllib.request.urlopen(url + "summary.json" + query, timeout=5).read())

    # The whole night summed up as the watch summed itself up.
    whole = summary()
    n, dropped, silences, missed, hangups = map(int, re.findall(r"\d+", figures))
    assert (whole["frames"], whole["dropped"], whole["silences"], whole["missed"],
            whole["hangups"]) == (n, dropped, silences, missed, hangups)
    assert dropped == 100 and silences == 1 and missed >= 1
    assert intervals == "intervals min/median/max = " \
        f"{whole['min']:.3f}/{whole['median']:.3f}/{whole['max']:.3f} s"
    begun = {p: sum(1 for x in records if x.get("event") == "alarm" and x["change"] == "begins"
                    and x["priority"] == p) for p in ("high", "medium", "low")}
    assert whole["alarms"] == begun and begun["high"] == 1 and begun["medium"] == 1
    assert whole["watches"] == 1 and (whole["first"], whole["last"]) == (frames[0]["time"],
                                                                         frames[-1]["time"])
    # A span: from frame 3's time to frame 8's, the silence inside it (and
    # the frames decoded in those milliseconds, where a slow machine took
    # them in one read).
    span = (frames[2]["time"], frames[7]["time"])
    part = summary(f"?from={span[0]}&to={span[1]}")
    inside = [x for x in frames if span[0] <= x["time"] <= span[1]]
    beats = [x["heart_rate"] for x in inside]
    assert 6 <= len(inside) and part["frames"] == len(inside)
    assert part["silences"] == 1 and part["missed"] == missed
    assert part["readings"]["heart_rate"]["min"] == min(beats)
    assert part["readings"]["heart_rate"]["max"] == max(beats)
    assert part["readings"]["heart_rate"]["mean"] == pytest.approx(sum(beats) / len(beats),
                                                                   abs=0.006)
    # Each frame's interval is the one that ends at it (the first frame has
    # none); of an even count, the median lies halfway between the middle two.
    gaps = sorted(x["interval"] for x in inside if x["interval"] is not None)
    middle = (gaps[(len(gaps) - 1) // 2] + gaps[len(gaps) // 2]) / 2
    assert (part["intervals"], part["min"], part["max"]) == (len(gaps), gaps[0], gaps[-1])
    assert part["median"] == pytest.approx(middle, abs=0.0006)
    # A span with nothing in it, and one that is no span.
    assert summary("?from=2000-01-01T00:00:00Z&to=2000-01-02T00:00:00Z")["frames"] == 0
    with pytest.raises(urllib.error.HTTPError) as wrong:
        urllib.request.urlopen(url + "summary.json?from=yesterday", timeout=5)
    assert wrong.value.code == 400
    rows = urllib.request.urlopen(url + "export.csv", timeout=5).read().decode().splitlines()
    assert len(rows) == 1 + 10
    proc.send_signal(signal.SIGINT)
    assert proc.wait(timeout=10) == 0
    watched.finish()


@pytest.mark.parametrize("legend, make, words", [
    ("no such file: nothing made there", None, "cannot read the store"),
    ("a file that is no database", b"frames, readings and intervals\n" * 100,
     "cannot read the store"),
    ("an SQLite database that is no store", "CREATE TABLE t (x)", "cannot read the store"),
])
def test_a_review_of_what_is_no_store_is_refused_and_touches_nothing(
        monitor, tmp_path, legend, make, words):
    db = tmp_path / "night.sqlite"
    if isinstance(make, bytes):
        db.write_bytes(make)
    elif make is not None:
        with sqlite3.connect(db) as c:
            c.execute(make)
    before = files_of(tmp_path)
    done = subprocess.run(monitor + ["--review", str(db), "--listen", "0"], capture_output=True,
                          text=True, timeout=10)
    assert done.returncode == 1 and words in done.stderr, (legend, done.stderr)
    assert files_of(tmp_path) == before, legend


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
    # The local time is the reader's zone's: five and a half hours east here.
    east = subprocess.run(monitor + ["--review", db, "--export-csv", "frames"],
                          capture_output=True, text=True, env=dict(os.environ, TZ="XST-5:30"),
                          timeout=10)
    for row in csv.DictReader(io.StringIO(east.stdout)):
        moment = utc(row["utc_time"]) + 5.5 * 3600
        assert row["local_time"] == time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(moment)) + \
            row["utc_time"][19:23], row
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


def test_each_frame_is_committed_before_it_is_shown_and_on_the_disk_within_the_second(
        monitor, spawn, tmp_path):
    """A live line's frames, traced with their times: between the read that
    brings a frame and the write that shows it, the frame is committed (a
    write of the store's log), and every write of the log is on the disk (a
    sync of the log) within the promise's second, though the line then goes
    quiet; no frame waits for a sync before it is shown; on a line of twenty
    frames a second the log is synced a few times a second, not at every
    frame."""
    if emulated(monitor):
        pytest.skip("under qemu-user the calls seen are the emulator's")
    db = str(tmp_path / "watch.sqlite")
    trace = str(tmp_path / "trace")
    r, w = os.pipe()
    proc = spawn(["strace", "-f", "-y", "-qq", "-ttt", "-s", "256", "-e",
                  "trace=read,write,pwrite64,fsync,fdatasync", "-o", trace] +
                 monitor + ["--period", "600", "--store", db], stdin=r)
    os.close(r)
    watched = Watched(proc)
    fast = 40
    for n in range(1, fast + 1):
        os.write(w, frame(n))
        assert watched.until(f"  frame {n}  ", timeout=10) is not None
        time.sleep(0.05)
    # Then quiet for longer than the promise twice over: the sync must not
    # wait for the next frame.
    quiet_s = 4 * LOST_AT_MOST_S
    time.sleep(quiet_s)
    os.write(w, frame(fast + 1))
    assert watched.until(f"  frame {fast + 1}  ", timeout=10) is not None
    time.sleep(quiet_s)
    os.close(w)
    watched.finish(timeout=20)
    calls = []
    for line in open(trace).read().splitlines():
        m = re.match(r"\d+\s+(\d+\.\d+) (.*)$", line)
        if m:
            calls.append((float(m.group(1)), m.group(2)))
    committed = waited = False
    shown = []
    log_writes, log_syncs, page_writes = [], [], []
    for at, call in calls:
        if re.match(r"read\(0<pipe:[^>]*>, .*\) = [1-9]", call):
            committed = waited = False
        elif re.match(r"pwrite64\(\d+<[^>]*-wal>", call):
            committed = True
            log_writes.append(at)
            if call.endswith("= 4096"):
                page_writes.append(at)
        elif re.match(r"(fsync|fdatasync)\(\d+<", call):
            waited = True
            if re.match(r"(fsync|fdatasync)\(\d+<[^>]*-wal>\) = 0", call):
                log_syncs.append(at)
        elif re.match(r"write\(1<[^>]*>, \"[^\"]*frame \d+ ", call):
            assert committed, f"shown before it was committed: {call}"
            assert not waited, f"shown only once the disk had it: {call}"
            shown.append(at)
    assert len(shown) == fast + 1, calls[-20:]
    for at in log_writes:
        synced = [s for s in log_syncs if s >= at]
        assert synced and synced[0] - at <= 2 * LOST_AT_MOST_S, \
            f"a write of the log at {at:.3f} not on the disk within the second: {log_syncs}"
    # Each second, and each time the log reaches its room (256 KiB, 63
    # pages), at most a checkpoint's sync of the log and the sync of the log
    # begun again after it.
    during = [s for s in log_syncs if shown[0] <= s <= shown[fast - 1]]
    span_s = shown[fast - 1] - shown[0]
    pages = sum(1 for at in page_writes if shown[0] <= at <= shown[fast - 1])
    bound = 2 * (span_s / LOST_AT_MOST_S + pages / 63 + 1)
    assert len(during) <= bound < fast / 2, \
        f"{len(during)} syncs of the log for {fast} frames ({pages} pages) in {span_s:.1f} s"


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
