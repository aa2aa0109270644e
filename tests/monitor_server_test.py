"""The page server (status_monitor --listen) attacked as a hostile local
program or web page would, and run under the limits of a small machine: a
request head at the limit answered without a core spinning, a foreign Host
refused with no watch data, connections that trickle their heads or are
reset giving their places back, a low descriptor limit that degrades the
page and never the line, and a standard error that carries only the
monitor's own lines.

    STATUS_MONITOR='status_monitor' bench/private_dev.sh python3 -m pytest monitor_server_test.py
"""
import contextlib
import os
import re
import resource
import select
import signal
import socket
import struct
import subprocess
import threading
import time
import urllib.request

import pytest

from conftest import Watched, numbered_frame, plug_in, served_url, unplug
from monitor_page_test import Served

# The server's bounds, as page_server.h gives them.
HEAD_LIMIT = 32 * 1024
HEAD_TIMEOUT_S = 5
OPEN_LIMIT = 64
# Every line on standard error is the monitor's own: its prefix, the time.
OWN_LINE = re.compile(r"^(status_monitor: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  )?.*|"
                      r"--- status_monitor: .*|\d+ frames?, .*|intervals.*|alarms: .*)$")


class Station(Served):
    """A monitor of a pipe serving its watch on a free loopback port (the
    page's tests' Served), with the pipe's write end and raw clients."""

    def __init__(self, spawn, monitor, *args):
        r, self.w = os.pipe()
        super().__init__(spawn, monitor + ["--period", "600", *args], stdin=r)
        os.close(r)

    def frames(self, numbers):
        for n in numbers:
            os.write(self.w, numbered_frame(n))
            assert self.watched.until(f"  frame {n}  ") is not None

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=5)

    def streams(self, count, until):
        """`count` streams of /events, each read until `until` has come."""
        streams = []
        for _ in range(count):
            s = self.connect()
            s.sendall(request("/events", "localhost"))
            streams.append(s)
        for s in streams:
            got = b""
            while until not in got:
                data = s.recv(65536)
                assert data, got
                got += data
        return streams

    def exchange(self, request, until=b"\r\n\r\n"):
        """What the server answers to raw request bytes, read until `until`
        has come after the head or the connection ends."""
        with self.connect() as s:
            s.sendall(request)
            got = b""
            with contextlib.suppress(ConnectionResetError, socket.timeout):
                while (data := s.recv(65536)):
                    got += data
                    head, _, body = got.partition(b"\r\n\r\n")
                    whole = b"Content-Length" in head and len(body) >= content_length(head)
                    if b"\r\n\r\n" in got and (whole or until in body):
                        break
            return got

    def cpu_s(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close(self):
        os.close(self.w)


def content_length(head):
    m = re.search(rb"Content-Length: (\d+)", head)
    return int(m.group(1)) if m else 0


def status_of(answer):
    m = re.match(rb"HTTP/1\.1 (\d{3}) ", answer)
    return int(m.group(1)) if m else None


def request(path, host, *headers):
    return "\r\n".join([f"GET {path} HTTP/1.1", f"Host: {host}", *headers, "", ""]).encode()


def head_of(path, host, size):
    """A request head of exactly `size` bytes as the server counts them: its
    line and each header line with their line ends, the blank line not."""
    line, host_line = f"GET {path} HTTP/1.1\r\n", f"Host: {host}\r\n"
    pad = size - len(line) - len(host_line) - len("X-Pad: \r\n")
    return (line + host_line + "X-Pad: " + "x" * pad + "\r\n\r\n").encode()


# --- what a request may be ----------------------------------------------------------------

def test_a_request_head_at_the_limit_is_answered_and_its_stream_sleeps(spawn, monitor):
    """A stream asked for with a head of exactly 32 KiB gets every record,
    then waits without spinning; one byte more is refused; a page asked for
    with another application's 16 KB of cookies loads."""
    station = Station(spawn, monitor)
    try:
        station.frames(range(1, 4))
        host = f"127.0.0.1:{station.port}"
        with station.connect() as s:
            s.sendall(head_of("/events", host, HEAD_LIMIT))
            got = b""
            while len(re.findall(rb"\nid: \d+/[0-9a-f]+\ndata: [^\n]*\n\n", got)) < 3:
                data = s.recv(65536)
                assert data, got[-300:]
                got += data
            assert status_of(got) == 200
            assert [int(x) for x in re.findall(rb"\nid: (\d+)/", got)] == [1, 2, 3]
            # Caught up: the stream's thread waits for the next record.  A
            # busy wait would take a whole core.
            before, since = station.cpu_s(), time.monotonic()
            time.sleep(3)
            used = station.cpu_s() - before
            assert used < 0.1 * (time.monotonic() - since), used
        assert status_of(station.exchange(head_of("/events", host, HEAD_LIMIT + 1))) == 431
        cookies = "Cookie: " + "; ".join(f"c{i}=" + "v" * 60 for i in range(256))
        assert len(cookies) > 16000
        answer = station.exchange(request("/", host, cookies))
        assert status_of(answer) == 200 and b"<html" in answer.lower()
    finally:
        station.close()


# legend: the Host header as sent; whether the station answers it
HOSTS = {
    "its address and port": ("127.0.0.1:PORT", True),
    "its address without a port": ("127.0.0.1", True),
    "localhost and the port": ("localhost:PORT", True),
    "localhost in capitals": ("LOCALHOST:PORT", True),
    "the IPv6 loopback": ("[::1]:PORT", True),
    "a forwarded port (ssh -L)": ("localhost:9999", True),
    "a name the person added": ("ward3-pc:PORT", True),
    "the added name in capitals": ("WARD3-PC:PORT", True),
    "a rebinding page's name": ("evil.example:PORT", False),
    "a name that starts as its address": ("127.0.0.1.evil.example:PORT", False),
    "a name that starts as localhost": ("localhost.evil.example:PORT", False),
    "another machine's name": ("ward4-pc:PORT", False),
    "another address": ("192.0.2.7:PORT", False),
    "an empty Host": ("", False),
    "a port that is no number": ("localhost:http", False),
    "an IPv6 address not closed": ("[::1:PORT", False),
}


@pytest.fixture(scope="module")
def allowed_station():
    """One station for the whole table, with --allow-host ward3-pc and a
    name of its own that no refusal may show."""
    started = []

    def spawn(argv, **kw):
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             process_group=0, **kw)
        started.append(p)
        return p

    monitor = os.environ["STATUS_MONITOR"].split()
    station = Station(spawn, monitor, "--allow-host", "ward3-pc", "--name", "bed-17-secret")
    station.frames([1])
    yield station
    station.close()
    for p in started:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(p.pid, 9)
        p.communicate()


