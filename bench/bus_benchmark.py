#!/usr/bin/env python3
"""What the ward's bus costs a station, and how soon a frame is on it:

    python3 bench/bus_benchmark.py --monitor build-release/status_monitor

- a frame's time from its last byte to a subscriber of its bed's subject (a
  plain NATS subscription on loopback, beside the stream that keeps it), and
  to standard output, with and without the bus, frames paced as a unit's;
- the station's CPU time per record, with and without the bus, paced and at a
  capture's full speed (a file of frames whose pictures are not zero), and a
  capture's wall time;
- the bytes each record takes on the stream, and what a 20 s unit's station
  costs the bus in a day (messages, bytes, CPU).

Starts its own nats-server (JetStream, loopback, a folder of its own).
Writes its table between the bus markers in bench/RESULTS.md.  It measures;
it passes or fails nothing.
"""
import contextlib
import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from nats_wire import Listener, Wire, wait_listening  # noqa: E402
from results import monitor_benchmark_arguments, write_table  # noqa: E402

PACED = 200      # frames, paced
RATE = 20        # frames a second when paced
CAPTURE = 50000  # frames in the capture
SUBJECT = "ward.w1.bed.b1.record"


def frame(n):
    return bytes((n + i) % 256 for i in range(1024)) + bytes([60 + n % 40, 36, 11, 14])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def nats_server():
    folder = tempfile.mkdtemp(prefix="bus-bench-")
    port = free_port()
    proc = subprocess.Popen([shutil.which("nats-server") or "/usr/sbin/nats-server", "-a",
                             "127.0.0.1", "-p", str(port), "-js", "-sd", folder],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(port, 5)
        yield port
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(folder, ignore_errors=True)


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def paced(monitor, port):
    """A watch on a pipe, frames paced: each frame's last byte to standard
    output and (with a bus) to the subscriber, and the CPU per record."""
    bus = ["--bus", f"nats://127.0.0.1:{port}", "--ward", "w1", "--bed", "b1"] if port else []
    sub = Listener(port, SUBJECT, clock=time.monotonic) if port else None
    r, w = os.pipe()
    cpu = children_cpu()
    proc = subprocess.Popen([monitor, "--json", "--period", "3600", *bus], stdin=r,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    os.close(r)
    time.sleep(0.5)
    to_stdout, written = [], []
    for n in range(PACED):
        os.write(w, frame(n))
        written.append(time.monotonic())
        proc.stdout.readline()
        to_stdout.append(time.monotonic() - written[-1])
        time.sleep(1 / RATE)
    os.close(w)
    proc.communicate()
    cpu = children_cpu() - cpu
    to_bus = []
    if sub is not None:
        time.sleep(0.5)
        records = [(at, json.loads(data)) for at, _, data in sub.came]
        frames = [(at, rec) for at, rec in records if "frame" in rec and "event" not in rec]
        to_bus = [at - written[rec["frame"] - 1] for at, rec in frames]
        sub.wire.close()
    return to_stdout, to_bus, cpu / PACED


def captured(monitor, port, path, store):
    """A capture read with a store (what the queue cannot hold goes out from
    it): its wall time, the CPU per record, and (with a bus) the time until
    the stream has every record."""
    bus = ["--bus", f"nats://127.0.0.1:{port}", "--ward", "w1", "--bed", "b1"] if port else []
    cpu = children_cpu()
    start = time.monotonic()
    subprocess.run([monitor, "--json", "--store", store, *bus, path], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    wall = time.monotonic() - start
    each = (children_cpu() - cpu) / CAPTURE
    whole = None
    if port:
        end = time.monotonic() + 120
        while time.monotonic() < end:
            if Wire(port).stream_info("WARD_w1")["state"]["messages"] >= CAPTURE + 2:
                whole = time.monotonic() - start
                break
            time.sleep(0.05)
    return wall, each, whole


def ms(values):
    values = sorted(values)
    return f"median {statistics.median(values) * 1000:.2f} ms, " \
           f"99th {values[int(len(values) * 0.99) - 1] * 1000:.2f} ms"


def main():
    monitor, out = monitor_benchmark_arguments(__doc__.splitlines()[0], "bus")
    rows = []
    plain_stdout, _, plain_cpu = paced(monitor, None)
    with nats_server() as port:
        bus_stdout, bus_latency, bus_cpu = paced(monitor, port)
        info = Wire(port).stream_info("WARD_w1")["state"]
        per_record = info["bytes"] / info["messages"]
    rows += [
        (f"a frame's last byte to standard output, no bus ({RATE} frames a second)",
         ms(plain_stdout)),
        ("  with the bus", ms(bus_stdout)),
        ("a frame's last byte to a subscriber of its bed (loopback)", ms(bus_latency)),
        ("the station's CPU per record, paced, no bus", f"{plain_cpu * 1e6:.0f} µs"),
        ("  with the bus", f"{bus_cpu * 1e6:.0f} µs"),
        ("a record on the stream (its JSON, subject and headers)", f"{per_record:.0f} bytes"),
    ]
    print(*rows, sep="\n", flush=True)
    with tempfile.TemporaryDirectory() as folder:
        capture = os.path.join(folder, "capture.bin")
        with open(capture, "wb") as f:
            for n in range(CAPTURE):
                f.write(frame(n))
        plain_wall, plain_each, _ = captured(monitor, None, capture, f"{folder}/a.db")
        with nats_server() as port:
            bus_wall, bus_each, _ = captured(monitor, port, capture, f"{folder}/b.db")
            # The rest from the store, at the next start with it.
            subprocess.run([monitor, "--store", f"{folder}/b.db", "--bus",
                            f"nats://127.0.0.1:{port}", "--ward", "w1", "--bed", "b1", "/dev/null"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
            kept = Wire(port).stream_info("WARD_w1")["state"]["messages"]
    rows += [
        (f"a capture of {CAPTURE} frames with a store, no bus: wall, CPU per record",
         f"{plain_wall:.2f} s, {plain_each * 1e6:.1f} µs"),
        ("  with the bus (the queue's 4096, then the store's, two seconds at the end)",
         f"{bus_wall:.2f} s, {bus_each * 1e6:.1f} µs"),
        ("  records on the stream after the next start with that store",
         f"{kept} of {CAPTURE + 2} (and the next watch's)"),
    ]
    day = 86400 // 20
    rows.append(("a 20 s unit's station in a day: messages, bytes on the stream, CPU for the bus",
                 f"{day} (+ its events), {day * per_record / 1e6:.1f} MB, "
                 f"{day * max(bus_cpu - plain_cpu, 0):.2f} s"))
    print(*rows[-4:], sep="\n", flush=True)
    write_table(out, "bus benchmark", "The ward's bus",
                "python3 bench/bus_benchmark.py --monitor build-release/status_monitor",
                f"{PACED} frames at {RATE} a second on a pipe, then a capture of {CAPTURE} frames "
                "with a store; "
                "nats-server 2.9 with JetStream on loopback, file storage", rows)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
