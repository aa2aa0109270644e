#!/usr/bin/env python3
"""Records what Prometheus would scrape from a real watch: status_monitor on a
pseudo-terminal behind a by-id-like link, fed the unit's frames every 20 s,
with a silence, an unplugged adapter and its return, and at the end the
monitor killed; /metrics read every 15 s as a scrape would be, the monitor's
clocks (and so the whole watch) run 40 times fast by libfaketime.

    record_watch.py --monitor build/status_monitor --faketime LIBFAKETIME OUT

OUT gets one JSON object a line, one a scrape: {"up": 1, "samples": [LINE...]}
(the sample lines of the text Prometheus would take in, its comments left out),
or {"up": 0} once the monitor is gone.  The alert rules' tests read it
(tests/fixtures/watch.metrics).
"""
import argparse
import contextlib
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import unit as facts

SPEED = 40
SCRAPE_S = 15  # on the watch's clock
FRAME = bytes(facts.PICTURE_SIZE) + bytes(facts.READINGS)

# What the unit and the adapter do, on the watch's clock: (seconds from the
# start, what)
SCRIPT = ([(20 * k, "frame") for k in range(1, 6)] +            # 5 frames,
          [(220 + 20 * k, "frame") for k in range(3)] +         # 120 s of silence, 3 frames,
          [(270, "unplug"), (360, "plug")] +                    # away for 90 s,
          [(380 + 20 * k, "frame") for k in range(3)] +         # 3 frames
          [(440, "kill")])
AFTER_KILL_SCRAPES = 8


class Scraper(threading.Thread):
    """Reads /metrics every SCRAPE_S (on the watch's clock) until stopped."""

    def __init__(self, url):
        super().__init__(daemon=True)
        self.url, self.scrapes, self.done = url, [], threading.Event()

    def run(self):
        while not self.done.wait(SCRAPE_S / SPEED):
            try:
                text = urllib.request.urlopen(self.url + "metrics", timeout=1).read().decode()
                samples = [x for x in text.splitlines() if x and not x.startswith("#")]
                self.scrapes.append({"up": 1, "samples": samples})
            except OSError:
                self.scrapes.append({"up": 0})


def record(monitor, faketime, out):
    folder = tempfile.mkdtemp(prefix="record-watch-")
    link = os.path.join(folder, "usb-FTDI_FT232R_A1B2C3-if00-port0")
    master, slave = os.openpty()
    os.symlink(os.ttyname(slave), link)
    env = dict(os.environ, LD_PRELOAD=faketime, FAKETIME=f"+0 x{SPEED}",
               FAKETIME_DONT_FAKE_MONOTONIC="0", TZ="UTC")
    proc = subprocess.Popen([monitor, "--reconnect", "--listen", "0", "--name", "ward-3-bed-1",
                             link], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)
    try:
        url = re.search(r"(http://\S+/)", proc.stderr.readline()).group(1)
        scraper = Scraper(url)
        started = time.monotonic()
        scraper.start()
        for at, what in SCRIPT:
            time.sleep(max(0, started + at / SPEED - time.monotonic()))
            if what == "frame":
                os.write(master, FRAME)
            elif what == "unplug":
                os.unlink(link)
                os.close(master)
                os.close(slave)
            elif what == "plug":
                master, slave = os.openpty()
                os.symlink(os.ttyname(slave), link)
            elif what == "kill":
                proc.kill()
                proc.wait()
        kept = len(scraper.scrapes)
        while len(scraper.scrapes) < kept + AFTER_KILL_SCRAPES:
            time.sleep(0.05)
        scraper.done.set()
        scraper.join()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for fd in (master, slave):
            with contextlib.suppress(OSError):
                os.close(fd)
        with contextlib.suppress(OSError):
            os.unlink(link)
        os.rmdir(folder)
    with open(out, "w") as f:
        for s in scraper.scrapes:
            f.write(json.dumps(s) + "\n")
    return len(scraper.scrapes)


def main():
    parser = argparse.ArgumentParser(description="Records what Prometheus would scrape from a "
                                     "real watch with a silence, an unplug and the monitor "
                                     "killed, for the alert rules' tests.")
    parser.add_argument("--monitor", required=True, help="status_monitor")
    parser.add_argument("--faketime", required=True, help="libfaketime.so.1")
    parser.add_argument("out", help="the file to write, one JSON object a scrape")
    args = parser.parse_args()
    signal.signal(signal.SIGINT, signal.default_int_handler)
    n = record(os.path.abspath(args.monitor), args.faketime, args.out)
    print(f"{n} scrapes in {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