@pytest.mark.parametrize("host, answered", HOSTS.values(), ids=HOSTS.keys())
@pytest.mark.parametrize("path", ["/", "/state", "/metrics", "/events"])
def test_only_the_station_s_own_names_are_answered(allowed_station, path, host, answered):
    station = allowed_station
    answer = station.exchange(request(path, host.replace("PORT", str(station.port))),
                              until=b"\nid: 1/" if path == "/events" else b"\r\n\r\n")
    if answered:
        assert status_of(answer) == 200, answer[:200]
    else:
        assert status_of(answer) in (400, 421), answer[:200]
        assert b"bed-17-secret" not in answer and b"heart" not in answer
        assert b"Connection: close" in answer


def test_http_1_0_without_a_host_is_answered_but_http_1_1_without_one_is_not(allowed_station):
    station = allowed_station
    assert status_of(station.exchange(b"GET /state HTTP/1.0\r\n\r\n")) == 200
    assert status_of(station.exchange(b"GET /state HTTP/1.1\r\n\r\n")) in (400, 421)


def test_the_assets_state_and_metrics_keep_their_connection_and_head_is_a_head(allowed_station):
    station = allowed_station
    host = f"127.0.0.1:{station.port}"
    with station.connect() as s:
        for path in ("/", "/page.js", "/state", "/metrics", "/state"):
            s.sendall(request(path, host))
            got = b""
            while b"\r\n\r\n" not in got or len(got.partition(b"\r\n\r\n")[2]) < \
                    content_length(got.partition(b"\r\n\r\n")[0]):
                data = s.recv(65536)
                assert data, (path, got[:300])
                got += data
            assert status_of(got) == 200 and b"Connection: close" not in got, (path, got[:300])
        # A stream's head alone: no chunk of an empty body after it.
        s.sendall(request("/events", host).replace(b"GET", b"HEAD", 1))
        time.sleep(0.5)
        s.setblocking(False)
        got = s.recv(65536)
        assert status_of(got) == 200 and got.endswith(b"\r\n\r\n"), got


