"""Paging as a ward's administrator meets it, end to end: five real monitors
against one real Prometheus with the shipped rules, and a real Alertmanager
with the shipped example configuration, whose two receivers are a webhook of
the test's own.  Each fault is one page, at the time docs/fleet.md gives it:
an adapter pulled out (the line away, its unit's silence inhibited, resolved
once when it is back), a station killed, a unit gone silent, a reading's
high alarm (paged, with the unit, the reading and its value) and a medium one
(to the desk).

    STATUS_MONITOR=status_monitor SA110_SOURCE=. bench/private_dev.sh \\
        python3 -m pytest monitor_paging_test.py
"""
import calendar
import contextlib
import http.server
import json
import os
import re
import subprocess
import threading
import time

import pytest
import yaml

from conftest import Watched, plug_in, served_url, unplug
from monitor_metrics_test import SOURCE, Prometheus, free_port, ready

EXAMPLE = os.path.join(SOURCE, "packaging", "alertmanager.yml")
FLEET = os.path.join(SOURCE, "docs", "fleet.md")
PERIOD_S = 1.0
# Prometheus's intervals here (the docs' table counts one of each at most).
SCRAPE_S = EVALUATION_S = 1.0
# What the machine may add to a page's time: Alertmanager's dispatch and the
# webhook's delivery, under load.
SLACK_S = 5.0


def documented_times():
    """docs/fleet.md's table of when each page comes: {alert: the earliest,
    in seconds after the fault, at this test's period}."""
    with open(FLEET) as f:
        section = f.read().split("## When each page comes\n", 1)[1].split("\n## ", 1)[0]
    rows = re.findall(r"^\| `(StatusMonitor\w+)` \| ([^|]*) \| ([^|]*) \| ([^|]*) \| ([^|]*) \|",
                      section, re.M)
    assert len(rows) == 4, section

    def seconds(text):
        m = re.fullmatch(r"([\d.]+) (s|periods?)", text.strip())
        assert m, text
        return float(m.group(1)) * (PERIOD_S if m.group(2).startswith("period") else 1)

    return {alert: seconds(condition) + seconds(hold) + seconds(wait)
            for alert, _, condition, hold, wait in rows}


class Webhook:
    """The ward's pager and desk, as Alertmanager's webhook receivers: every
    notification, with the time it came, by the path it was sent to."""

    def __init__(self):
        self.got, self.lock = [], threading.Lock()
        hook = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                with hook.lock:
                    hook.got.append((time.time(), self.path, json.loads(body)))
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever)
        self.thread.start()

    def notifications(self):
        with self.lock:
            return list(self.got)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


