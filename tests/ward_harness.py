"""A ward as production has it, on loopback, for the ward view's tests and
its benchmark: one nats-server with JetStream, stations (status_monitor
--bus) each reading a pseudo-terminal that a thread of the harness feeds
with frames whose readings the caller sets, and the ward's view
(ward_view).  Nothing here asserts."""
import contextlib
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from nats_wire import wait_listening

NATS_SERVER = shutil.which("nats-server") or "/usr/sbin/nats-server"
# Limits every station of the harness is given: a heart rate past 40:140 is
# high, a respiration rate past 8:30 medium, a battery under 20 low.
LIMITS = ("heart_rate=40:140,priority=high", "respiration_rate=8:30,priority=medium",
          "battery=20:,priority=low")
UNITS = ("heart_rate=/min", "temperature=°C", "battery=%", "respiration_rate=/min")
NORMAL = (72, 37, 90, 16)
SERVED = re.compile(r"served at (http://\S+)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def frame(readings, n=0):
    """A status frame: a picture that changes with n, then the four readings."""
    return bytes((n + i) % 251 + 1 for i in range(1024)) + bytes(readings)


def said(path, pattern, timeout):
    """The first match of `pattern` in the file a process writes, waited for."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with contextlib.suppress(FileNotFoundError):
            m = re.search(pattern, Path(path).read_text())
            if m:
                return m
        time.sleep(0.02)
    return None


@dataclass
class Bus:
    """One nats-server on loopback with JetStream in a folder of its own."""
    folder: Path
    port: int = field(default_factory=free_port)
    config: Path = None  # a configuration file of its own, which gives the port
    proc: subprocess.Popen = None

    @property
    def url(self):
        return f"nats://127.0.0.1:{self.port}"

    def start(self):
        argv = [NATS_SERVER, "-c", str(self.config)] if self.config else \
            [NATS_SERVER, "-a", "127.0.0.1", "-p", str(self.port), "-js", "-sd",
             str(self.folder / "js")]
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_listening(self.port):
            raise RuntimeError(f"nats-server on {self.port} never listened")
        return self

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@dataclass
class Station:
    """One bed's station: the pseudo-terminal its unit writes, the monitor."""
    bed: str
    master: int
    slave: int
    proc: subprocess.Popen
    err: Path
    plugged: bool = True


@dataclass
class Ward:
    """Stations of one ward on one bus, fed every `period` seconds with the
    readings set for each bed; the frames written are noted (bed, number,
    readings, time)."""
    monitor: list
    folder: Path
    bus: Bus
    ward: str = "w1"
    period: float = 0.4
    stations: dict = field(default_factory=dict)
    readings: dict = field(default_factory=dict)
    written: list = field(default_factory=list)
    lock: threading.Lock = field(default_factory=threading.Lock)
    feeding: bool = False
    held: bool = False  # frames stopped for a while, the stations left running
    feeder: threading.Thread = None
    views: list = field(default_factory=list)

    def add(self, bed, *more):
        master, slave = os.openpty()
        # A station killed reads nothing: its frames are dropped, never waited on.
        os.set_blocking(master, False)
        err = self.folder / f"station-{bed}.err"
        # As a station's service runs: an adapter pulled out is waited for.
        argv = self.monitor + ["--period", str(self.period), "--reconnect", "--bus", self.bus.url,
                               "--ward", self.ward, "--bed", bed, "--name", f"unit {bed}"]
        for limit in LIMITS:
            argv += ["--limit", limit]
        for unit in UNITS:
            argv += ["--unit", unit]
        argv += [*more, os.ttyname(slave)]
        with open(err, "w") as f:
            proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=f)
        self.stations[bed] = Station(bed, master, slave, proc, err)
        self.readings.setdefault(bed, NORMAL)
        return self.stations[bed]

    def published(self, bed, timeout=10):
        return said(self.stations[bed].err, "published on the bus", timeout) is not None

    def start_feeding(self):
        self.feeding = True
        self.feeder = threading.Thread(target=self._feed, daemon=True)
        self.feeder.start()

    def _feed(self):
        n = 0
        next_at = time.monotonic()
        while self.feeding:
            with self.lock:
                for bed, s in self.stations.items():
                    if not s.plugged or self.held:
                        continue
                    values = self.readings[bed]
                    with contextlib.suppress(OSError):
                        os.write(s.master, frame(values, n))
                        self.written.append((bed, n, values, time.time()))
            n += 1
            next_at += self.period
            time.sleep(max(0.0, next_at - time.monotonic()))

    def set(self, bed, readings):
        """The readings of the bed's next frames; returns when they start."""
        with self.lock:
            self.readings[bed] = readings
            return time.time()

    def unplug(self, bed):
        with self.lock:
            s = self.stations[bed]
            s.plugged = False
            os.close(s.master)
            os.close(s.slave)
            return time.time()

    def kill(self, bed):
        s = self.stations[bed]
        s.proc.send_signal(signal.SIGKILL)
        s.proc.wait()
        return time.time()

    def view(self, *more):
        """A ward view of this ward, once it serves: (its process, its address)."""
        err = self.folder / f"view-{len(self.views)}.err"
        with open(err, "w") as f:
            proc = subprocess.Popen([os.environ.get("WARD_VIEW", "ward_view"), "--bus",
                                     self.bus.url, "--ward", self.ward, "--listen", "0", *more],
                                    stdout=subprocess.DEVNULL, stderr=f)
        self.views.append((proc, err))
        m = said(err, r"served at (http://\S+)", 10)
        if m is None:
            raise RuntimeError(f"the view never served: {err.read_text()}")
        return proc, m.group(1)

    def close(self):
        self.feeding = False
        if self.feeder is not None:
            self.feeder.join(timeout=5)
        for proc, _ in self.views:
            if proc.poll() is None:
                proc.terminate()
                with contextlib.suppress(subprocess.TimeoutExpired):
                    proc.wait(timeout=10)
            if proc.poll() is None:
                proc.kill()
        for s in self.stations.values():
            if s.proc.poll() is None:
                s.proc.send_signal(signal.SIGINT)
        for s in self.stations.values():
            with contextlib.suppress(subprocess.TimeoutExpired):
                s.proc.wait(timeout=10)
            if s.proc.poll() is None:
                s.proc.kill()
            if s.plugged:
                for fd in (s.master, s.slave):
                    with contextlib.suppress(OSError):
                        os.close(fd)
        self.bus.kill()