# --- places that cannot be held ------------------------------------------------------------

def wait_closed(sockets, until):
    """When each socket was closed by the server (monotonic), or None."""
    closed = {s: None for s in sockets}
    while time.monotonic() < until and None in closed.values():
        waiting = [s for s, t in closed.items() if t is None]
        ready, _, _ = select.select(waiting, [], [], max(0, until - time.monotonic()))
        for s in ready:
            try:
                data = s.recv(4096)
            except ConnectionResetError:
                data = b""
            if data == b"":
                closed[s] = time.monotonic()
    return closed


def test_connections_that_trickle_their_heads_are_closed_whatever_they_send(spawn, monitor):
    """64 clients that send a request head a byte a second hold every place;
    a real client takes the place of the one that has waited longest, and
    each of the others is closed 5 s after it opened."""
    station = Station(spawn, monitor)
    slow = []
    try:
        for _ in range(OPEN_LIMIT):
            s = station.connect()
            s.sendall(b"GET /state HTTP/1.1\r\nX-Slow: ")
            slow.append(s)
        opened = time.monotonic()
        assert status_of(station.exchange(request("/state", "localhost"))) == 200
        first = wait_closed(slow, time.monotonic() + 1)
        assert [s for s, t in first.items() if t is not None] == slow[:1]
        slow = slow[1:]
        end = opened + HEAD_TIMEOUT_S + 2
        closed = {}
        while time.monotonic() < end and len(closed) < len(slow):
            for s in slow:
                if s not in closed:
                    with contextlib.suppress(OSError):
                        s.send(b"x")
            for s, t in wait_closed([s for s in slow if s not in closed],
                                    min(end, time.monotonic() + 1)).items():
                if t is not None:
                    closed[s] = t
        assert len(closed) == len(slow), f"{len(slow) - len(closed)} still open"
        took = [t - opened for t in closed.values()]
        assert min(took) >= HEAD_TIMEOUT_S - 0.2 and max(took) < HEAD_TIMEOUT_S + 1.5, took
        assert status_of(station.exchange(request("/state", "localhost"))) == 200
    finally:
        for s in slow:
            s.close()
        station.close()


def test_fifty_streams_are_each_given_every_frame_by_a_few_threads(spawn, monitor):
    """Fifty pages' streams open at once: each is given every frame, in
    order, and the monitor serves them all with a few threads (a thread for
    each client was fifty more)."""
    station = Station(spawn, monitor)
    streams = []
    try:
        streams = station.streams(50, b"retry: 1000")
        got = [b""] * len(streams)
        for n in range(1, 6):
            station.frames([n])
            # Within a second of standard output: a stream that waited for
            # its quiet comment (5 s) to go on would be late.
            shown = time.monotonic()
            for k, s in enumerate(streams):
                while f'"heart_rate": {n},'.encode() not in got[k]:
                    assert time.monotonic() - shown < 1, (n, k)
                    data = s.recv(65536)
                    assert data, got[k][-300:]
                    got[k] += data
        for g in got:
            assert re.findall(rb'"heart_rate": (\d+),', g) == [b"1", b"2", b"3", b"4", b"5"]
        with open(f"/proc/{station.proc.pid}/status") as f:
            threads = int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
        assert threads <= 8, threads
    finally:
        for s in streams:
            s.close()
        station.close()


def test_streams_reset_by_their_clients_give_their_places_back_at_once(spawn, monitor):
    station = Station(spawn, monitor)
    try:
        station.frames([1])
        streams = station.streams(OPEN_LIMIT, b"\nid: 1/")
        for s in streams:
            # A reset, as a browser tab closed or a cable pulled does.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        reset = time.monotonic()
        while True:
            answer = b""
            with contextlib.suppress(OSError):
                answer = station.exchange(request("/state", "localhost"))
            if status_of(answer) == 200:
                break
            assert time.monotonic() - reset < 1, "no place given back within a second"
            time.sleep(0.02)
    finally:
        station.close()


