"""The ward's bus: stations publishing their watches to real nats-server
processes on loopback, read back with a client of the tests' own.

    STATUS_MONITOR=status_monitor python3 -m pytest monitor_bus_test.py
"""
import contextlib
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import threading
import time
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from conftest import Pty, Watched, numbered_frame, served_url
from nats_wire import Refused, Wire, wait_listening

HERE = Path(__file__).resolve().parent
SHIPPED_CONFIG = HERE.parent / "packaging" / "nats-ward.conf"
NATS_SERVER = shutil.which("nats-server") or "/usr/sbin/nats-server"
SUBJECT = "ward.w1.bed.%s.record"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class Server:
    """One nats-server on loopback: its client port, its folder, its process."""
    port: int
    folder: Path
    config: Path
    monitor_port: int = 0
    proc: subprocess.Popen = None
    log: list = field(default_factory=list)

    @property
    def url(self):
        return f"nats://127.0.0.1:{self.port}"

    def start(self):
        self.proc = subprocess.Popen([NATS_SERVER, "-c", str(self.config)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_listening(self.port):
            raise AssertionError(f"nats-server on {self.port} never listened")
        return self

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def connections(self):
        """The names of the clients connected to it (its monitoring port)."""
        with urllib.request.urlopen(f"http://127.0.0.1:{self.monitor_port}/connz",
                                    timeout=5) as answer:
            return [c.get("name", "") for c in json.load(answer).get("connections", [])]


@pytest.fixture
def servers(tmp_path):
    """Makes nats-servers with JetStream (each in a folder of its own, from a
    config text with PORT, FOLDER and MONITOR put in); all are killed at the
    test's end."""
    made = []

    def make(config_text=None, port=None, **names):
        port = port or free_port()
        folder = tmp_path / f"nats-{len(made)}"
        folder.mkdir(exist_ok=True)
        text = config_text or "listen: 127.0.0.1:PORT\njetstream { store_dir: \"FOLDER\" }\n"
        monitor_port = free_port()
        text = text.replace("PORT", str(port)).replace("FOLDER", str(folder / "js"))
        text = text.replace("MONITOR", str(monitor_port))
        for k, v in names.items():
            text = text.replace(k, str(v))
        config = folder / "nats.conf"
        config.write_text(text)
        made.append(Server(port, folder, config, monitor_port))
        return made[-1]

    yield make
    for s in made:
        s.kill()


def bed_records(port, bed, **login):
    """The stream's records of a bed, each parsed, with its message id."""
    bus = Wire(port, **login)
    try:
        out = []
        for m in bus.stream_records("WARD_w1"):
            if m.subject == SUBJECT % bed:
                out.append((m.headers.get("Nats-Msg-Id"), json.loads(m.data)))
        return out
    finally:
        bus.close()


def check_once_in_order(records):
    """Each watch's records numbered 0, 1, 2, ... once each, its mark first;
    each message id its watch and number. Returns them by watch, in order."""
    watches = {}
    for msg_id, r in records:
        assert msg_id == f"{r['watch']}-{r['number']}"
        watches.setdefault(r["watch"], []).append(r)
    for watch, rs in watches.items():
        assert [r["number"] for r in rs] == list(range(len(rs))), watch
        assert rs[0]["event"] == "watch_began"
    return watches


def metrics(page):
    """The station's /metrics, by name (each has one series here)."""
    with urllib.request.urlopen(page + "metrics", timeout=5) as answer:
        text = answer.read().decode()
    return {m.group(1): float(m.group(2))
            for m in re.finditer(r"(?m)^(\w+)\{[^}]*\} (\S+)$", text)}


def without_keys(r):
    return {k: v for k, v in r.items() if k not in ("watch", "number")}


def station(spawn, url, bed, pty, *more, **kw):
    argv = spawn.monitor + ["--json", "--period", "0.4", "--bus", url, "--ward", "w1",
                            "--bed", bed, *more, pty.path]
    w = Watched(spawn(argv, **kw))
    assert pty.taken()
    return w


@pytest.fixture
def stations(spawn, monitor):
    spawn.monitor = monitor
    return spawn


def feed(ptys_and_watches, first, last, pause=0.2):
    """Frames first..last-1 to every pty, a silence after each, reading the
    stations' output meanwhile; returns each frame's moment of writing."""
    written = []
    for n in range(first, last):
        written.append(time.time())
        for pty, _ in ptys_and_watches:
            os.write(pty.master, numbered_frame(n))
        end = time.monotonic() + pause
        while time.monotonic() < end:
            for _, w in ptys_and_watches:
                w.pump(0.005)
    return written


def test_a_dozen_stations_give_the_bus_every_record_once_in_order_equal_to_their_output(
        stations, ptys, servers):
    bus = servers().start()
    beds = [f"b{i}" for i in range(12)]
    fed = [(p, station(stations, bus.url, bed, p, "--count", "25"))
           for bed, p in ((bed, ptys()) for bed in beds)]
    feed(fed, 0, 25, pause=0.15)
    for _, w in fed:
        w.finish(timeout=20)
        assert w.proc.returncode == 0, w.lines
    for bed, (_, w) in zip(beds, fed):
        watches = check_once_in_order(bed_records(bus.port, bed))
        assert len(watches) == 1
        (records,) = watches.values()
        assert records[-1]["event"] == "summary"
        assert [without_keys(r) for r in records[1:-1]] == [json.loads(t) for t in w.out()]
        assert sum("event" not in json.loads(t) for t in w.out()) == 25


def test_a_bus_hung_then_killed_during_a_watch_loses_nothing_and_never_holds_up_stdout(
        stations, ptys, servers, tmp_path):
    bus = servers().start()
    pty, twin_pty = ptys(), ptys()
    w = station(stations, bus.url, "b1", pty, "--store", str(tmp_path / "kept.db"),
                "--count", "45", "--listen", "0")
    page = served_url(w)
    # The same watch without a bus, fed the same frames at the same moments.
    twin = Watched(stations(stations.monitor + ["--json", "--period", "0.4", "--count", "45",
                                                twin_pty.path]))
    assert twin_pty.taken()
    both = [(pty, w), (twin_pty, twin)]
    feed(both, 0, 10)
    assert w.until("the watch is published on the bus", timeout=5)
    # Hung: it takes records and answers none, until found gone.
    bus.proc.send_signal(signal.SIGSTOP)
    feed(both, 10, 20)
    assert w.until("is away", timeout=15), w.lines
    feed(both, 20, 25)
    bus.proc.send_signal(signal.SIGCONT)
    assert w.until("is back after", timeout=15), w.lines
    # Killed, and started again on its folder.
    bus.kill()
    feed(both, 25, 35)
    assert w.until("is away", timeout=5, nth=2), w.lines
    away = metrics(page)
    assert away["status_monitor_bus_up"] == 0 and away["status_monitor_bus_waiting_records"] > 0
    bus.start()
    assert w.until("is back after", timeout=15, nth=2), w.lines
    assert metrics(page)["status_monitor_bus_up"] == 1
    feed(both, 35, 45)
    assert w.until("its page is still served", timeout=10), w.lines
    end = time.monotonic() + 10
    while metrics(page)["status_monitor_bus_waiting_records"] > 0 and time.monotonic() < end:
        time.sleep(0.1)
    after = metrics(page)
    w.proc.send_signal(signal.SIGINT)
    for x in (w, twin):
        x.finish(timeout=20)
        assert x.proc.returncode == 0, x.lines

    def frame_times(x):
        return {r["frame"]: at for r, at in ((json.loads(t), at) for s, at, t in x.lines
                                            if s == "out") if "frame" in r and "event" not in r}
    # Each frame's line came as soon as the watch without a bus gave it.
    frame_times, twin_times = frame_times(w), frame_times(twin)
    assert len(frame_times) == len(twin_times) == 45
    late = [frame_times[n] - twin_times[n] for n in frame_times]
    assert max(late) < 0.25, late
    watches = check_once_in_order(bed_records(bus.port, "b1"))
    (records,) = watches.values()
    assert [without_keys(r) for r in records[1:-1]] == [json.loads(t) for t in w.out()]
    assert after["status_monitor_bus_waiting_records"] == 0
    assert after["status_monitor_bus_lost_records_total"] == 0
    assert after["status_monitor_bus_published_records_total"] >= len(records)


def stored_records(path, watch):
    with contextlib.closing(sqlite3.connect(path)) as db:
        return [(n, json.loads(j)) for n, j in db.execute(
            "SELECT r.number, r.json FROM records r JOIN watches w ON w.id = r.watch "
            "WHERE w.watch = ? ORDER BY r.number", (watch,))]


def test_a_station_killed_while_the_bus_was_away_publishes_from_its_store_when_restarted(
        stations, ptys, servers, tmp_path):
    bus = servers().start()
    store = str(tmp_path / "kept.db")
    pty = ptys()
    first = station(stations, bus.url, "b1", pty, "--store", store)
    feed([(pty, first)], 0, 5)
    assert first.until("the watch is published on the bus", timeout=5)
    bus.kill()
    feed([(pty, first)], 5, 15)
    assert first.until("is away", timeout=5)
    # Killed: nothing of its last records reached the bus, nor its summary.
    first.proc.kill()
    first.finish()
    bus.start()
    pty2 = ptys()
    second = station(stations, bus.url, "b1", pty2, "--store", store, "--count", "3")
    feed([(pty2, second)], 15, 18)
    second.finish(timeout=20)
    assert second.proc.returncode == 0, second.lines
    watches = check_once_in_order(bed_records(bus.port, "b1"))
    assert len(watches) == 2
    (killed, killed_records), (_, again) = watches.items()
    # The killed watch whole, as its store has it, before the new one.
    assert [(r["number"], without_keys(r)) for r in killed_records[1:]] == \
        stored_records(store, killed)
    assert sum("event" not in r for r in killed_records) == 15
    assert [r.get("event") for r in again[:2]] == ["watch_began", "restart"]
    assert sum("event" not in r for r in again) == 3


def records_once_led(port):
    """The bed's records, or none while the stream has no leader to answer
    (its request times out)."""
    try:
        return bed_records(port, "b1")
    except (TimeoutError, socket.timeout):
        return []


CLUSTER = """server_name: NAME
listen: 127.0.0.1:PORT
http: 127.0.0.1:MONITOR
jetstream { store_dir: "FOLDER" }
cluster { name: ward, listen: 127.0.0.1:LISTEN_ROUTES, routes: [PEERS] }
"""


def test_a_cluster_of_three_loses_nothing_when_the_stations_server_is_killed(
        stations, ptys, servers):
    routes = [free_port() for _ in range(3)]
    cluster = [servers(CLUSTER, NAME=f"n{i}", LISTEN_ROUTES=routes[i],
                       PEERS=", ".join(f"nats-route://127.0.0.1:{r}" for r in routes if
                                        r != routes[i]))
               for i in range(3)]
    for s in cluster:
        s.start()
    urls = ",".join(s.url for s in cluster)
    pty = ptys()
    w = station(stations, urls, "b1", pty, "--bus-replicas", "3", "--count", "30")
    # The cluster elects its leaders first: the station waits for it.
    assert w.until("the watch is published on the bus", timeout=30), [t for s, _, t in w.lines if s == "err"]
    feed([(pty, w)], 0, 10)
    name = "status_monitor ward.w1.bed.b1.record"
    (connected,) = [s for s in cluster if name in s.connections()]
    connected.kill()
    feed([(pty, w)], 10, 20)
    # Its records wait while another server takes it and the stream's
    # copies elect a new leader.
    moved = w.until("went away: the watch is published on", timeout=30)
    assert moved, "\n".join(t for s, _, t in w.lines if "bus" in t)
    assert f"server {connected.url} went away" in moved[2]
    # The stream's copies elect a new leader (seconds): its records wait for
    # it, and the watch goes on only once the stream has them.
    alive = next(s for s in cluster if s is not connected)
    end = time.monotonic() + 60
    while not any(r.get("frame") == 20 and "event" not in r
                  for _, r in records_once_led(alive.port)):
        assert time.monotonic() < end, "\n".join(t for s, _, t in w.lines if "bus" in t)
        time.sleep(0.5)
        w.pump(0.01)
    feed([(pty, w)], 20, 30)
    w.finish(timeout=30)
    assert w.proc.returncode == 0, w.lines
    end = time.monotonic() + 10
    while True:
        records = records_once_led(alive.port)
        if records and records[-1][1].get("event") == "summary" or time.monotonic() > end:
            break
        time.sleep(0.2)
    watches = check_once_in_order(records)
    (records,) = watches.values()
    got, want = [without_keys(r) for r in records[1:-1]], [json.loads(t) for t in w.out()]
    assert got == want, "\n".join(t for s, _, t in w.lines if s == "err" and "bus" in t)
    assert sum("event" not in r for r in records) == 30
    info = Wire(alive.port).stream_info("WARD_w1")
    assert info["config"]["num_replicas"] == 3


def shipped(servers):
    """The shipped configuration, on a port and in a folder of the test's."""
    text = SHIPPED_CONFIG.read_text()
    text = re.sub(r"(?m)^port: 4222$", "port: PORT", text)
    text = text.replace("/var/lib/nats/jetstream", "FOLDER")
    return servers(text)


def test_the_shipped_configuration_is_accepted_and_lets_a_bed_speak_for_itself_only(
        stations, ptys, servers, tmp_path):
    bus = shipped(servers)
    checked = subprocess.run([NATS_SERVER, "-c", str(bus.config), "-t"], capture_output=True,
                             text=True, timeout=30)
    assert checked.returncode == 0, checked.stderr
    bus.start()
    # As systemd gives the service its credential (LoadCredential=bus:FILE).
    given = tmp_path / "credentials"
    given.mkdir()
    (given / "bus").write_text("bed-b1:change-me-b1\n")
    (given / "bus").chmod(0o400)
    pty = ptys()
    w = station(stations, bus.url, "b1", pty, "--count", "3",
                env=dict(os.environ, CREDENTIALS_DIRECTORY=str(given)))
    feed([(pty, w)], 0, 3)
    w.finish(timeout=20)
    assert w.proc.returncode == 0, w.lines
    views = {"user": "views", "password": "change-me-views"}
    (records,) = check_once_in_order(bed_records(bus.port, "b1", **views)).values()
    assert sum("event" not in r for r in records) == 3
    # The bed's state, for a view that opens late.
    reader = Wire(bus.port, **views)
    state = json.loads(reader.stream_message("KV_ward_w1", last_by_subj="$KV.ward_w1.b1").data)
    assert state["bed"] == "b1" and state["ended"] and state["last_frame"]["frame"] == 3
    # legend, user, password, subject
    refused = [
        ("a station publishing another bed's record", "bed-b1", "change-me-b1", SUBJECT % "b2"),
        ("a station putting another bed's state", "bed-b1", "change-me-b1", "$KV.ward_w1.b2"),
        ("a station deleting the ward's stream", "bed-b1", "change-me-b1",
         "$JS.API.STREAM.DELETE.WARD_w1"),
        ("a view publishing a record", "views", "change-me-views", SUBJECT % "b1"),
        ("a view putting a state", "views", "change-me-views", "$KV.ward_w1.b1"),
        ("a view purging the stream", "views", "change-me-views", "$JS.API.STREAM.PURGE.WARD_w1"),
    ]
    for legend, user, password, subject in refused:
        client = Wire(bus.port, user=user, password=password)
        with pytest.raises(Refused, match="Permissions Violation"):
            client.publish(subject, b"{}")
        client.close()
    with pytest.raises(Refused, match="Authorization Violation"):
        Wire(bus.port, user="bed-b1", password="wrong")


def certificates(folder):
    """A CA of the test's own and a server certificate it signed for
    127.0.0.1: (the CA's certificate, the server's, its key)."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)
    ca_key, ca, key, request, cert = (str(folder / n) for n in (
        "ca.key", "ca.pem", "server.key", "server.csr", "server.pem"))
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
            "-days", "2", "-subj", "/CN=the ward's test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request,
            "-subj", "/CN=127.0.0.1")
    (folder / "ext").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", str(folder / "ext"))
    return ca, cert, key


# legend, the bus's scheme, whether the station is given the CA, what it says
TLS = [
    ("over TLS, the server's certificate checked against the CA given", "tls", True,
     "the watch is published on the bus"),
    ("a certificate no CA it knows signed", "tls", False, "is away"),
    ("a plain address to a server that asks for TLS: TLS all the same, unchecked", "nats",
     False, "is away"),
]


def test_a_bus_over_tls_is_taken_only_with_a_certificate_the_station_trusts(
        stations, ptys, servers, tmp_path):
    ca, cert, key = certificates(tmp_path)
    bus = servers(f"listen: 127.0.0.1:PORT\njetstream {{ store_dir: \"FOLDER\" }}\n"
                  f"tls {{ cert_file: \"{cert}\", key_file: \"{key}\" }}\n").start()
    for legend, scheme, given_ca, said in TLS:
        pty = ptys()
        w = station(stations, f"{scheme}://127.0.0.1:{bus.port}", "b1", pty, "--count", "2",
                    *(["--bus-ca", ca] if given_ca else []))
        feed([(pty, w)], 0, 2)
        w.finish(timeout=20)
        assert any(said in t for s, _, t in w.lines if s == "err"), (legend, [t for s, _, t in w.lines if s == "err"])
    # Only the watch whose certificate was checked is on the stream.
    watches = check_once_in_order(bed_records_tls(bus.port, ca))
    assert len(watches) == 1


def bed_records_tls(port, ca):
    import ssl
    context = ssl.create_default_context(cafile=ca)
    bus = Wire(port, tls=context)
    try:
        return [(m.headers.get("Nats-Msg-Id"), json.loads(m.data))
                for m in bus.stream_records("WARD_w1") if m.subject == SUBJECT % "b1"]
    finally:
        bus.close()


# legend, arguments before the input, text expected on stderr, text that must not be there
REFUSED = [
    ("a password in the address", ["--bus", "nats://bed:secret@127.0.0.1:4222", "--ward", "w1",
                                   "--bed", "b1"], "--bus takes no user or password", "secret"),
    ("plain NATS to another machine", ["--bus", "nats://192.0.2.1:4222", "--ward", "w1",
                                       "--bed", "b1"], "reached over TLS only", None),
    ("no bed", ["--bus", "nats://127.0.0.1:4222", "--ward", "w1"], "--bus needs --ward", None),
    ("a bed without a bus", ["--ward", "w1", "--bed", "b1"], "go with --bus URL", None),
    ("a bed that is no subject's part", ["--bus", "nats://127.0.0.1:4222", "--ward", "w1",
                                         "--bed", "b.1"], "--bed needs 1 to 32", None),
    ("credentials every user can read", ["--bus", "nats://127.0.0.1:4222", "--ward", "w1",
                                         "--bed", "b1", "--bus-credentials", "OPEN"],
     "can be read by every user", "hunter2"),
]


@pytest.mark.parametrize("legend,args,said,unsaid", REFUSED, ids=[c[0] for c in REFUSED])
def test_a_bus_asked_for_wrongly_is_refused_with_the_reason(monitor, tmp_path, legend, args,
                                                            said, unsaid):
    open_file = tmp_path / "open.credentials"
    open_file.write_text("bed-b1:hunter2\n")
    open_file.chmod(0o644)
    args = [str(open_file) if a == "OPEN" else a for a in args]
    done = subprocess.run(monitor + args + ["-"], input=b"", capture_output=True, timeout=30)
    assert done.returncode == 2, done.stderr
    assert said in done.stderr.decode()
    if unsaid is not None:
        assert unsaid not in done.stderr.decode()
