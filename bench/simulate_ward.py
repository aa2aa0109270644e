"""A ward to look at: N simulated units, each the real sa110_control inside
private namespaces with its own station (status_monitor --bus) at the far
end of its line, one nats-server for the ward's bus, and one ward view
(ward_view) serving the ward's page, until Ctrl-C.

Each unit runs its 40 cycles on the compressed clock and is started again
when it is done (a new watch on the same bed); a few beds are given limits
that the unit's readings cross, so that the page shows an alarm of each
priority.  Called by simulate.py (./simulate --ward N).
"""
import contextlib
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import unit as facts
from wholerun import whole_run

WARD = "sim"
# The beds given limits their unit's readings (72, 70, 12, 16) cross: the
# second a high alarm, the third a medium one, the fourth a low one.
LIMITS = {2: "heart_rate=40:60,priority=high", 3: "respiration_rate=8:14,priority=medium",
          4: "battery=20:,priority=low"}
UNITS = ("heart_rate=/min", "temperature=°F", "battery=V", "respiration_rate=/min")
PR_SET_PDEATHSIG = 1


def ended_with_us():
    """For a child in a session of its own (the terminal's Ctrl-C is this
    script's to pass on, in order): it is ended when this script ends,
    however it ends."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def bed_name(i):
    return f"bed-{i}"


def station(monitor, url, i, speed, answer):
    argv = [os.path.abspath(monitor), "--fd", "{fd}", "--name", f"simulated unit {i}",
            "--period", f"{facts.PERIOD_S / speed:.3f}", "--count", str(facts.CYCLES),
            "--bus", url, "--ward", WARD, "--bed", bed_name(i)]
    for unit in UNITS:
        argv += ["--unit", unit]
    if i in LIMITS:
        argv += ["--limit", LIMITS[i]]
    if answer:
        argv += ["--send", answer]
    return argv


def keep_running(binary, peer, speed, stop, runs):
    """One bed: its unit run again and again until `stop`."""
    while not stop.is_set():
        o = whole_run(binary, {"speed": speed, "peer": peer, "answers": 40})
        if stop.is_set():
            return  # ended by the interrupt, which is no failure
        runs.append(o is not None)
        if o is None:
            stop.wait(5)


@contextlib.contextmanager
def bus():
    folder = tempfile.mkdtemp(prefix="simulate-ward-")
    port = free_port()
    proc = subprocess.Popen([shutil.which("nats-server") or "/usr/sbin/nats-server", "-a",
                             "127.0.0.1", "-p", str(port), "-js", "-sd", folder],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True, preexec_fn=ended_with_us)
    try:
        for _ in range(500):
            with contextlib.suppress(OSError):
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            time.sleep(0.02)
        yield f"nats://127.0.0.1:{port}"
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(folder, ignore_errors=True)


def run(opts):
    n, speed = opts["--ward"], opts["--speed"]
    beds = [bed_name(i) for i in range(1, n + 1)]
    print(f"a ward of {n} simulated units ({facts.CYCLES} cycles of {facts.PERIOD_S} s at "
          f"{speed:g} times speed, each started again when done), each with its station, "
          "one bus, one view", flush=True)
    stop = threading.Event()
    asked = []
    # Ctrl-C (or SIGTERM) asks the ward to end; the runs then end theirs.

    def ask(signum, _frame):
        asked.append(signum)
        stop.set()

    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, ask)
    runs = []
    with bus() as url:
        view = subprocess.Popen([os.path.abspath(opts["--view"]), "--bus", url, "--ward", WARD,
                                 "--beds", ",".join(beds), "--listen", opts["--listen"] or "0"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                start_new_session=True, preexec_fn=ended_with_us)
        threads = [threading.Thread(target=keep_running, daemon=True, args=(
            opts["--binary"], station(opts["--monitor"], url, i, speed, opts["--send"]), speed,
            stop, runs)) for i in range(1, n + 1)]
        try:
            served = None
            for line in view.stderr:
                print(line.rstrip(), flush=True)
                if "served at" in line:
                    served = line.rsplit(" ", 1)[-1].strip()
                    break
            if served is None:
                print("simulate: the ward view did not start", flush=True)
                return 1
            # What the view says (a bed heard, silent, the bus) goes on.
            threading.Thread(target=lambda: [print(x.rstrip(), flush=True) for x in view.stderr],
                             daemon=True).start()
            for t in threads:
                t.start()
            print(f"simulate: the ward's page is at {served} (?kiosk for a wall, ?dark); "
                  "Ctrl-C ends it", flush=True)
            while not stop.wait(0.5):
                pass
            print("\nsimulate: interrupted; the units, the stations, the view and the bus end",
                  flush=True)
            # The runs under way end theirs as an interrupt asks.  A
            # terminal's Ctrl-C has reached them already (a second would cut
            # their ending short); a SIGTERM, or an interrupt sent to this
            # process alone, is passed on.
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            if asked[0] == signal.SIGINT:
                deadline = time.monotonic() + 10
                for t in threads:
                    t.join(timeout=max(0.0, deadline - time.monotonic()))
            if any(t.is_alive() for t in threads):
                os.killpg(0, signal.SIGINT)
            for t in threads:
                t.join(timeout=60)
        finally:
            stop.set()
            view.send_signal(signal.SIGTERM)
            with contextlib.suppress(subprocess.TimeoutExpired):
                view.wait(timeout=10)
            if view.poll() is None:
                view.kill()
    return 0 if all(runs) else 1
