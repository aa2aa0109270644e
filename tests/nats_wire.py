"""A NATS client of the tests' own, on the protocol's text (no client library):
what a ward's view or an intruder would send, read back as the server gives it.

    bus = Wire(port, user="views", password="...")
    bus.request("$JS.API.STREAM.INFO.WARD_w1", {})
    records = bus.stream_records("WARD_w1")
"""
import base64
import contextlib
import json
import socket
import threading
import time
from dataclasses import dataclass


@dataclass
class Message:
    subject: str
    headers: dict
    data: bytes


class Refused(Exception):
    """The server said -ERR."""


class Wire:
    def __init__(self, port, user=None, password=None, timeout=5.0, tls=None):
        """`tls`: an ssl.SSLContext, for a server that asks for TLS."""
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        # A request is small and waits for its answer: never held back.
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        self.errors = []
        self.inbox = 0
        line = self._line()
        assert line.startswith(b"INFO "), line
        if tls is not None:
            # The server's INFO comes in the clear, then the handshake.
            self.sock = tls.wrap_socket(self.sock, server_hostname="127.0.0.1")
        connect = {"verbose": False, "pedantic": False, "headers": True, "no_responders": True,
                   "protocol": 1, "name": "tests"}
        if user is not None:
            connect.update(user=user, **{"pass": password})
        self.sock.sendall(b"CONNECT " + json.dumps(connect).encode() + b"\r\nPING\r\n")
        self._until_pong()

    def close(self):
        self.sock.close()

    def _line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def _bytes(self, n):
        while len(self.buffer) < n + 2:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n + 2:]
        return data

    def _next(self):
        """The next message, or None for a PONG; -ERR raises Refused."""
        while True:
            line = self._line()
            if line == b"PING":
                self.sock.sendall(b"PONG\r\n")
            elif line == b"PONG":
                return None
            elif line.startswith(b"-ERR"):
                self.errors.append(line.decode())
                raise Refused(line.decode())
            elif line.startswith(b"MSG "):
                parts = line.split()
                return Message(parts[1].decode(), {}, self._bytes(int(parts[-1])))
            elif line.startswith(b"HMSG "):
                parts = line.split()
                raw = self._bytes(int(parts[-1]))
                head, data = raw[:int(parts[-2])], raw[int(parts[-2]):]
                headers = {}
                for h in head.decode().split("\r\n")[1:]:
                    if ":" in h:
                        k, v = h.split(":", 1)
                        headers[k.strip()] = v.strip()
                return Message(parts[1].decode(), headers, data)

    def _until_pong(self):
        while self._next() is not None:
            pass

    def publish(self, subject, data=b""):
        """Publishes and pings: Refused when the server refuses it (said before
        its answer to the ping)."""
        self.sock.sendall(b"PUB %s %d\r\n%s\r\nPING\r\n" % (subject.encode(), len(data), data))
        refusal = None
        while True:
            try:
                if self._next() is None:
                    break
            except Refused as e:
                refusal = e
        if refusal is not None:
            raise refusal

    def request(self, subject, body, timeout=5.0):
        self.inbox += 1
        inbox = "_INBOX.tests.%d" % self.inbox
        payload = json.dumps(body).encode()
        self.sock.sendall(b"SUB %s %d\r\nPUB %s %s %d\r\n%s\r\n" % (
            inbox.encode(), self.inbox, subject.encode(), inbox.encode(), len(payload), payload))
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                m = self._next()
                if m is not None and m.subject == inbox:
                    if m.headers.get("Status", "").startswith("503") or \
                            m.data == b"" and "503" in "".join(m.headers):
                        raise Refused("no responders on " + subject)
                    return json.loads(m.data) if m.data else {}
            raise TimeoutError(subject)
        finally:
            self.sock.sendall(b"UNSUB %d\r\n" % self.inbox)

    def subscribe(self, subject, sid=1):
        """Messages on `subject` (wildcards allowed) from now on, read with
        next_message."""
        self.sock.sendall(b"SUB %s %d\r\nPING\r\n" % (subject.encode(), sid))
        self._until_pong()

    def next_message(self):
        """The next message that comes (waiting for it), or None for a PONG."""
        return self._next()

    def stream_info(self, stream):
        return self.request("$JS.API.STREAM.INFO." + stream, {})

    def stream_message(self, stream, **which):
        """One stored message ({"seq": N} or {"last_by_subj": S}), or None."""
        answer = self.request("$JS.API.STREAM.MSG.GET." + stream, which)
        if "error" in answer:
            return None
        m = answer["message"]
        headers = {}
        if m.get("hdrs"):
            for h in base64.b64decode(m["hdrs"]).decode().split("\r\n")[1:]:
                if ":" in h:
                    k, v = h.split(":", 1)
                    headers[k.strip()] = v.strip()
        return Message(m["subject"], headers, base64.b64decode(m.get("data", "")))

    def stream_records(self, stream):
        """Every message the stream holds, in its order."""
        info = self.stream_info(stream)
        state = info["state"]
        out = []
        for seq in range(state["first_seq"], state["last_seq"] + 1):
            m = self.stream_message(stream, seq=seq)
            if m is not None:
                out.append(m)
        return out


def wait_listening(port, timeout=10.0):
    """Whether a server on loopback takes connections on `port` within
    `timeout` seconds (a nats-server just started, say)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with contextlib.suppress(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        time.sleep(0.01)
    return False


class Listener(threading.Thread):
    """Every message on a subject (wildcards allowed) as it comes, each with
    its moment by `clock`: came is a list of (moment, subject, data)."""

    def __init__(self, port, subject, clock=time.time):
        super().__init__(daemon=True)
        self.wire = Wire(port)
        self.wire.subscribe(subject)
        self.wire.sock.settimeout(None)
        self.clock, self.came = clock, []
        self.start()

    def run(self):
        with contextlib.suppress(OSError, ConnectionError):
            while True:
                m = self.wire.next_message()
                if m is not None:
                    self.came.append((self.clock(), m.subject, m.data))
