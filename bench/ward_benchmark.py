#!/usr/bin/env python3
"""How soon a ward's screen shows a frame and an alarm, hop by hop, and how
many beds and screens one ward view holds:

    python3 bench/ward_benchmark.py --monitor build-release/status_monitor \\
        --view build-release/ward_view

- delays: a ward of 30 stations on a nats-server on loopback, fed a frame a
  second each; each frame timed from its last byte at its station's line
  to the record on the bus (a plain subscriber), the bed's state in the
  ward's bucket, the view's stream (a screen's Server-Sent Events) and the
  tile in a headless Chromium (the page's own clock, a MutationObserver);
  one bed's heart rate taken past its limit again and again, each alarm
  timed from its condition (the station's alarm record) to the bus, the
  view's stream, the tile in its colour and the first pulse of its sound;
- capacity: 60 stations a frame a second each (twenty times a 60-bed
  ward's load at the unit's 20 s), with 1, 10 and 50 screens reading the
  view's stream: the view's CPU, its memory, and the stream's delay.

Writes its table between the ward markers in bench/RESULTS.md.  It
measures; it passes or fails nothing.
"""
import argparse
import contextlib
import datetime
import json
import os
import socket
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
from nats_wire import Listener  # noqa: E402
from results import RESULTS, write_table  # noqa: E402
from ward_harness import NORMAL, Bus, Ward, frame  # noqa: E402

PERIOD = 1.0
DELAY_FRAMES = 60
ALARMS = 8


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def ms(values):
    if not values:
        return "none measured"
    return (f"median {statistics.median(values) * 1000:.1f} ms, 99th percentile "
            f"{percentile(values, 99) * 1000:.1f} ms ({len(values)})")


class Feeder:
    """Frames to every station each period, each bed's temperature telling
    its frames apart (30 + its count % 60); the write times kept."""

    def __init__(self, ward):
        self.ward, self.count, self.written, self.stop = ward, 0, {}, False
        self.thread = threading.Thread(target=self.run, daemon=True)

    def temperature(self, k):
        return 30 + k % 60

    def run(self):
        next_at = time.monotonic()
        while not self.stop:
            self.count += 1
            k = self.count
            for bed, s in self.ward.stations.items():
                hr = self.ward.readings[bed][0]
                with contextlib.suppress(OSError):
                    os.write(s.master, frame((hr, self.temperature(k), 90, 16), k))
                    self.written[(bed, k)] = time.time()
            next_at += PERIOD
            time.sleep(max(0.0, next_at - time.monotonic()))