class Alertmanager:
    """Alertmanager on the loopback address, with the shipped example's
    routes, grouping and inhibitions, its receivers the test's webhook;
    ended by the test."""

    def __init__(self, spawn, folder, webhook):
        with open(EXAMPLE) as f:
            text = f.read()
        hook = f"http://127.0.0.1:{webhook.port}"
        text = text.replace("http://pager.example/hook", hook + "/pager")
        text = text.replace("http://desk.example/hook", hook + "/desk")
        config = yaml.safe_load(text)
        # A resolution goes out at the next group interval: shortened, so that
        # the test sees it, the rest as shipped.
        config["route"]["group_interval"] = "10s"
        (folder / "alertmanager.yml").write_text(yaml.safe_dump(config))
        self.port = free_port()
        self.proc = spawn(["prometheus-alertmanager",
                           f"--config.file={folder / 'alertmanager.yml'}",
                           f"--storage.path={folder / 'alertmanager'}",
                           f"--web.listen-address=127.0.0.1:{self.port}",
                           "--cluster.listen-address="],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not ready(self.proc, f"http://127.0.0.1:{self.port}/-/ready"):
            pytest.fail("Alertmanager did not start")


class Station:
    """One monitor serving its watch, named for what the test does to it."""

    def __init__(self, spawn, monitor, name, device, *args, stdin=None):
        self.name = name
        self.proc = spawn(monitor + ["--json", "--period", str(PERIOD_S), "--name", name,
                                     "--listen", "0", *args, device],
                          stdin=stdin, env=dict(os.environ, TZ="UTC"))
        self.watched = Watched(self.proc)
        self.target = served_url(self.watched).split("//")[1].rstrip("/")


def stamp(json_line):
    """A --json object's own time (UTC, to the millisecond), as seconds since
    the epoch: when the monitor decoded the frame or said the event."""
    text = json.loads(json_line)["time"]
    whole, ms = text.rstrip("Z").split(".")
    return calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S")) + int(ms) / 1000


def alert_names(notification):
    return sorted(a["labels"]["alertname"] for a in notification["alerts"])


def test_each_fault_is_one_page_at_its_time(spawn, monitor, ptys, tmp_path):
    earliest = documented_times()
    webhook = Webhook()
    try:
        alertmanager = Alertmanager(spawn, tmp_path, webhook)
        link = str(tmp_path / "usb-adapter")
        first = ptys()
        os.symlink(first.path, link)
        pipes = {name: os.pipe() for name in ("killed", "high", "medium", "silent")}
        stations = {
            "unplugged": Station(spawn, monitor, "unplugged", link, "--reconnect"),
            "killed": Station(spawn, monitor, "killed", "-", stdin=pipes["killed"][0]),
            "high": Station(spawn, monitor, "high", "-",
                            "--limit", "heart_rate=60:100,priority=high,delay=0",
                            stdin=pipes["high"][0]),
            "medium": Station(spawn, monitor, "medium", "-",
                              "--limit", "respiration_rate=8:30,priority=medium,delay=0",
                              stdin=pipes["medium"][0]),
            "silent": Station(spawn, monitor, "silent", "-", stdin=pipes["silent"][0]),
        }
        for r, _ in pipes.values():
            os.close(r)
        assert first.taken()
        # The units: a frame every half period to each station still fed.
        line = {"master": first.master}
        fed = {"unplugged", "killed", "high", "medium", "silent"}
        # Every reading inside its limits until the faults.
        frames = {}
        stop = threading.Event()

        def units():
            while not stop.wait(PERIOD_S / 2):
                for name in list(fed):
                    data = frames.get(name, bytes(1024) + bytes([72, 70, 12, 16]))
                    with contextlib.suppress(OSError):
                        if name == "unplugged":
                            if line["master"] is not None:
                                os.write(line["master"], data)
                        else:
                            os.write(pipes[name][1], data)

        feeding = threading.Thread(target=units)
        feeding.start()
        try:
            prometheus = Prometheus(spawn, [s.target for s in stations.values()], tmp_path,
                                    alertmanager=f"127.0.0.1:{alertmanager.port}")
            end = time.monotonic() + 30
            while time.monotonic() < end:
                with contextlib.suppress(OSError):
                    up = prometheus.get("/api/v1/query", query="up")["result"]
                    if len(up) == len(stations) and all(u["value"][1] == "1" for u in up):
                        break
                time.sleep(0.2)
            else:
                pytest.fail("not every station scraped")
            # The faults, at once, once Prometheus sees every station: two
            # readings past their limits, the adapter pulled out, the
            # station killed, the unit silent.
            frames["high"] = bytes(1024) + bytes([130, 70, 12, 16])
            frames["medium"] = bytes(1024) + bytes([72, 70, 12, 40])
            began = {}
            for name in ("high", "medium"):
                said = stations[name].watched.until('"event": "alarm"', timeout=5)
                assert said is not None
                began[name] = stamp(said[2])
            fed.discard("silent")
            stations["silent"].watched.pump(PERIOD_S)
            silent_last = max(stamp(text) for src, _, text in stations["silent"].watched.lines
                              if src == "out" and text.startswith('{"frame": '))
            fed.discard("unplugged")
            unplug(link, first)
            line["master"] = None
            unplugged = time.time()
            fed.discard("killed")
            stations["killed"].proc.kill()
            killed = time.time()
            # Every page, then the adapter back and its page resolved.
            wanted = {("/pager", "unplugged"), ("/pager", "killed"), ("/pager", "high"),
                      ("/desk", "medium"), ("/pager", "silent")}
            end = time.monotonic() + max(earliest.values()) + 3 * SLACK_S + 10
            while time.monotonic() < end:
                seen = {(path, n["groupLabels"].get("unit") or
                         next(s for s, st in stations.items()
                              if st.target == n["groupLabels"].get("instance")))
                        for _, path, n in webhook.notifications() if n["status"] == "firing"}
                if wanted <= seen:
                    break
                time.sleep(0.5)
            else:
                pytest.fail(f"pages missing: {wanted - seen}; got {webhook.notifications()}")
            second = plug_in(link, ptys)
            line["master"] = second.master
            fed.add("unplugged")
            end = time.monotonic() + 30
            while time.monotonic() < end and not any(
                    n["status"] == "resolved" and n["groupLabels"].get("unit") == "unplugged"
                    for _, _, n in webhook.notifications()):
                time.sleep(0.5)
            webhook_seen = webhook.notifications()
        finally:
            stop.set()
            feeding.join()
            for _, w in pipes.values():
                os.close(w)
    finally:
        webhook.close()

    def of(unit=None, instance=None):
        return [(t, path, n) for t, path, n in webhook_seen
                if (unit and n["groupLabels"].get("unit") == unit)
                or (instance and n["groupLabels"].get("instance") == instance)]

    # The adapter pulled out: one page, the line away alone (its unit's
    # silence not a page of its own), and one resolution.
    unplug_pages = of(unit="unplugged")
    assert [(n["status"], alert_names(n)) for _, _, n in unplug_pages] == [
        ("firing", ["StatusMonitorLineAway"]), ("resolved", ["StatusMonitorLineAway"])], \
        unplug_pages
    # The station killed: one page, the station down.
    killed_pages = of(instance=stations["killed"].target)
    assert [(path, n["status"], alert_names(n)) for _, path, n in killed_pages] == [
        ("/pager", "firing", ["StatusMonitorStationDown"])], killed_pages
    # The silent unit: one page.
    silent_pages = of(unit="silent")
    assert [(path, alert_names(n)) for _, path, n in silent_pages] == [
        ("/pager", ["StatusMonitorUnitSilent"])], silent_pages
    # The readings' alarms: paged and sent to the desk by their priority,
    # with the unit, the reading and its value.
    (_, path, high), = of(unit="high")
    assert path == "/pager" and alert_names(high) == ["StatusMonitorReadingAlarm"]
    alert = high["alerts"][0]
    assert alert["labels"]["alarm"] == "heart_rate" and alert["labels"]["severity"] == "page"
    assert "high" in alert["annotations"]["summary"] and \
        alert["annotations"]["description"].endswith(": 130."), alert["annotations"]
    (_, path, medium), = of(unit="medium")
    assert path == "/desk" and medium["alerts"][0]["labels"]["severity"] == "ticket"
    assert medium["alerts"][0]["annotations"]["description"].endswith(": 40.")
    # Each at the docs' time: from below tightly, from above by a scrape, an
    # evaluation and the machine's slack.
    late = SCRAPE_S + EVALUATION_S + SLACK_S
    times = {
        "StatusMonitorLineAway": unplug_pages[0][0] - unplugged,
        "StatusMonitorStationDown": killed_pages[0][0] - killed,
        "StatusMonitorUnitSilent": silent_pages[0][0] - silent_last,
        "StatusMonitorReadingAlarm": of(unit="high")[0][0] - began["high"],
    }
    for alert, took in times.items():
        assert earliest[alert] <= took <= earliest[alert] + late, (alert, took, earliest[alert])
