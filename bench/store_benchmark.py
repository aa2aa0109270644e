#!/usr/bin/env python3
"""What keeping the watch costs (status_monitor --store), beside the watch
without a store:

    python3 bench/store_benchmark.py --monitor build-release/status_monitor

- a capture read at full speed: the monitor's CPU time per frame, with and
  without a store; the store's bytes per frame; its syncs per frame;
- a live line's pace (frames a little apart, as the unit's come): the syncs
  per frame, each frame committed before it is shown, the disk given what
  is committed once a second;
- a live frame's time from its last byte to standard output with an empty
  store and with one of 72 hours at --period 1 (259,200 frames): the
  clean-up at each commit costs the same in both;
- a stop (SIGINT) while frames pour in faster than the monitor keeps them:
  its time to its end, the summary said and the store committed;
- a store of a million records: the time to the page's first record of a
  review of it and of a watch started on it, beside the sqlite3 CLI reading
  the records the page is given.

Writes its table between the store markers in bench/RESULTS.md.  It measures;
it passes or fails nothing.
"""
import os
import re
import resource
import select
import signal
import socket
import sqlite3
import statistics
import subprocess
import tempfile
import threading
import time

from results import monitor_benchmark_arguments, write_table

CAPTURE_FRAMES = 20000
LIVE_FRAMES = 50
# 72 hours of a one-second period.
LARGE_STORE = 72 * 3600


def frame(n):
    return bytes((n + i) % 256 for i in range(1024)) + bytes([n % 256, 70, 12, 16])


