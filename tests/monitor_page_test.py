"""The watch as a page (status_monitor --listen), as a person meets it: in a
real browser (Debian's chromium, driven through chromium-driver), frames on
the page as they are decoded, the picture drawn from its bytes, the banners
of a silence and of an unplugged line, a page opened late, reloaded or cut
off that shows the whole watch; and without a browser, a server that no
client can slow down, that answers only what it serves, and that refuses
what it does not.

    STATUS_MONITOR='status_monitor' python3 -m pytest monitor_page_test.py
"""
import calendar
import contextlib
import http.client
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.request
import zlib

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

from conftest import Watched, relink, served_url, unplug

STAMP = re.compile(r"^status_monitor: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})  ")
# A frame is on the page this soon after the monitor decoded it.
ON_THE_PAGE_S = 0.5
# With /state taken away, a frame comes by the stream or not at all: this
# long allows a busy machine, and a page that waited for a poll would never
# show it.
BY_THE_STREAM_S = 4


def picture_frame(n):
    """Frame n with a picture a person can see: a checkerboard of 4-pixel
    squares whose grey levels step along the rows, and readings that change."""
    picture = bytes(((x // 4 + y // 4) % 2) * 200 + (x + 2 * y + n) % 50
                    for y in range(32) for x in range(32))
    return picture + bytes([60 + n, 36, 11, 14])


def utc(stamp):
    """A JSON record's "time" as seconds since the epoch."""
    whole, ms = stamp.rstrip("Z").split(".")
    return calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S")) + int(ms) / 1000


def local(stamp):
    """A report's local time of day (the monitor runs in UTC here)."""
    whole, ms = stamp.split(".")
    return calendar.timegm(time.strptime(whole, "%Y-%m-%d %H:%M:%S")) + int(ms) / 1000


@contextlib.contextmanager
def served_on_a_pipe(spawn, argv):
    """A monitor serving the watch of a pipe (Served), and the pipe's write
    end, closed on every way out."""
    r, w = os.pipe()
    served = Served(spawn, argv, stdin=r)
    os.close(r)
    try:
        yield served, w
    finally:
        with contextlib.suppress(OSError):
            os.close(w)


class Served:
    """A monitor serving its watch on a free loopback port; its output as it
    comes (Watched) and its address."""

    def __init__(self, spawn, argv, **kw):
        env = dict(os.environ, TZ="UTC")
        self.proc = spawn(argv + ["--listen", "0"], env=env, **kw)
        self.watched = Watched(self.proc)
        self.url = served_url(self.watched)
        self.port = int(self.url.rstrip("/").rsplit(":", 1)[1])

    def request(self, path, *headers, method="GET"):
        """A request's bytes as a raw client sends them, naming the station
        as it is served."""
        lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{self.port}", *headers, "", ""]
        return "\r\n".join(lines).encode()

    def get(self, path, method="GET", headers=None, timeout=5):
        """(status, headers, body) of one request."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request(method, path, headers=headers or {})
            r = c.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            c.close()

    def feed(self, write, numbers):
        """Writes the frames numbered, each once the one before has been
        decoded (reading the monitor's output as it goes, so that it never
        waits on a full pipe); when the last was decoded."""
        for n in numbers:
            write(picture_frame(n % 50))
            decoded = self.frame_time(n)
        return decoded

    def feed_at_once(self, w, numbers):
        """Writes the frames numbered back to back from a thread of its own,
        reading the monitor's output meanwhile; when the last was decoded."""
        data = b"".join(picture_frame(n % 50) for n in numbers)
        writer = threading.Thread(target=os.write, args=(w, data))
        writer.start()
        try:
            return self.frame_time(numbers[-1])
        finally:
            writer.join()

    def frame_time(self, n):
        """When the monitor decoded frame n (with --json), on its own clock."""
        line = self.watched.until(f'{{"frame": {n},', timeout=10)
        assert line is not None, self.watched.lines[-5:]
        return utc(json.loads(line[2])["time"])


@pytest.fixture(scope="module")
def browser():
    options = Options()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--window-size=1000,1600", "--force-device-scale-factor=1"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(30)
    yield driver
    driver.quit()


# Every change of an element with an id, noted by the page itself as it is
# made (the browser's own clock, which is the machine's): a test then reads
# when the page changed, not when a poll of it happened to look.
OBSERVE = """
window.changes = [];
const note = e => {
  while (e && !e.id) e = e.parentElement;
  if (e) window.changes.push([Date.now() / 1000, e.id, e.hidden ? '' : e.textContent,
                              e.className]);
};
new MutationObserver(list => list.forEach(m => note(
    m.target.nodeType === Node.ELEMENT_NODE ? m.target : m.target.parentElement)))
  .observe(document.body, {subtree: true, childList: true, characterData: true,
                           attributes: true, attributeFilter: ['class', 'hidden']});
"""


def open_page(browser, url):
    """Loads the page and notes its changes from then on."""
    browser.get(url)
    browser.execute_script(OBSERVE)


def changes(browser, element):
    """The changes the page noted of one element: (time, text, class)."""
    return [(t, text, kind) for t, e, text, kind in browser.execute_script(
        "return window.changes || [];") if e == element]


def shown(browser, element, pattern, timeout=5, poll=0.005, kind=None):
    """Waits until the element's text matches `pattern` (and its class holds
    `kind`, when given); the moment it changed so, as the page noted it where
    it notes changes (open_page), else when seen (time.time()), and the text;
    or (None, the last text)."""
    end = time.monotonic() + timeout
    text = ""
    while True:
        for t, text, classes in changes(browser, element):
            if re.search(pattern, text) and (kind is None or kind in classes.split()):
                return t, text
        text, classes = browser.execute_script(f"const e = document.getElementById('{element}');"
                                               "return [e.hidden ? '' : e.textContent, "
                                               "e.className];")
        if re.search(pattern, text) and (kind is None or kind in classes.split()):
            return time.time(), text
        if time.monotonic() >= end:
            return None, text
        time.sleep(poll)


def png_pixels(data):
    """The pixels of a PNG (8 bits, RGB or RGBA, not interlaced, as Chromium
    writes its screenshots): (width, height, rows of (r, g, b))."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, chunks = 8, {}
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        chunks.setdefault(kind, []).append(data[at + 8:at + 8 + length])
        at += 12 + length
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[b"IHDR"][0])
    assert depth == 8 and colour in (2, 6) and interlace == 0
    step = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(chunks[b"IDAT"]))
    stride, rows, previous = width * step, [], bytearray(width * step)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b = previous[i]
            c = previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * step:x * step + 3]) for x in range(width)])
        previous = line
    return width, height, rows


# --- in a real browser --------------------------------------------------------------

def test_frames_are_on_the_page_as_they_are_decoded_with_their_picture(
        browser, spawn, ptys, monitor):
    line = ptys()
    served = Served(spawn, monitor + ["--json", "--period", "60", line.path])
    assert line.taken()
    open_page(browser, served.url)
    assert shown(browser, "watch", "watching")[0] is not None
    # From here on /state is not to be had: what the page shows of a frame
    # came by the stream, as it was decoded, not by a poll that looked later.
    browser.execute_cdp_cmd("Network.enable", {})
    browser.execute_cdp_cmd("Network.setBlockedURLs", {"urls": ["*/state"]})
    delays = []
    try:
        for n in range(1, 6):
            os.write(line.master, picture_frame(n))
            decoded = served.frame_time(n)
            seen, text = shown(browser, "age", rf"^frame {n}, ")
            assert seen is not None, text
            delays.append(seen - decoded)
            readings = [browser.find_element(By.ID, name).text
                        for name in ("heart_rate", "temperature", "battery", "respiration_rate")]
            assert readings == [str(60 + n), "36", "11", "14"]
    finally:
        # The browser is the module's: the next test has its /state.
        browser.execute_cdp_cmd("Network.setBlockedURLs", {"urls": []})
    # The page's own moment of drawing each, never before the frame was
    # decoded (the stamp's millisecond aside).
    assert min(delays) > -0.002 and max(delays) < BY_THE_STREAM_S, delays
    # The picture as a person sees it: each of its 32 x 32 pixels, drawn
    # large, the grey level of its byte.
    canvas = browser.find_element(By.ID, "picture")
    width, height, rows = png_pixels(canvas.screenshot_as_png)
    border = 1
    cell = (width - 2 * border) / 32
    picture = picture_frame(5)[:1024]
    wrong = []
    for y in range(32):
        for x in range(32):
            r, g, b = rows[int(border + (y + 0.5) * cell)][int(border + (x + 0.5) * cell)]
            if max(abs(v - picture[32 * y + x]) for v in (r, g, b)) > 2:
                wrong.append((x, y, (r, g, b), picture[32 * y + x]))
    assert wrong == [], wrong[:5]
    assert "not all zero" in browser.find_element(By.ID, "picture-note").text


def test_a_silence_and_an_unplugged_line_are_banners_at_their_time(
        browser, spawn, ptys, tmp_path, monitor):
    period = 1.0
    link = str(tmp_path / "usb-adapter")
    first = ptys()
    os.symlink(first.path, link)
    served = Served(spawn, monitor + ["--json", "--period", str(period), "--reconnect", link])
    assert first.taken()
    open_page(browser, served.url)
    os.write(first.master, picture_frame(1))
    served.frame_time(1)
    # The overdue banner when the monitor says it, and not before.
    said = served.watched.until("overdue:", timeout=10)
    assert said is not None
    seen, text = shown(browser, "banner", r"^Frame overdue since .*the last, frame 1, at")
    assert seen is not None, text
    assert seen - local(STAMP.match(said[2]).group(1)) < ON_THE_PAGE_S
    # Frames back: the banner says how many were missed, as the monitor does.
    time.sleep(1.8 * period)
    os.write(first.master, picture_frame(2))
    resumed = served.watched.until("frames again:", timeout=10)
    missed = re.search(r"(\d+) frames? missed", resumed[2]).group(1)
    seen, text = shown(browser, "banner", rf"^Frames again at .*frame 2 .* {missed} frames? missed")
    assert seen is not None, text
    # Unplugged and plugged back in.
    unplug(link, first)
    assert served.watched.until("hung up", timeout=10) is not None
    seen, text = shown(browser, "banner", r"^The line is away: hung up at ")
    assert seen is not None, text
    second = ptys()
    relink(link, second)
    assert second.taken()
    seen, text = shown(browser, "banner", r"^The line is back at .* away\.$")
    assert seen is not None, text


def test_the_age_turns_stale_and_the_frames_missed_count_at_the_monitor_s_bounds(
        browser, spawn, monitor):
    """Between two frames of a 4 s unit: the age marked stale a period and a
    half after the last frame (not at two), and the overdue banner's count
    of frames missed going to 2 at two periods and a half, as the monitor
    rounds them (not at three, as flooring would)."""
    period = 4.0
    with served_on_a_pipe(spawn, monitor + ["--json", "--period", str(period)]) as (served, w):
        open_page(browser, served.url)
        os.write(w, picture_frame(1))
        served.frame_time(1)
        os.write(w, picture_frame(2))
        last = served.frame_time(2)
        stale, text = shown(browser, "age", r"^frame 2, ", kind="stale", timeout=3 * period)
        assert stale is not None, text
        assert 1.5 * period <= stale - last < 1.5 * period + 1.0, stale - last
        two, text = shown(browser, "banner", r"; 2 frames missed so far", timeout=4 * period)
        assert two is not None, text
        one, _ = shown(browser, "banner", r"; 1 frame missed so far", timeout=0)
        assert one is not None and one < two
        assert 2.5 * period <= two - last < 2.5 * period + 1.0, two - last
        # A screen reader heard the silence once, and the unit's alarm once,
        # though the banner's count went on changing.
        said = [text for _, text, _ in changes(browser, "announce")]
        assert len(said) == 1, said
        assert re.fullmatch(r"Frame overdue: no frame for [\d.]+ s\. !! medium alarm on: the unit "
                            r"silent", said[0]), said


class Proxy:
    """A TCP relay between the browser and the monitor that the test can cut
    (every connection closed, and none taken) and restore on the same port."""

    def __init__(self, port):
        self.target, self.links, self.lock = port, [], threading.Lock()
        self.port = None
        self.listener = None
        self.restore()

    def restore(self):
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port or 0))
        self.port = self.listener.getsockname()[1]
        self.listener.listen(16)
        threading.Thread(target=self.accept, args=(self.listener,), daemon=True).start()

    def accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            with self.lock:
                self.links += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    @staticmethod
    def pump(a, b):
        with contextlib.suppress(OSError):
            while data := a.recv(65536):
                b.sendall(data)
        for s in (a, b):
            with contextlib.suppress(OSError):
                s.shutdown(socket.SHUT_RDWR)

    def cut(self):
        # Shut down first: that ends the accept waiting on it, which a close
        # alone would leave holding the port.
        with contextlib.suppress(OSError):
            self.listener.shutdown(socket.SHUT_RDWR)
        self.listener.close()
        with self.lock:
            links, self.links = self.links, []
        for s in links:
            with contextlib.suppress(OSError):
                s.shutdown(socket.SHUT_RDWR)
            s.close()


def plotted(browser, n):
    seen, text = shown(browser, "plotted", rf"^{n} frames? plotted", timeout=10)
    return text


def test_a_page_opened_late_reloaded_or_cut_off_shows_the_whole_watch(
        browser, spawn, monitor):
    r, w = os.pipe()
    served = Served(spawn, monitor + ["--json", "--period", "60"], stdin=r)
    os.close(r)
    for n in range(1, 6):
        os.write(w, picture_frame(n))
        served.frame_time(n)
    proxy = Proxy(served.port)
    try:
        browser.get(f"http://127.0.0.1:{proxy.port}/")
        assert plotted(browser, 5).startswith("5 frames plotted")
        assert shown(browser, "age", r"^frame 5, ")[0] is not None
        browser.refresh()
        assert plotted(browser, 5).startswith("5 frames plotted")
        # Cut off while three frames come; then back: the three, once each.
        proxy.cut()
        seen, text = shown(browser, "connection", "connection to the monitor is lost", timeout=10)
        assert seen is not None, text
        for n in range(6, 9):
            os.write(w, picture_frame(n))
            served.frame_time(n)
        proxy.restore()
        assert plotted(browser, 8).startswith("8 frames plotted")
        assert shown(browser, "age", r"^frame 8, ")[0] is not None
        assert shown(browser, "connection", "^$")[0] is not None
        # The picture of the page the manual and the docs show.
        if os.environ.get("SCREENSHOTS"):
            os.makedirs(os.environ["SCREENSHOTS"], exist_ok=True)
            browser.save_screenshot(os.path.join(os.environ["SCREENSHOTS"], "page.png"))
    finally:
        proxy.cut()
        os.close(w)


# --- without a browser ------------------------------------------------------------------

def test_no_client_slows_the_line_the_decoding_or_an_overdue_report(spawn, monitor):
    """Forty streams read, one never does, a request comes a byte at a time;
    meanwhile every frame is decoded at once, another client is answered at
    once, and the overdue report comes at its time."""
    period = 2.0
    r, w = os.pipe()
    served = Served(spawn, monitor + ["--json", "--period", str(period)], stdin=r)
    os.close(r)
    # A history to send, so that the stuck client's buffers fill.
    served.feed(lambda data: os.write(w, data), range(1, 301))
    readers = []
    for _ in range(40):
        s = socket.create_connection(("127.0.0.1", served.port))
        s.sendall(served.request("/events"))
        readers.append(s)
    stuck = socket.socket()
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.connect(("127.0.0.1", served.port))
    stuck.sendall(served.request("/events"))
    slow = socket.create_connection(("127.0.0.1", served.port))
    slow.sendall(b"GET /st")
    stop = threading.Event()

    def read_all():
        while not stop.is_set():
            for s in readers:
                s.setblocking(False)
                with contextlib.suppress(BlockingIOError):
                    s.recv(1 << 20)
            time.sleep(0.01)

    reading = threading.Thread(target=read_all)
    reading.start()
    try:
        lags = []
        for n in range(301, 311):
            sent = time.time()
            os.write(w, picture_frame(n % 50))
            lags.append(served.frame_time(n) - sent)
            asked = time.monotonic()
            status, _, body = served.get("/state")
            assert status == 200 and json.loads(body)["figures"]["frames"] == n
            assert time.monotonic() - asked < ON_THE_PAGE_S
            served.watched.pump(0.1)
        assert max(lags) < ON_THE_PAGE_S, lags
        last = served.frame_time(310)
        said = served.watched.until("overdue:", timeout=10)
        assert said is not None
        late = local(STAMP.match(said[2]).group(1)) - last
        assert 1.5 * period - 0.001 <= late <= 1.5 * period + ON_THE_PAGE_S, late
    finally:
        stop.set()
        reading.join()
        for s in readers + [stuck, slow]:
            s.close()
        os.close(w)


def server_side_state(server_port, client_port):
    """The TCP state (/proc/net/tcp's hex code; "01" established) of the
    server's end of one loopback connection, or None once it is gone: seen
    without reading from the client's end, which would let the server send."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            local_address, remote_address, state = line.split()[1:4]
            if (int(local_address.split(":")[1], 16) == server_port
                    and int(remote_address.split(":")[1], 16) == client_port):
                return state
    return None


def stream_messages(data):
    """The messages of an event stream as they came: ("id", N) for a record,
    ("comment", text) for a comment, ("retry", ms)."""
    out = []
    for block in data.split(b"\n\n"):
        for line in block.split(b"\n"):
            if line.startswith(b"id: "):
                out.append(("id", int(line[4:].split(b"/")[0])))
            elif line.startswith(b":"):
                out.append(("comment", line[1:].decode().strip()))
            elif line.startswith(b"retry: "):
                out.append(("retry", int(line[7:])))
    return out


# The server's bounds for a stream, as page_server.h gives them.
QUIET_COMMENT_S = 5
IDLE_DROP_S = 20


def test_a_stream_resumes_after_its_last_record_says_a_comment_when_quiet_and_drops_a_stuck_client(
        spawn, monitor):
    """Three clients of one watch at once: one that stops reading, dropped
    once it has taken nothing for 20 s and not before; one that reads,
    caught up, then told every 5 s that the stream is open; and one that
    comes back with the id of its last record, given the records after it
    and not that one again."""
    r, w = os.pipe()
    served = Served(spawn, monitor + ["--json", "--period", "600"], stdin=r)
    os.close(r)
    records = 1000
    served.feed_at_once(w, range(1, records + 1))
    stuck = socket.socket()
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    reader = socket.socket()
    try:
        stuck.connect(("127.0.0.1", served.port))
        opened = time.monotonic()
        stuck.sendall(served.request("/events"))
        reader.connect(("127.0.0.1", served.port))
        reader.sendall(served.request("/events"))
        # The history fills the stuck client's buffers at once; from then on
        # it takes nothing.  The reader reads as it comes.
        got, seen = b"", []  # seen: (time.monotonic(), message)
        dropped = None
        end = opened + IDLE_DROP_S + 5
        while time.monotonic() < end and (dropped is None or len(seen) < 3):
            if dropped is None:
                state = server_side_state(served.port, stuck.getsockname()[1])
                if state != "01":
                    dropped = time.monotonic() - opened
            if select.select([reader], [], [], 0.01)[0]:
                data = reader.recv(1 << 20)
                assert data, "the reading client was dropped"
                got += data
                whole, _, rest = got.rpartition(b"\n\n")
                if whole:
                    now = time.monotonic()
                    seen += [(now, m) for m in stream_messages(whole + b"\n\n")]
                    got = rest
        assert dropped is not None, "the stuck client was never dropped"
        # From below: it took the history's first bytes when it connected.
        assert IDLE_DROP_S <= dropped < IDLE_DROP_S + 1, dropped
        ids = [m[1] for _, m in seen if m[0] == "id"]
        assert ids == list(range(1, records + 1))
        last_record = max(t for t, m in seen if m[0] == "id")
        comments = [t for t, m in seen if m == ("comment", "") and t > last_record]
        assert len(comments) >= 2, seen[-5:]
        quiet = [comments[0] - last_record, comments[1] - comments[0]]
        assert all(QUIET_COMMENT_S - 0.1 <= q < 2 * QUIET_COMMENT_S for q in quiet), quiet
    finally:
        stuck.close()
        reader.close()
    # A client that comes back with its last record's id, of this watch;
    # one with an id of another watch (a restart on the address) is given
    # this watch from its start.
    watch = json.loads(served.get("/state")[2])["watch"]
    assert re.fullmatch(r"[0-9a-f]{16}", watch)
    for last, first in ((f"3/{watch}", 4), (f"{records - 1}/{watch}", records),
                        ("3/0123456789abcdef", 1), ("3", 1), (f"{records + 5}/{watch}", 1)):
        c = socket.create_connection(("127.0.0.1", served.port), timeout=5)
        try:
            c.sendall(served.request("/events", f"Last-Event-ID: {last}"))
            data, ids = b"", []
            while len(ids) < min(2, records - first + 1):
                more = c.recv(1 << 16)
                assert more, data[-200:]
                data += more
                ids = [m[1] for m in stream_messages(data.rpartition(b"\n\n")[0])
                       if m[0] == "id"]
            assert ids[:2] == list(range(first, records + 1))[:2], (last, ids[:5])
            assert f"/{watch}".encode() in data
        finally:
            c.close()
    os.close(w)


# legend: method, path, extra headers; the status that must come back
REQUESTS = {
    "the page": ("GET", "/", {}, 200),
    "the page's head": ("HEAD", "/", {}, 200),
    "the state": ("GET", "/state", {}, 200),
    "a script of the page's": ("GET", "/page.js", {}, 200),
    "a path of no route": ("GET", "/nope", {}, 404),
    "a path out of the tree": ("GET", "/../../etc/passwd", {}, 404),
    "a route with more after it": ("GET", "/state/x", {}, 404),
    "a file's name on disk": ("GET", "/index.html", {}, 404),
    "POST": ("POST", "/", {}, 405),
    "PUT": ("PUT", "/state", {}, 405),
    "DELETE": ("DELETE", "/events", {}, 405),
    "OPTIONS": ("OPTIONS", "/", {}, 405),
    "a header of 32 KiB": ("GET", "/", {"X-Big": "x" * 32768}, 431),
}


def test_only_what_is_served_is_answered(spawn, monitor):
    r, w = os.pipe()
    served = Served(spawn, monitor, stdin=r)
    os.close(r)
    try:
        got = {}
        for legend, (method, path, headers, _) in REQUESTS.items():
            status, answer_headers, body = served.get(path, method, headers)
            got[legend] = status
            if status == 405:
                assert answer_headers.get("Allow") == "GET, HEAD"
            if method == "HEAD":
                assert body == b""
        assert got == {legend: c[3] for legend, c in REQUESTS.items()}
        # And it still answers.
        assert served.get("/state")[0] == 200
    finally:
        os.close(w)


def test_a_flood_of_connections_is_refused_not_queued(spawn, monitor):
    r, w = os.pipe()
    served = Served(spawn, monitor, stdin=r)
    os.close(r)
    flood = []
    try:
        for _ in range(100):
            flood.append(socket.create_connection(("127.0.0.1", served.port)))
        # Past the limit, the server closes a connection at once; the rest
        # stay open (until the idle time-out).
        waiting, closed = list(flood), 0
        end = time.monotonic() + 1
        while time.monotonic() < end:
            ready, _, _ = select.select(waiting, [], [], max(0, end - time.monotonic()))
            for s in ready:
                waiting.remove(s)
                try:
                    closed += s.recv(1) == b""
                except ConnectionResetError:
                    closed += 1
        assert closed == len(flood) - 64, closed
        for s in flood:
            s.close()
        flood = []
        # And once they are gone, it answers again.
        end = time.monotonic() + 5
        while time.monotonic() < end:
            with contextlib.suppress(OSError):
                if served.get("/state", timeout=1)[0] == 200:
                    break
            time.sleep(0.05)
        else:
            pytest.fail("no answer after the flood")
    finally:
        for s in flood:
            s.close()
        os.close(w)


def alarms_shown(browser):
    """The alarms on the page now: (the alarm's name, its priority class, its text)."""
    return browser.execute_script(
        "return [...document.querySelectorAll('#alarms .alarm')].map("
        "e => [e.dataset.alarm, e.className, e.textContent]);")


def test_alarms_are_on_the_page_coloured_by_priority(browser, spawn, monitor):
    r, w = os.pipe()
    served = Served(spawn, monitor + ["--json", "--period", "1", "--escalate", "1", "--limit",
                                      "heart_rate=40:100,delay=0"], stdin=r)
    os.close(r)
    browser.get(served.url)
    assert shown(browser, "watch", "watching")[0] is not None
    try:
        os.write(w, bytes(1024) + bytes([120, 36, 11, 14]))
        served.frame_time(1)
        end = time.monotonic() + 5
        while time.monotonic() < end and not alarms_shown(browser):
            time.sleep(0.02)
        assert alarms_shown(browser) == [
            ["heart_rate", "alarm medium", alarms_shown(browser)[0][2]]]
        assert "!! medium: heart rate 120 (limits 40:100)" in alarms_shown(browser)[0][2]
        # The silence: the unit silent, then raised to high and shown first;
        # the reading's alarm unknown.
        assert served.watched.until("alarm raised", timeout=10) is not None
        end = time.monotonic() + 5
        while time.monotonic() < end and len(alarms_shown(browser)) < 2:
            time.sleep(0.02)
        time.sleep(0.3)
        shown_now = alarms_shown(browser)
        assert [a[:2] for a in shown_now] == [["unit_silent", "alarm high"],
                                              ["heart_rate", "alarm medium unknown"]], shown_now
        # Frames back inside the limit: no alarm on, each of the watch's in the list.
        os.write(w, bytes(1024) + bytes([72, 36, 11, 14]))
        served.frame_time(2)
        end = time.monotonic() + 5
        while time.monotonic() < end and alarms_shown(browser):
            time.sleep(0.02)
        assert alarms_shown(browser) == []
        listed = browser.execute_script(
            "return [...document.querySelectorAll('#alarm-list li')].map(e => e.className);")
        assert listed == ["medium", "high", "high", "medium", "medium", "medium"], listed
    finally:
        os.close(w)


# --- a page a ward can trust ---------------------------------------------------------

@pytest.mark.parametrize("kept", [False, True], ids=["memory", "store"])
def test_a_restart_on_the_same_port_is_followed_live_without_a_reload(
        browser, spawn, monitor, tmp_path, kept):
    """The monitor stopped and another started on its port (as a service's
    restart does): the open page says the old watch ended, then that a new
    one began, when it began, and shows the new one's frames and its silence
    live; with a store, the old one's frame still plotted, as earlier."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    store = ["--store", str(tmp_path / "watch.sqlite")] if kept else []

    def start(heart_rate):
        r, w = os.pipe()
        proc = spawn(monitor + ["--json", "--period", "2", "--listen", str(port)] + store,
                     stdin=r, env=dict(os.environ, TZ="UTC"))
        os.close(r)
        watched = Watched(proc)
        served_url(watched)
        os.write(w, bytes(1024) + bytes([heart_rate, 70, 12, 16]))
        assert watched.until('"frame": 1,') is not None
        return proc, watched, w

    first, first_watched, w1 = start(74)
    open_page(browser, f"http://127.0.0.1:{port}/")
    assert shown(browser, "heart_rate", r"^74$")[0] is not None
    os.close(w1)
    assert first_watched.until("its page is still served at") is not None
    ended, text = shown(browser, "banner", r"^The watch ended at ")
    assert ended is not None, text
    # Ended, the page says only that: no "trying again", no age counting.
    assert browser.execute_script("return document.getElementById('connection').hidden")
    age = shown(browser, "age", r"the watch ended at ")[1]
    time.sleep(1.5)
    assert browser.find_element(By.ID, "age").text == age
    # A reload after the end still shows the whole watch, ended.
    open_page(browser, f"http://127.0.0.1:{port}/")
    assert shown(browser, "heart_rate", r"^74$")[0] is not None
    assert shown(browser, "banner", r"^The watch ended at ")[0] is not None
    first.send_signal(signal.SIGTERM)
    first_watched.finish()
    assert first.returncode == 0
    second, second_watched, w2 = start(121)
    try:
        seen, text = shown(browser, "heart_rate", r"^121$", timeout=15)
        assert seen is not None, text
        began, text = shown(browser, "banner",
                            r"^A new watch began at \d\d:\d\d:\d\d; the one before ended at ")
        assert began is not None, text
        # At the new watch's start (or its first frame's second), not at
        # anything the store gave from before.
        end = time.monotonic() + 5
        while not browser.execute_script("return !!statusPage.watch.state") and time.monotonic() < end:
            time.sleep(0.05)
        starts = browser.execute_script(
            "const p = statusPage; return [p.clock(p.watch.state.started), p.clock(p.watch.lastFrame.time)];")
        assert re.search(r"began at (\S+);", text).group(1) in starts, (text, starts)
        if kept:
            assert shown(browser, "plotted", r"^2 frames plotted", timeout=10)[0] is not None
        # The new watch's own silence, live: a period and a half after its
        # frame.
        assert shown(browser, "banner", r"^Frame overdue since ", timeout=10)[0] is not None
        assert browser.find_element(By.ID, "heart_rate").text == "121"
    finally:
        os.close(w2)


def tile_style(browser, reading):
    """How a reading's tile looks: its value's opacity and line, the tile's
    outline, its mark and the words under it."""
    return browser.execute_script(
        "const t = document.getElementById('tile-' + arguments[0]);"
        "const v = getComputedStyle(t.querySelector('.value'));"
        "const s = getComputedStyle(t);"
        "return {opacity: Number(v.opacity), line: v.textDecorationLine, outline: s.outlineStyle,"
        "        mark: t.querySelector('.mark').textContent,"
        "        since: t.querySelector('.since').textContent};", reading)


def test_a_reading_in_alarm_and_stale_readings_look_unlike_current_ones(
        browser, spawn, monitor):
    r, w = os.pipe()
    served = Served(spawn, monitor + ["--json", "--period", "2", "--name", "bed 3",
                                      "--unit", "heart_rate=/min",
                                      "--limit", "heart_rate=60:100,priority=high,delay=0"],
                    stdin=r)
    os.close(r)
    try:
        open_page(browser, served.url)
        os.write(w, bytes(1024) + bytes([130, 70, 12, 16]))
        served.frame_time(1)
        assert shown(browser, "heart_rate", r"^130$")[0] is not None
        time.sleep(0.5)
        current = tile_style(browser, "temperature")
        alarmed = tile_style(browser, "heart_rate")
        assert current == {"opacity": 1, "line": "none", "outline": "none", "mark": "",
                           "since": ""}, current
        assert alarmed["mark"] == "!!! high" and alarmed["outline"] != "none", alarmed
        assert alarmed["opacity"] == 1 and alarmed["line"] == "none"
        # The tab tells which bed needs someone.
        assert browser.title == "!!! high heart rate: bed 3: status_monitor", browser.title
        # Its unit where the integrator gave one, and none guessed.
        labels = [browser.find_element(By.CSS_SELECTOR, f"#tile-{r} .label").text
                  for r in ("heart_rate", "temperature")]
        assert labels == ["heart rate (/min)", "temperature"], labels
        # No frame for a period and a half: every reading not current, in
        # words with its frame's time, and not by colour alone.
        assert shown(browser, "banner", r"^Frame overdue since ", timeout=10)[0] is not None
        time.sleep(0.5)
        for reading in ("heart_rate", "temperature", "battery", "respiration_rate"):
            stale = tile_style(browser, reading)
            assert stale["opacity"] < 0.6 and stale["line"] == "line-through", (reading, stale)
            assert re.fullmatch(r"not current: frame 1 at \d\d:\d\d:\d\d", stale["since"]), stale
        # Frames again: current again, the alarm's tile showing the value now.
        os.write(w, bytes(1024) + bytes([125, 70, 12, 16]))
        served.frame_time(2)
        assert shown(browser, "heart_rate", r"^125$")[0] is not None
        time.sleep(0.5)
        assert tile_style(browser, "temperature") == current
        assert "125" in browser.find_element(By.ID, "alarms").text
    finally:
        os.close(w)


def test_no_line_is_drawn_across_a_silence(browser, spawn, monitor):
    """Two frames either side of a silence of three periods: the plotted data
    has a gap (a row of no values) between them, which dygraphs draws as a
    break, not a ramp."""
    period = 1.0
    with served_on_a_pipe(spawn, monitor + ["--json", "--period", str(period)]) as (served, w):
        open_page(browser, served.url)
        for n, heart_rate in enumerate((72, 73), 1):
            os.write(w, bytes(1024) + bytes([heart_rate, 70, 12, 16]))
            served.frame_time(n)
            time.sleep(0.3)
        assert served.watched.until("overdue:", timeout=10) is not None
        time.sleep(1.5 * period)
        os.write(w, bytes(1024) + bytes([150, 70, 12, 16]))
        served.frame_time(3)
        assert shown(browser, "plotted", r"^3 frames plotted", timeout=10)[0] is not None
        rows = browser.execute_script(
            "const g = statusPage.plots.readings; const out = [];"
            "for (let i = 0; i < g.numRows(); i++) out.push([g.getValue(i, 0), g.getValue(i, 1)]);"
            "return out;")
        values = [v for _, v in rows]
        assert values == [72, 73, None, 150], rows
        intervals = browser.execute_script(
            "const g = statusPage.plots.intervals; const out = [];"
            "for (let i = 0; i < g.numRows(); i++) out.push(g.getValue(i, 1));"
            "return out;")
        assert intervals[-2] is None and intervals[-1] > 3 * period, intervals


def test_a_page_opened_after_a_simulated_run_shows_it_ended_and_reads_on_a_phone(browser):
    """./simulate --listen, as a newcomer runs it: once the run is over, a
    page opened on the address shows the whole watch, saying only that it
    ended; on a phone's width the readings come before the banners and
    every time label of the plots is whole."""
    simulation = subprocess.Popen(
        [sys.executable, os.environ["SIMULATE"], "--binary", os.environ["SA110_CONTROL"],
         "--monitor", os.environ["STATUS_MONITOR"], "--speed", "200", "--listen", "0"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        url = None
        for line in simulation.stderr:
            m = re.search(r"the watch is served at (http://\S+/)", line)
            if m:
                url = m.group(1)
                break
        assert url is not None
        for line in simulation.stdout:
            if line.startswith("simulate: the run is over"):
                break
        browser.set_window_size(390, 844)
        open_page(browser, url)
        assert shown(browser, "banner", r"^The watch ended at ", timeout=10)[0] is not None
        assert shown(browser, "plotted", r"^40 frames plotted", timeout=10)[0] is not None
        assert browser.find_element(By.ID, "heart_rate").text == "72"
        assert browser.execute_script("return document.getElementById('connection').hidden")
        assert browser.find_element(By.ID, "alarms").text == ""
        top = browser.execute_script(
            "return [document.getElementById('readings').getBoundingClientRect().top,"
            "        document.getElementById('banner').getBoundingClientRect().top];")
        assert top[0] < top[1], top
        # The plots drawn for the whole watch: their axes laid out once the
        # last redraw is done, which a loaded machine may finish after the
        # count is shown.
        end = time.monotonic() + 5
        while True:
            labels = browser.execute_script(
                "return [...document.querySelectorAll('.dygraph-axis-label-x')].map("
                "e => [e.textContent, e.scrollWidth <= e.clientWidth + 1]);")
            if len(labels) >= 2 or time.monotonic() > end:
                break
            time.sleep(0.1)
        assert len(labels) >= 2, labels
        assert all(re.fullmatch(r"\d\d:\d\d(:\d\d(\.\d)?)?|\d\d-\d\d", t) and whole
                   for t, whole in labels), labels
        # Ticks closer than a second each say their own moment, and the page
        # names the unit, not the descriptor it was read from.
        texts = browser.execute_script(
            "return [...document.querySelectorAll('#readings-plot .dygraph-axis-label-x')]"
            ".map(e => e.textContent);")
        assert len(set(texts)) == len(texts) >= 2, texts
        assert browser.title.startswith("ended: simulated unit: "), browser.title
    finally:
        browser.set_window_size(1000, 1600)
        os.killpg(simulation.pid, signal.SIGINT)
        simulation.communicate(timeout=30)
    assert simulation.returncode == 0


def test_a_kept_watch_s_page_exports_the_span_on_screen(browser, spawn, monitor, tmp_path):
    db = str(tmp_path / "watch.sqlite")
    with served_on_a_pipe(spawn, monitor + ["--json", "--period", "60", "--store", db]) as (
            served, w):
        open_page(browser, served.url)
        for n in range(1, 4):
            os.write(w, picture_frame(n))
            served.frame_time(n)
        assert shown(browser, "plotted", r"^3 frames plotted", timeout=10)[0] is not None
        link = browser.find_element(By.ID, "export")
        assert link.is_displayed() and link.text == "the frames shown, as CSV"
        href = link.get_attribute("href")
        assert "/export.csv?from=" in href and "&to=" in href, href
        rows = urllib.request.urlopen(href, timeout=5).read().decode().splitlines()
        assert rows[0].startswith("local_time,utc_time,watch,frame,") and len(rows) == 4, rows
        assert [r.split(",")[3] for r in rows[1:]] == ["1", "2", "3"]
    # Without a store there is nothing to export, and no link says otherwise.
    with served_on_a_pipe(spawn, monitor + ["--period", "60"]) as (served, _):
        open_page(browser, served.url)
        time.sleep(1)
        assert not browser.find_element(By.ID, "export").is_displayed()


def test_a_restart_and_a_review_show_the_kept_watches_and_nothing_of_them_as_now(
        browser, spawn, monitor, tmp_path):
    """A watch kept with a reading in alarm, then the monitor started again on
    the same store: before any frame of its own the page plots and lists the
    earlier watch as earlier, with nothing of it current (no reading, no
    alarm on, no "ended" banner); the new watch's frame is then the one
    shown.  The same store reviewed: the page says so, shows it all, sums up
    the span on screen, and a span drawn across the plot."""
    db = str(tmp_path / "watch.sqlite")
    # Its frames a little apart, so that its span is a good part of the plot.
    earlier = subprocess.Popen(
        monitor + ["--json", "--period", "60", "--limit",
                   "heart_rate=0:62,delay=0,priority=high", "--store", db],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    for n in range(1, 6):
        earlier.stdin.write(picture_frame(n))
        earlier.stdin.flush()
        time.sleep(0.4)
    _, err = earlier.communicate(timeout=10)
    assert earlier.returncode == 0, err
    with served_on_a_pipe(spawn, monitor + ["--json", "--period", "60", "--store", db]) as (
            served, w):
        open_page(browser, served.url)
        assert shown(browser, "plotted", r"^5 frames plotted")[0] is not None
        events = [e.get_attribute("textContent")
                  for e in browser.find_elements(By.CSS_SELECTOR, "#events li")]
        assert [re.sub(r"^\S+ \S+  ", "", e) for e in events] == [
            "a watch began of standard input", "earlier watch: the watch ended",
            "earlier watch: a watch began of standard input"], events
        alarms = browser.find_elements(By.CSS_SELECTOR, "#alarm-list li")
        assert len(alarms) == 1 and alarms[0].get_attribute("class") == "high earlier"
        assert "earlier watch: !!! high  heart rate begins at 63" in \
            alarms[0].get_attribute("textContent")
        # Nothing of it looks current.
        assert browser.find_element(By.ID, "heart_rate").text == "–"
        assert browser.find_element(By.ID, "age").text == "no frame yet"
        assert browser.find_element(By.ID, "alarms").text == ""
        assert browser.find_element(By.ID, "tile-heart_rate").get_attribute("class") == "reading"
        assert not browser.find_element(By.ID, "banner").is_displayed()
        assert not browser.title.startswith("!")
        # Drawn apart: the earlier watch's span shaded, where the white of the
        # plot is grey (between its readings' lines, at 48).
        time.sleep(0.5)
        x, y = browser.execute_script(
            "const g = statusPage.plots.readings; const [from, to] = statusPage.watch.earlier[0];"
            "return [g.toDomXCoord((from + to) / 2), g.toDomYCoord(48)];")
        canvas = browser.find_element(By.CSS_SELECTOR, "#readings-plot canvas")
        width, height, pixels = png_pixels(canvas.screenshot_as_png)
        r, g, b = pixels[int(y)][int(x)][:3]
        assert 200 <= min(r, g, b) and max(r, g, b) <= 245, (r, g, b)
        time.sleep(1)
        os.write(w, picture_frame(6))
        served.frame_time(1)  # the new watch's first
        assert shown(browser, "heart_rate", r"^66$")[0] is not None
        assert shown(browser, "plotted", r"^6 frames plotted", timeout=10)[0] is not None
    served.proc.send_signal(signal.SIGTERM)
    served.watched.finish()
    review = spawn(monitor + ["--review", db, "--listen", "0"], env=dict(os.environ, TZ="UTC"))
    watched = Watched(review)
    said = watched.until("is served for review at", timeout=10)
    assert said is not None, watched.lines
    open_page(browser, re.search(r"(http://\S+/) until stopped", said[2]).group(1))
    assert shown(browser, "banner", r"^A stored watch, reviewed: the records kept from ",
                 kind="review")[0] is not None
    assert shown(browser, "plotted", r"^6 frames plotted")[0] is not None
    assert shown(browser, "span-summary", r"^From .*: 6 frames of 2 watches; ")[0] is not None
    # Seen whole, whatever the time since.
    assert browser.find_element(By.CSS_SELECTOR, "#window button.chosen").text == \
        "all that is kept"
    assert browser.find_element(By.ID, "heart_rate").text == "–"
    assert not browser.find_element(By.ID, "figures-box").is_displayed()
    # Its stream ends once given, and that is no lost connection.
    time.sleep(2.5)
    assert [c for c in changes(browser, "connection") if c[1]] == []
    # A span drawn across the left of the plot: the earlier watch's frames,
    # summed up, and exported.
    plot = browser.find_element(By.CSS_SELECTOR, "#readings-plot canvas")
    # From just before the first frame (at the plot's left edge) to halfway
    # to the next watch's, in the canvas's own pixels.
    start, end = browser.execute_script(
        "const g = statusPage.plots.readings; const rows = statusPage.watch.readings.rows();"
        "const t = rows.filter((r) => r[1] !== null).map((r) => r[0].getTime());"
        "return [g.toDomXCoord(t[0]) - 3, g.toDomXCoord((t[4] + t[5]) / 2)];")
    left = int(start - plot.size["width"] / 2)
    ActionChains(browser).move_to_element_with_offset(plot, left, 0).click_and_hold() \
        .move_by_offset(int(end - start), 0).release().perform()
    seen, text = shown(browser, "span-summary", r"^From .*: 5 frames of 1 watch; ")
    assert seen is not None, text
    assert "heart rate 61–65 (mean 63)" in text
    # A span drawn is not the view kept: said, and no view marked as shown.
    assert browser.find_element(By.ID, "not-live").is_displayed()
    assert browser.find_elements(By.CSS_SELECTOR, "#window button.chosen") == []
    rows = urllib.request.urlopen(browser.find_element(By.ID, "export").get_attribute("href"),
                                  timeout=5).read().decode().splitlines()
    assert [r.split(",")[3] for r in rows[1:]] == ["1", "2", "3", "4", "5"]
    # A double click gives the whole view back.
    ActionChains(browser).double_click(plot).perform()
    assert shown(browser, "span-summary", r"^From .*: 6 frames of 2 watches; ")[0] is not None
    assert not browser.find_element(By.ID, "not-live").is_displayed()
    assert browser.find_element(By.CSS_SELECTOR, "#window button.chosen").text == \
        "all that is kept"
    review.send_signal(signal.SIGINT)
    watched.finish()
    assert review.returncode == 0