# --- a small machine's limits --------------------------------------------------------------

def test_under_a_low_descriptor_limit_the_line_comes_first_and_nothing_floods(
        spawn, monitor, ptys, tmp_path):
    """Under ulimit -n 64 a flood of clients of the stream (each answered,
    so none pushed out for another) is refused with one line, the adapter
    pulled out and plugged back in is said back within a second, and its
    frames flow."""
    link = str(tmp_path / "usb-adapter")
    first = ptys()
    os.symlink(first.path, link)

    def low_limit():
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

    proc = spawn(monitor + ["--reconnect", "--period", "600", "--listen", "0", link],
                 preexec_fn=low_limit)
    watched = Watched(proc)
    port = int(served_url(watched).rstrip("/").rsplit(":", 1)[1])
    assert first.taken()
    flood = []
    try:
        for _ in range(150):
            with contextlib.suppress(OSError):
                s = socket.socket()
                s.settimeout(0.5)
                s.connect(("127.0.0.1", port))
                flood.append(s)
                s.sendall(request("/events", "localhost"))
        watched.pump(1)
        unplug(link, first)
        assert watched.until("hung up") is not None
        second = plug_in(link, ptys)
        plugged = time.monotonic()
        back = watched.until("back:", timeout=5)
        assert back is not None and back[1] - time.time() + time.monotonic() - plugged < 1, back
        os.write(second.master, numbered_frame(1))
        assert watched.until("  frame 1  ") is not None
        watched.pump(1)
    finally:
        for s in flood:
            s.close()
    err = [t for s, _, t in watched.lines if s == "err"]
    assert len(err) < 15, err
    assert sum("refusing clients of the page" in t for t in err) == 1, err
    assert any("the descriptor limit leaves room for" in t for t in err), err


# legend: a request no client should send
BAD_REQUESTS = {
    "no HTTP at all": b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(40) + b"\r\n\r\n",
    "a version there is not": b"GET / HTTP/7.3\r\nHost: localhost\r\n\r\n",
    "a line with no method": b" / HTTP/1.1\r\nHost: localhost\r\n\r\n",
    "a header with no colon": b"GET / HTTP/1.1\r\nHost: localhost\r\nnonsense\r\n\r\n",
    "a body too large to hold": b"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
                                b"99999999999999999999\r\n\r\n",
    "a chunk size that is no number": b"POST / HTTP/1.1\r\nHost: localhost\r\n"
                                      b"Transfer-Encoding: chunked\r\n\r\nzz\r\n",
    "a head past every limit": b"GET / HTTP/1.1\r\nHost: localhost\r\nX: " + b"x" * 70000 +
                               b"\r\n\r\n",
    "a newline in the path": b"GET /\nstate HTTP/1.1\r\nHost: localhost\r\n\r\n",
}


def test_bad_requests_leave_no_line_on_standard_error_that_is_not_the_monitor_s(spawn, monitor):
    station = Station(spawn, monitor)
    try:
        for _ in range(3):
            for legend, bad in BAD_REQUESTS.items():
                answer = b""
                with contextlib.suppress(OSError):
                    answer = station.exchange(bad)
                assert status_of(answer) in (None, 400, 405, 413, 421, 431, 501, 505), \
                    (legend, answer[:100])
                # Answered once, if at all; but libmicrohttpd itself (0.9.75)
                # sends its own 413's head twice, before the monitor sees
                # the request.
                assert answer.count(b"HTTP/1.1 ") <= (2 if status_of(answer) == 413 else 1), \
                    (legend, answer[:300])
        assert status_of(station.exchange(request("/state", "localhost"))) == 200
        station.watched.pump(0.5)
    finally:
        station.close()
        station.proc.terminate()
        station.watched.finish()
    err = [t for s, _, t in station.watched.lines if s == "err"]
    assert all(OWN_LINE.match(t) for t in err), [t for t in err if not OWN_LINE.match(t)]
    # The library's complaints at most one line every 10 s.
    assert sum("page server:" in t for t in err) <= 2, err