def cpu_of(argv, **kw):
    """The CPU seconds (user and system) of one run of argv to its end."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def syncs_of(argv, feed=None):
    """How many fsync and fdatasync calls a run made (strace -c)."""
    with tempfile.NamedTemporaryFile() as counts:
        p = subprocess.Popen(["strace", "-f", "-c", "-o", counts.name, "-e",
                              "trace=fsync,fdatasync"] + argv, stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if feed:
            feed(p.stdin)
        p.stdin.close()
        p.wait()
        text = open(counts.name).read()
    return sum(int(m.group(1)) for m in re.finditer(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+",
                                                        text, re.M))


def filled_store(monitor, db, frames):
    """A store of `frames` frames, one a second up to now, all within --keep."""
    subprocess.run([monitor, "--store", db], input=frame(0), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    now_ms = int(time.time() * 1000)
    with sqlite3.connect(db) as c:
        c.executemany(
            "INSERT INTO records (watch, number, kind, at_ms, utc, json, frame, heart_rate, "
            "temperature, battery, respiration_rate, interval, crc32) VALUES (1, ?, 'frame', ?, "
            "'2026-12-17T00:00:00.000Z', '{}', ?, 72, 70, 12, 16, 1.0, '00000000')",
            ((100 + i, now_ms - (frames - i) * 1000 + 60_000, i) for i in range(frames)))


def frame_to_stdout_ms(monitor, db, frames=40):
    """The median time from a live frame's last byte to its line."""
    p = subprocess.Popen([monitor, "--period", "1", "--store", db], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    took = []
    for n in range(1, frames + 1):
        sent = time.monotonic()
        p.stdin.write(frame(n))
        p.stdin.flush()
        line = b""
        while not line.endswith(b"\n"):
            select.select([p.stdout], [], [])
            line += os.read(p.stdout.fileno(), 4096)
        took.append((time.monotonic() - sent) * 1000)
        time.sleep(0.05)
    p.stdin.close()
    p.wait()
    return statistics.median(took)


def stop_while_flooded_ms(monitor, db, runs=5):
    """The slowest of `runs` times (ms) from a SIGINT to the monitor's end,
    while another thread pours frames into its pipe as fast as it can."""
    slowest = 0.0
    burst = b"".join(frame(n) for n in range(64))
    for k in range(runs):
        r, w = os.pipe()
        p = subprocess.Popen([monitor, "--store", f"{db}.{k}"], stdin=r,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(r)
        pouring = [True]

        def pour():
            try:
                while pouring[0]:
                    os.write(w, burst)
            except OSError:
                pass

        t = threading.Thread(target=pour, daemon=True)
        t.start()
        time.sleep(1)
        asked = time.monotonic()
        p.send_signal(signal.SIGINT)
        p.wait()
        slowest = max(slowest, (time.monotonic() - asked) * 1000)
        pouring[0] = False
        t.join()
        os.close(w)
    return slowest


def million_store(monitor, db, watches=4, each=250_000):
    """A store of `watches` ended watches of `each` frames, each summed up."""
    subprocess.run([monitor, "--store", db], input=frame(0), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    now_ms = int(time.time() * 1000)
    with sqlite3.connect(db) as c:
        for w in range(2, watches + 2):
            c.execute("INSERT INTO watches (id, watch, device, name, period, started_utc, "
                      "ended_utc) VALUES (?, ?, 'bench', 'bench', 1, '2026-12-17T00:00:00.000Z', "
                      "'2026-12-17T01:00:00.000Z')", (w, f"{w:016x}"))
            base = now_ms - (watches + 2 - w) * each * 1000 // watches
            c.executemany(
                "INSERT INTO records (watch, number, kind, at_ms, utc, json, frame, heart_rate, "
                "temperature, battery, respiration_rate, interval, crc32) VALUES (?, ?, 'frame', "
                "?, '2026-12-17T00:00:00.000Z', '{\"frame\": 1}', ?, 72, 70, 12, 16, 1.0, "
                "'00000000')",
                ((w, i + 1, base + i * 1000 // watches, i) for i in range(each)))
            c.execute("INSERT INTO records (watch, number, kind, at_ms, utc, json) VALUES "
                      "(?, ?, 'summary', ?, '2026-12-17T01:00:00.000Z', '{\"event\": \"summary\"}')",
                      (w, each + 1, base + each * 1000 // watches))


def first_page_event_s(argv, port):
    """From starting argv (which serves its page on `port`) to the first
    record on its page's stream; the best of three."""
    times = []
    for _ in range(3):
        start = time.monotonic()
        p = subprocess.Popen(argv + ["--listen", f"127.0.0.1:{port}"], stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while True:
                try:
                    s = socket.create_connection(("127.0.0.1", port), timeout=10)
                    break
                except OSError:
                    time.sleep(0.002)
            with s:
                s.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                got = b""
                while b"data:" not in got:
                    got += s.recv(65536)
            times.append(time.monotonic() - start)
        finally:
            p.terminate()
            p.wait()
    return min(times)


def main():
    monitor, out = monitor_benchmark_arguments("What keeping the watch costs.", "store")
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        capture = os.path.join(folder, "capture.bin")
        with open(capture, "wb") as f:
            f.write(b"".join(frame(n) for n in range(CAPTURE_FRAMES)))
        plain = min(cpu_of([monitor, capture]) for _ in range(3))
        stores = []
        for k in range(3):
            db = os.path.join(folder, f"capture{k}.sqlite")
            stores.append(cpu_of([monitor, "--store", db, capture]))
        kept = min(stores)
        with sqlite3.connect(db) as c:
            c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        size = os.path.getsize(db)
        rows.append((f"a capture of {CAPTURE_FRAMES} frames at full speed: CPU per frame, "
                     "without a store / with one",
                     f"{plain / CAPTURE_FRAMES * 1e6:.1f} us / {kept / CAPTURE_FRAMES * 1e6:.1f} us "
                     f"({kept / plain:.1f} times)"))
        rows.append(("  the store's size per frame (the last 16 pictures kept)",
                     f"{size / CAPTURE_FRAMES:.0f} bytes"))
        syncs = syncs_of([monitor, "--store", os.path.join(folder, "synced.sqlite"), capture])
        rows.append(("  its syncs per frame (committed each second or each 4096 records)",
                     f"{syncs / CAPTURE_FRAMES:.4f} ({syncs} in all)"))

        def live(stdin):
            for n in range(LIVE_FRAMES):
                stdin.write(frame(n))
                stdin.flush()
                time.sleep(0.02)

        syncs = syncs_of([monitor, "--period", "1", "--store", os.path.join(folder, "live.sqlite")],
                         feed=live)
        rows.append((f"a live line's pace ({LIVE_FRAMES} frames 20 ms apart): syncs per frame, "
                     "each frame committed before it is shown, the disk given them once a second",
                     f"{syncs / LIVE_FRAMES:.2f} ({syncs} in all)"))
        empty = frame_to_stdout_ms(monitor, os.path.join(folder, "empty.sqlite"))
        large = os.path.join(folder, "large.sqlite")
        filled_store(monitor, large, LARGE_STORE)
        full = frame_to_stdout_ms(monitor, large)
        rows.append((f"a live frame's last byte to standard output (median of 40), an empty store "
                     f"/ one of {LARGE_STORE} frames (72 hours at --period 1)",
                     f"{empty:.2f} ms / {full:.2f} ms"))
        rows.append(("a stop (SIGINT) while frames pour in, to the monitor's end with its summary "
                     "and last commit (the slowest of 5)",
                     f"{stop_while_flooded_ms(monitor, os.path.join(folder, 'flood')):.0f} ms"))
        million = os.path.join(folder, "million.sqlite")
        million_store(monitor, million)
        review = first_page_event_s([monitor, "--review", million], 18561)
        restart = first_page_event_s([monitor, "--period", "1", "--store", million], 18562)
        start = time.monotonic()
        subprocess.run(["sqlite3", million, "SELECT json FROM records ORDER BY id DESC LIMIT 16384"],
                       check=True, stdout=subprocess.DEVNULL)
        cli = time.monotonic() - start
        rows.append(("a store of a million records (4 watches): to the page's first record, "
                     "a review / a watch started on it / the sqlite3 CLI reading the 16384 "
                     "records the page is given",
                     f"{review * 1000:.0f} ms / {restart * 1000:.0f} ms / {cli * 1000:.0f} ms"))
    for r in rows:
        print(r, flush=True)
    write_table(out, "store benchmark", "The kept watch",
                "python3 bench/store_benchmark.py --monitor build-release/status_monitor",
                "the store on the machine's own disk", rows)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