class Screen(threading.Thread):
    """A screen on the view's stream: each bed's message, with its moment."""

    def __init__(self, url):
        super().__init__(daemon=True)
        host, port = url.split("//")[1].strip("/").split(":")
        self.sock = socket.create_connection((host, int(port)))
        self.sock.sendall(f"GET /events HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        self.came = []
        self.start()

    def run(self):
        buffer = b""
        with contextlib.suppress(OSError):
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return
                at = time.time()
                buffer += chunk
                *whole, buffer = buffer.split(b"\n\n")
                for block in whole:
                    for line in block.split(b"\n"):
                        if line.startswith(b"data: "):
                            self.came.append((at, json.loads(line[6:])))

    def close(self):
        self.sock.close()


def first_times(items):
    """The first moment of each key in (key, time) pairs."""
    out = {}
    for key, at in items:
        out.setdefault(key, at)
    return out


def state_frames(came):
    """(bed, frame number) -> the first moment a state with that frame came."""
    pairs = []
    for at, d in came:
        s = d.get("state") if d.get("kind") == "bed" else d
        if s and s.get("last_frame"):
            pairs.append(((s["bed"], s["last_frame"]["frame"]), at))
    return first_times(pairs)


def delays(written, seen):
    return [seen[key] - t for key, t in written.items() if key in seen]


def start_ward(monitor, folder, beds, extra=()):
    bus = Bus(folder).start()
    ward = Ward([monitor], folder, bus, period=PERIOD)
    for bed in beds:
        ward.add(bed, *extra)
    for bed in beds:
        if not ward.published(bed):
            raise SystemExit(f"station {bed} never published")
    return ward


def browser_for(url):
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    options = Options()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1600,1000"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.get(url)
    driver.execute_script("""
        window.noted = [];
        new MutationObserver((list) => {
          for (const m of list) {
            const e = m.target.nodeType === Node.ELEMENT_NODE ? m.target : m.target.parentElement;
            const tile = e.closest('.tile');
            if (tile) window.noted.push([Date.now() / 1000, tile.dataset.bed, tile.dataset.priority,
              tile.querySelector('.reading[data-name="temperature"] .value')?.textContent]);
          }
        }).observe(document.body, {subtree: true, childList: true, characterData: true,
                                   attributes: true, attributeFilter: ['data-priority']});""")
    return driver


def measure_delays(monitor, view, folder):
    beds = [f"b{i:02d}" for i in range(1, 31)]
    ward = start_ward(monitor, folder, beds)
    os.environ["WARD_VIEW"] = view
    try:
        records = Listener(ward.bus.port, "ward.w1.bed.*.record")
        states = Listener(ward.bus.port, "$KV.ward_w1.>")
        _, url = ward.view("--beds", ",".join(beds))
        screen = Screen(url)
        browser = browser_for(url)
        browser.find_element("id", "sound").click()
        feeder = Feeder(ward)
        feeder.thread.start()
        # One bed's heart rate past its limit for 4 s in every 8.
        for _ in range(ALARMS):
            time.sleep(4)
            ward.readings["b01"] = (160, *NORMAL[1:])
            time.sleep(4)
            ward.readings["b01"] = NORMAL
        while feeder.count < DELAY_FRAMES:
            time.sleep(0.2)
        feeder.stop = True
        time.sleep(2)
        noted = browser.execute_script("return window.noted;")
        pulses = browser.execute_script("return window.wardPage.sound.log;")
        browser.quit()
        screen.close()
    finally:
        ward.close()
    written = feeder.written
    # The station numbers its frames from 1, as the feeder counts them.
    on_bus = first_times(((s.split(".")[3], json.loads(d)["frame"]), at)
                         for at, s, d in records.came if b'"frame"' in d and b'"event"' not in d)
    in_bucket = state_frames((at, json.loads(d)) for at, _, d in states.came)
    on_stream = state_frames(screen.came)
    tile = first_times(((bed, k), t) for (bed, k) in written
                       for t, b, _, shown in noted
                       if b == bed and shown == str(feeder.temperature(k)))
    # The alarms: each begun by the station (its record's time), then seen.
    began = [(r, at) for r, at in ((json.loads(d), at) for at, s, d in records.came
                                   if s == "ward.w1.bed.b01.record" and b'"begins"' in d)
             if r.get("alarm") == "heart_rate"]
    alarm = {"bus": [], "stream": [], "tile": [], "sound": []}
    for record, at in began:
        condition = datetime.datetime.fromisoformat(record["time"].replace("Z", "+00:00")) \
            .timestamp()
        alarm["bus"].append(at - condition)
        streamed = [t for t, d in screen.came if d.get("bed") == "b01" and d.get("state") and
                    any(a["name"] == "heart_rate" for a in d["state"].get("alarms_on", []))
                    and t >= condition]
        if streamed:
            alarm["stream"].append(streamed[0] - condition)
        shown = [t for t, b, p, _ in noted if b == "b01" and p == "high" and t >= condition]
        if shown:
            alarm["tile"].append(shown[0] - condition)
        heard = [p["wall"] / 1000 for p in pulses if p["wall"] / 1000 >= condition]
        if heard:
            alarm["sound"].append(heard[0] - condition)
    return [
        ("frame: last byte to the record on the bus", ms(delays(written, on_bus))),
        ("frame: last byte to the bed's state in the bucket", ms(delays(written, in_bucket))),
        ("frame: last byte to the view's stream (a screen)", ms(delays(written, on_stream))),
        ("frame: last byte to the tile (Chromium)", ms(delays(written, tile))),
        ("alarm: condition to the record on the bus", ms(alarm["bus"])),
        ("alarm: condition to the view's stream", ms(alarm["stream"])),
        ("alarm: condition to the tile in its colour", ms(alarm["tile"])),
        ("alarm: condition to its sound's first pulse", ms(alarm["sound"])),
    ]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resident_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def measure_capacity(monitor, view, folder):
    beds = [f"b{i:02d}" for i in range(1, 61)]
    ward = start_ward(monitor, folder, beds)
    os.environ["WARD_VIEW"] = view
    rows = []
    try:
        proc, url = ward.view("--beds", ",".join(beds))
        feeder = Feeder(ward)
        feeder.thread.start()
        time.sleep(3)
        for count in (1, 10, 50):
            screens = [Screen(url) for _ in range(count)]
            time.sleep(2)
            cpu, at = cpu_seconds(proc.pid), time.monotonic()
            first = feeder.count
            time.sleep(20)
            used = (cpu_seconds(proc.pid) - cpu) / (time.monotonic() - at)
            last = feeder.count
            written = {k: t for k, t in feeder.written.items() if first < k[1] <= last}
            lag = []
            for s in screens:
                lag += delays(written, state_frames(s.came))
            rows.append((f"60 beds, {count} screen{'s' if count > 1 else ''}: the view's CPU",
                         f"{used * 100:.1f}% of a core"))
            rows.append((f"60 beds, {count} screen{'s' if count > 1 else ''}: last byte to "
                         "each screen's stream", ms(lag)))
            for s in screens:
                s.close()
        rows.append(("60 beds: the view's memory (resident)", f"{resident_mib(proc.pid):.1f} MiB"))
        feeder.stop = True
    finally:
        ward.close()
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--monitor", required=True, help="status_monitor, a release build")
    parser.add_argument("--view", required=True, help="ward_view, a release build")
    parser.add_argument("--out", default=RESULTS, help="the results file")
    args = parser.parse_args()
    monitor, view = os.path.abspath(args.monitor), os.path.abspath(args.view)
    with tempfile.TemporaryDirectory(prefix="ward-bench-") as folder:
        rows = measure_delays(monitor, view, Path(folder))
    with tempfile.TemporaryDirectory(prefix="ward-bench-") as folder:
        rows += measure_capacity(monitor, view, Path(folder))
    for a, b in rows:
        print(f"{a}: {b}")
    write_table(args.out, "ward benchmark", "The ward's view: delays and capacity",
                "python3 bench/ward_benchmark.py --monitor build-release/status_monitor "
                "--view build-release/ward_view",
                "stations, nats-server, the view and Chromium on one machine, loopback, "
                "a frame a second from each station", rows)


if __name__ == "__main__":
    main()