def connections_closed_after(answer_of, request_bytes, station):
    """The answer to `request_bytes` and whether the server closed the
    connection after it (within a second), without the client's body."""
    with station.connect() as s:
        s.sendall(request_bytes)
        got = b""
        end = time.monotonic() + 2
        closed = False
        while time.monotonic() < end:
            ready, _, _ = select.select([s], [], [], max(0, end - time.monotonic()))
            if not ready:
                break
            try:
                data = s.recv(65536)
            except ConnectionResetError:
                data = b""
            if data == b"":
                closed = True
                break
            got += data
        return answer_of(got), closed


# legend: a request with a body, as a hostile page's form or a program sends it
BODIES = {
    "a POST with its body": (b"POST /state HTTP/1.1\r\nHost: localhost\r\n"
                             b"Content-Length: 5\r\n\r\nhello", 405),
    "a PUT announcing a body it never sends": (b"PUT /metrics HTTP/1.1\r\nHost: localhost\r\n"
                                               b"Content-Length: 100000\r\n\r\n", 405),
    "a GET with a body": (b"GET /state HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n"
                          b"\r\nhello", 413),
    "a GET with a chunked body": (b"GET /state HTTP/1.1\r\nHost: localhost\r\n"
                                  b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 413),
    "a POST with no body": (b"POST /state HTTP/1.1\r\nHost: localhost\r\n\r\n", 405),
}


def test_a_request_with_a_body_is_answered_at_once_and_its_connection_closed(spawn, monitor):
    station = Station(spawn, monitor)
    try:
        for legend, (raw, status) in BODIES.items():
            answered, closed = connections_closed_after(status_of, raw, station)
            assert (answered, closed) == (status, True), legend
        err = [t for s, _, t in station.watched.lines if s == "err"]
        assert not any("internal error" in t for t in err), err
    finally:
        station.close()


def test_bodies_trickled_without_end_hold_no_place(spawn, monitor):
    """64 clients that send a whole head announcing a chunked body, then a
    byte every second: each is answered and closed at once, and a real
    client is answered beside them."""
    station = Station(spawn, monitor)
    held = []
    try:
        for _ in range(OPEN_LIMIT):
            s = station.connect()
            s.sendall(b"POST /events HTTP/1.1\r\nHost: localhost\r\n"
                      b"Transfer-Encoding: chunked\r\n\r\n")
            held.append(s)
        for _ in range(3):
            for s in held:
                with contextlib.suppress(OSError):
                    s.send(b"0")
            started = time.monotonic()
            assert status_of(station.exchange(request("/state", "localhost"))) == 200
            assert time.monotonic() - started < 1
            time.sleep(1)
        closed = wait_closed(held, time.monotonic() + 1)
        assert all(t is not None for t in closed.values())
    finally:
        for s in held:
            s.close()
        station.close()


def test_a_program_that_takes_every_place_back_at_once_never_keeps_the_page_from_a_client(
        spawn, monitor):
    """64 connections that send nothing, each opened again the moment it is
    closed, for 12 s: a real client asking every quarter second is answered
    each time, and the limit is said once, not at every turn."""
    station = Station(spawn, monitor)
    stop = threading.Event()

    def hog():
        held = [station.connect() for _ in range(OPEN_LIMIT)]
        while not stop.is_set():
            ready, _, _ = select.select(held, [], [], 0.1)
            for s in ready:
                with contextlib.suppress(OSError):
                    if s.recv(4096):
                        continue
                s.close()
                held.remove(s)
                with contextlib.suppress(OSError):
                    held.append(station.connect())
        for s in held:
            s.close()

    hogger = threading.Thread(target=hog, daemon=True)
    hogger.start()
    answered, slowest = 0, 0.0
    try:
        time.sleep(0.5)
        end = time.monotonic() + 12
        while time.monotonic() < end:
            started = time.monotonic()
            answer = b""
            with contextlib.suppress(OSError):
                answer = station.exchange(request("/state", "localhost"))
            assert status_of(answer) == 200, answer[:200]
            answered += 1
            slowest = max(slowest, time.monotonic() - started)
            time.sleep(0.25)
    finally:
        stop.set()
        hogger.join(timeout=10)
        station.close()
    assert answered >= 30 and slowest < 1, (answered, slowest)
    err = [t for s, _, t in station.watched.lines if s == "err"]
    assert sum("refusing clients" in t for t in err) <= 1, err


