#!/usr/bin/env python3
"""What the live page costs the monitor, and how soon a frame is on it:

    python3 bench/page_benchmark.py --monitor build-release/status_monitor

- the monitor's CPU time per frame and its peak resident memory with 0, 1 and
  10 pages' streams open (each an /events stream read as a page reads it);
- a frame's delay from the monitor's decoding (its own stamp) to the page's
  paint, in headless Chromium (the first animation frame after the page has
  shown it);
- a frame's time from its last byte to standard output, with no page and with
  50 pages' streams open (read by a process of their own), beside `cat` on
  the same pipe;
- a page opened on a full history (16,384 records): its time to the first
  whole draw, its heap, and a redraw of each view; then the same page given a
  month of a 20 s unit's frames (129,600), to show that its memory and its
  redraws stay bounded.

Writes its table between the page markers in bench/RESULTS.md.  It measures;
it passes or fails nothing.
"""
import contextlib
import datetime
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import threading
import time

from results import monitor_benchmark_arguments, write_table

FRAMES = 400
RATE = 100  # frames a second: far more than the unit's one in 20 s


def frame(n):
    return bytes((n + i) % 256 for i in range(1024)) + bytes([60 + n % 40, 36, 11, 14])


@contextlib.contextmanager
def monitor_serving(monitor):
    """A monitor on a pipe, serving on a free loopback port; (process, port,
    the pipe's write end)."""
    r, w = os.pipe()
    proc = subprocess.Popen([monitor, "--json", "--period", "3600", "--listen", "0"], stdin=r,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.close(r)
    try:
        port = int(re.search(rb":(\d+)/", proc.stderr.readline()).group(1))
        yield proc, port, w
    finally:
        with contextlib.suppress(OSError):
            os.close(w)
        proc.kill()
        proc.communicate()


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_kib(pid):
    return int(re.search(r"VmHWM:\s+(\d+)", open(f"/proc/{pid}/status").read()).group(1))


def cost_with_streams(monitor, streams):
    """CPU ms per frame and peak resident KiB of the monitor with `streams`
    open /events streams, each read as it comes."""
    with monitor_serving(monitor) as (proc, port, w):
        stop = threading.Event()
        sockets = []
        for _ in range(streams):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            sockets.append(s)

        def read():
            while not stop.is_set():
                for s in sockets:
                    s.setblocking(False)
                    with contextlib.suppress(BlockingIOError):
                        s.recv(1 << 20)
                time.sleep(0.005)

        reader = threading.Thread(target=read)
        reader.start()
        out = threading.Thread(target=lambda: proc.stdout.read(), daemon=True)
        out.start()
        before = cpu_seconds(proc.pid)
        started = time.monotonic()
        for n in range(1, FRAMES + 1):
            os.write(w, frame(n))
            time.sleep(max(0, started + n / RATE - time.monotonic()))
        time.sleep(0.5)
        used = cpu_seconds(proc.pid) - before
        peak = peak_rss_kib(proc.pid)
        stop.set()
        reader.join()
        for s in sockets:
            s.close()
    return used / FRAMES * 1000, peak


# A process that opens N streams of the page at PORT and reads them as they
# come, until it is ended.
STREAM_READER = """
import selectors, socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
sel = selectors.DefaultSelector()
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /events HTTP/1.1\\r\\nHost: 127.0.0.1:{port}\\r\\n\\r\\n".encode())
    sel.register(s, selectors.EVENT_READ)
print("open", flush=True)
while True:
    for key, _ in sel.select():
        key.fileobj.recv(1 << 16)
"""


def to_stdout_ms(argv, streams=0, port_of=None, count=100):
    """The median and the 95th percentile of a frame's time (ms) from its
    last byte written to the pipe to its line on the command's standard
    output, with `streams` page streams open."""
    r, w = os.pipe()
    proc = subprocess.Popen(argv, stdin=r, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    os.close(r)
    reader = None
    try:
        if port_of is not None:
            port = port_of(proc)
            reader = subprocess.Popen([sys.executable, "-c", STREAM_READER, str(port),
                                       str(streams)], stdout=subprocess.PIPE)
            reader.stdout.readline()
        took = []
        for n in range(1, count + 1):
            data = frame(n)
            sent = time.monotonic()
            os.write(w, data)
            got = 0
            while got == 0 or not line.endswith(b"\n"):
                line = proc.stdout.readline() if port_of is not None else os.read(
                    proc.stdout.fileno(), 1 << 16)
                got += len(line)
                if argv[0] == "cat" and got >= len(data):
                    break
            took.append((time.monotonic() - sent) * 1000)
            time.sleep(0.05)
        took.sort()
        return statistics.median(took), took[int(len(took) * 0.95)]
    finally:
        os.close(w)
        if reader is not None:
            reader.kill()
            reader.communicate()
        proc.kill()
        proc.communicate()


def paint_delays(monitor, count=20):
    """Seconds from each frame's decoding to the page's paint of it."""
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    options = Options()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    delays = []
    try:
        with monitor_serving(monitor) as (proc, port, w):
            driver.get(f"http://127.0.0.1:{port}/")
            # The moment the page has shown each frame, to the next paint.
            driver.execute_script("""
                window.painted = {};
                new MutationObserver(() => {
                  const m = document.getElementById('age').textContent.match(/^frame (\\d+),/);
                  if (m && !(m[1] in window.painted)) {
                    const n = m[1];
                    window.painted[n] = null;
                    requestAnimationFrame(() => { window.painted[n] = Date.now(); });
                  }
                }).observe(document.getElementById('age'), {childList: true, subtree: true,
                                                          characterData: true});""")
            for n in range(1, count + 1):
                os.write(w, frame(n))
                line = json.loads(proc.stdout.readline())
                decoded = datetime.datetime.fromisoformat(
                    line["time"].replace("Z", "+00:00")).timestamp()
                end = time.monotonic() + 5
                painted = None
                while painted is None and time.monotonic() < end:
                    painted = driver.execute_script(f"return window.painted['{n}'];")
                    time.sleep(0.002)
                if painted is not None:
                    delays.append(painted / 1000 - decoded)
                time.sleep(0.3)
    finally:
        driver.quit()
    return delays


def chromium():
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    options = Options()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--enable-precise-memory-info", "--js-flags=--expose-gc"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


MEASURE_PAGE = """
    if (window.gc) window.gc();
    const heap = performance.memory.usedJSHeapSize;
    const redraw = (s) => {
      statusPage.watch.windowS = s;
      const t = performance.now();
      statusPage.draw();
      return performance.now() - t;
    };
    const whole = redraw(null), recent = redraw(600);
    return [heap, whole, recent, statusPage.watch.readings.length];
"""


def long_history(monitor, records=16384):
    """A page opened on a full history, then given a month: rows of (what,
    figure)."""
    rows = []
    driver = chromium()
    try:
        with monitor_serving(monitor) as (proc, port, w):
            data = b"".join(frame(n) for n in range(1, records + 1))
            writer = threading.Thread(target=os.write, args=(w, data))
            writer.start()
            for _ in range(records):
                proc.stdout.readline()
            writer.join()
            opened = time.monotonic()
            driver.get(f"http://127.0.0.1:{port}/")
            end = time.monotonic() + 120
            while time.monotonic() < end:
                text = driver.execute_script("return document.getElementById('plotted').textContent")
                if text.startswith(f"{records} frames plotted"):
                    break
                time.sleep(0.01)
            first = time.monotonic() - opened
            heap, whole, recent, kept = driver.execute_script(MEASURE_PAGE)
            rows.append((f"a page opened on {records} records: to its first whole draw",
                         f"{first * 1000:.0f} ms"))
            rows.append(("  its heap; a redraw of the whole watch, of the last 10 minutes",
                         f"{heap / 1e6:.1f} MB; {whole:.0f} ms, {recent:.0f} ms ({kept} rows)"))
            driver.execute_script("""
                const start = Date.now() - 30 * 86400 * 1000;
                for (let i = 0; i < 129600; i++) {
                  const at = new Date(start + i * 20000);
                  statusPage.watch.readings.push([at, 72 + i % 7, 70, 12, 16]);
                  statusPage.watch.intervals.push([at, 20 + (i % 3) / 100]);
                }""")
            heap, whole, recent, kept = driver.execute_script(MEASURE_PAGE)
            rows.append(("  the same page given a month more (129,600 frames): its heap; "
                         "a redraw of the whole watch, of the last 10 minutes",
                         f"{heap / 1e6:.1f} MB; {whole:.0f} ms, {recent:.0f} ms ({kept} rows)"))
    finally:
        driver.quit()
    return rows


def main():
    monitor, out = monitor_benchmark_arguments(
        "What the live page costs the monitor, and how soon a frame is on it.", "page")
    rows = []
    for streams in (0, 1, 10):
        ms, peak = cost_with_streams(monitor, streams)
        pages = f"{streams} page{'' if streams == 1 else 's'} open"
        rows.append((f"monitor CPU per frame, {pages}", f"{ms:.3f} ms"))
        rows.append((f"monitor peak resident memory, {pages}", f"{peak} KiB"))
        print(*rows[-2:], sep="\n", flush=True)
    cat = to_stdout_ms(["cat"])
    rows.append(("a frame's last byte to standard output: `cat` on the same pipe (median, 95th)",
                 f"{cat[0]:.2f} ms, {cat[1]:.2f} ms"))
    print(rows[-1], flush=True)

    def served_port(proc):
        return int(re.search(rb":(\d+)/", proc.stderr.readline()).group(1))

    for streams in (0, 50):
        median, high = to_stdout_ms([monitor, "--json", "--period", "3600", "--listen", "0"],
                                    streams, served_port)
        rows.append((f"  the monitor, {streams} pages' streams open (median, 95th)",
                     f"{median:.2f} ms, {high:.2f} ms"))
        print(rows[-1], flush=True)
    for row in long_history(monitor):
        rows.append(row)
        print(row, flush=True)
    delays = sorted(paint_delays(monitor))
    if delays:
        rows.append(("a frame from its decoding to the page's paint (Chromium)",
                     f"median {statistics.median(delays) * 1000:.0f} ms, "
                     f"max {delays[-1] * 1000:.0f} ms, of {len(delays)}"))
        print(rows[-1], flush=True)
    write_table(out, "page benchmark", "The live page",
                "python3 bench/page_benchmark.py --monitor build-release/status_monitor",
                f"{FRAMES} frames at {RATE} a second, each page's stream read as it comes", rows)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