def test_tabs_closed_and_reloaded_leave_nothing_on_standard_error_and_are_counted(
        spawn, monitor):
    """A stream its reader closes is an answer cut short, which only means a
    tab went away: counted in /metrics, never said to the person."""
    station = Station(spawn, monitor)
    try:
        station.frames([1])
        for _ in range(5):
            with station.connect() as s:
                s.sendall(request("/events", "localhost"))
                got = b""
                while b"\nid: 1/" not in got:
                    got += s.recv(65536)
        end = time.monotonic() + 5
        cut = 0
        while time.monotonic() < end and cut < 5:
            metrics = station.get("/metrics")[2].decode()
            cut = int(re.search(r"^status_monitor_page_answers_cut_total\{[^}]*\} (\d+)$",
                                metrics, re.M).group(1))
            time.sleep(0.1)
        assert cut == 5, metrics
        station.watched.pump(0.5)
    finally:
        station.close()
    err = [t for s, _, t in station.watched.lines if s == "err"]
    assert not any("page server" in t for t in err), err


# legend: a path that is no route, however like one it looks
NOT_ROUTES = ["/events/anything", "/eventsx", "/state/", "/statex", "/metrics/", "/metrics.txt",
              "/export.csv/", "/summary.jsonx", "//state", "/page.js/", "/index.html/x",
              "/STATE"]


def test_every_route_is_matched_whole(spawn, monitor):
    station = Station(spawn, monitor)
    try:
        for path in NOT_ROUTES:
            # Its head only, which a stream would send before any end.
            answer = station.exchange(request(path, "localhost"), until=b"no such page\n")
            assert status_of(answer) == 404 and answer.endswith(b"\r\n\r\nno such page\n"), \
                (path, answer[:300])
    finally:
        station.close()


def test_the_page_is_served_on_the_loopback_address_alone_unless_told(spawn, monitor):
    """--listen PORT listens on 127.0.0.1 only; --listen localhost:PORT too,
    and both answer to localhost and the loopback address by name."""
    for listen in ("0", "localhost:0"):
        r, w = os.pipe()
        proc = spawn(monitor + ["--period", "600", "--listen", listen], stdin=r)
        os.close(r)
        watched = Watched(proc)
        port = int(served_url(watched).rstrip("/").rsplit(":", 1)[1])
        with open("/proc/net/tcp") as f:
            listening = [line.split()[1] for line in f.readlines()[1:]
                         if line.split()[3] == "0A" and line.split()[1].endswith(f":{port:04X}")]
        assert listening == [f"0100007F:{port:04X}"], (listen, listening)
        for host in ("localhost", "127.0.0.1", f"localhost:{port}"):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                s.sendall(request("/state", host))
                assert status_of(s.recv(4096)) == 200, (listen, host)
        os.close(w)
        proc.terminate()
        watched.finish()


def test_a_kept_connection_is_answered_for_as_long_as_it_asks(spawn, monitor):
    """One connection asking every second for 8 s: each answer renews its
    time to send the next head, so it is never cut at 5 s."""
    station = Station(spawn, monitor)
    try:
        with station.connect() as s:
            for _ in range(8):
                s.sendall(request("/state", "localhost"))
                got = b""
                while b"\r\n\r\n" not in got or len(got.partition(b"\r\n\r\n")[2]) < \
                        content_length(got.partition(b"\r\n\r\n")[0]):
                    data = s.recv(65536)
                    assert data, "closed while in use"
                    got += data
                assert status_of(got) == 200
                time.sleep(1)
    finally:
        station.close()


# legend: a route, its bad parameters, the status and the reason the answer's body gives
BAD_PARAMETERS = [
    ("/export.csv?from=abc", 400, "from and to are ISO 8601 times with their zone"),
    ("/export.csv?to=2026-13-01T00:00:00Z", 400, "from and to are ISO 8601 times"),
    ("/export.csv?from=2026-02-30T00:00:00Z&to=2026-03-01T00:00:00Z", 400, "from and to are"),
    ("/export.csv?from=2026-12-17T03:00:00", 400, "from and to are ISO 8601 times"),
    ("/export.csv?what=pictures", 400, "what is frames or events"),
    ("/export.csv?what=", 400, "what is frames or events"),
    ("/summary.json?from=yesterday", 400, "from and to are ISO 8601 times"),
    ("/summary.json?to=" + "9" * 5000, 400, "from and to are ISO 8601 times"),
    ("/events?x=%00", 200, None),
    ("/state?from=abc", 200, None),
]


@pytest.mark.parametrize("store", [True, False], ids=["with a store", "without one"])
def test_every_bad_parameter_of_every_route_is_answered_with_its_own_reason(
        spawn, monitor, tmp_path, store):
    """Under AddressSanitizer too: each answer's body is its reason, whole,
    whatever was freed after the answer was made."""
    args = ["--store", str(tmp_path / "watch.sqlite")] if store else []
    station = Station(spawn, monitor, *args)
    try:
        station.frames([1])
        for _ in range(3):
            for path, status, words in BAD_PARAMETERS:
                if path.startswith("/events"):
                    continue
                got, headers, body = station.get(path)
                if not store and path.split("?")[0] in ("/export.csv", "/summary.json"):
                    assert (got, body) == (404, b"no store: see --store\n"), path
                    continue
                assert got == status, (path, got, body[:200])
                if words is not None:
                    assert body.decode().startswith(words) and body.endswith(b"\n"), (path, body)
        assert station.get("/state")[0] == 200
    finally:
        station.close()
        station.proc.terminate()
        station.watched.finish()
    assert station.proc.returncode in (0, -signal.SIGTERM, 128 + signal.SIGTERM)


# --- the metrics whole -------------------------------------------------------------------

def test_metrics_are_whole_and_clean_with_the_longest_name_and_every_alarm_on(
        spawn, monitor, ptys, tmp_path):
    """A name of 64 four-byte characters, a by-id path longer than any a
    label may carry, and every alarm on: the scrape is whole and promtool
    passes it."""
    name = "\U0001f493" * 64
    link = str(tmp_path / ("usb-FTDI_FT232R_USB_UART_" + "A1B2C3D4" * 12 + "-if00-port0"))
    first = ptys()
    os.symlink(first.path, link)
    limits = []
    for reading in ("heart_rate", "temperature", "battery", "respiration_rate"):
        limits += ["--limit", f"{reading}=200:,priority=high,delay=0"]
    proc = spawn(monitor + ["--reconnect", "--period", "1", "--name", name, "--listen", "0",
                            *limits, link])
    watched = Watched(proc)
    url = served_url(watched)
    assert first.taken()
    os.write(first.master, bytes(1024) + bytes([10, 10, 10, 10]))
    assert watched.until("alarm begins: respiration rate") is not None
    assert watched.until("alarm begins: the unit silent", timeout=5) is not None
    unplug(link, first)
    assert watched.until("alarm begins: the line away") is not None
    text = urllib.request.urlopen(url + "metrics", timeout=5).read().decode()
    assert len(text.encode()) > 8192
    assert text.rstrip("\n").splitlines()[-1].startswith("status_monitor_build_info{")
    assert text.count('status_monitor_alarm{') >= 6
    checked = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                             text=True)
    assert checked.returncode == 0 and checked.stdout + checked.stderr == "", checked.stderr
    # Without --name the label is the device's file name, as long as a name
    # given may be.
    second = ptys()
    other = str(tmp_path / ("usb-Prolific_" + "E5F6" * 30 + "-if00-port0"))
    os.symlink(second.path, other)
    plain = Watched(spawn(monitor + ["--period", "600", "--listen", "0", other]))
    text = urllib.request.urlopen(served_url(plain) + "metrics", timeout=5).read().decode()
    labels = set(re.findall(r'unit="([^"]*)"', text))
    assert labels == {os.path.basename(other)[:64]}, labels
