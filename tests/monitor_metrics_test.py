"""The watch as a fleet's alerting sees it (status_monitor --listen, /metrics):
metrics that Prometheus's own checker passes and that agree with the
summary; the shipped alert rules held to their times by promtool on the
series of a recorded watch (tests/fixtures/watch.metrics, made by
bench/record_watch.py); and a real Prometheus scraping a real monitor, whose
silence alert goes pending, fires and resolves, and whose station alert fires
when the monitor is killed.

    STATUS_MONITOR=status_monitor SA110_SOURCE=. python3 -m pytest monitor_metrics_test.py
"""
import calendar
import contextlib
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import urllib.parse
import urllib.request

import pytest
import yaml

from conftest import FRAME, SERVED, Watched, numbered_frame, relink, served_url, unplug

SOURCE = os.environ.get("SA110_SOURCE", os.path.join(os.path.dirname(__file__), ".."))
RULES = os.path.join(SOURCE, "packaging", "status_monitor.rules.yml")
RECORDED = os.path.join(SOURCE, "tests", "fixtures", "watch.metrics")
SCRAPE_S = 15
# How long each shipped alert's condition holds before it pages, as
# docs/fleet.md gives it: the silence a minute without a frame at the unit's
# 20 s (the monitor's period and a half, and 30 s more).
PAGE_AFTER_S = {"StatusMonitorUnitSilent": 30, "StatusMonitorLineAway": 30,
                "StatusMonitorStationDown": 30}
COUNTS = re.compile(r"^(\d+) frames?, (\d+) bytes? dropped, (\d+) silences?, (\d+) frames? missed, "
                    r"(\d+) hang-ups?$")
SAMPLE = re.compile(r"^([a-z_]+)(\{.*\})? (\S+)$")


def samples(text):
    """{(name, labels): value} of a scrape's sample lines."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            m = SAMPLE.match(line)
            assert m, line
            out[(m.group(1), m.group(2) or "")] = float(m.group(3))
    return out


def value(scrape, name):
    found = [v for (n, _), v in samples(scrape).items() if n == name]
    assert len(found) == 1, (name, found)
    return found[0]


# --- the metrics of a watch ------------------------------------------------------------

def test_the_metrics_of_a_watch_with_every_event_pass_promtool_and_agree_with_the_summary(
        monitor, spawn, ptys, tmp_path):
    link = str(tmp_path / "usb-adapter")
    first = ptys()
    os.symlink(first.path, link)
    # A period long enough that no second silence can fall between the last
    # frame, the scrape and the stop, however loaded the machine: the scrape
    # and the summary then count the same watch.
    proc = spawn(monitor + ["--reconnect", "--period", "4", "--gap", "1", "--name",
                            "ward 3 \"bed\" 1", "--listen", "0", link])
    watched = Watched(proc)
    url = served_url(watched)
    assert first.taken()
    # Frames; a piece of one, discarded; a silence and frames again; an
    # unplug and the adapter back.
    for n in (1, 2):
        os.write(first.master, numbered_frame(n))
        assert watched.until(f"  frame {n}  ") is not None
    os.write(first.master, FRAME[:100])
    assert watched.until("discarded 100 bytes") is not None
    assert watched.until("overdue:", timeout=15) is not None
    os.write(first.master, numbered_frame(3))
    assert watched.until("frames again:") is not None
    unplug(link, first)
    assert watched.until("hung up") is not None
    second = ptys()
    relink(link, second)
    assert watched.until("back:") is not None
    os.write(second.master, numbered_frame(4))
    assert watched.until("  frame 4  ") is not None
    text = urllib.request.urlopen(url + "metrics", timeout=5).read().decode()
    checked = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                             text=True)
    assert checked.returncode == 0 and checked.stdout + checked.stderr == "", checked.stderr
    proc.send_signal(signal.SIGTERM)
    watched.finish()
    err = [t for s, _, t in watched.lines if s == "err"]
    counts = COUNTS.match(err[err.index(next(t for t in err if t.startswith("--- "))) + 1])
    frames, dropped, silences, missed, hang_ups = (float(x) for x in counts.groups())
    assert (value(text, "status_monitor_frames_total"),
            value(text, "status_monitor_dropped_bytes_total"),
            value(text, "status_monitor_silences_total"),
            value(text, "status_monitor_missed_frames_total"),
            value(text, "status_monitor_hangups_total"),
            value(text, "status_monitor_reconnects_total")) == (
                frames, dropped, silences, missed, hang_ups, 1)
    assert (frames, dropped, hang_ups) == (4, 100, 1)
    assert value(text, "status_monitor_frame_interval_seconds_count") == frames - 1
    assert value(text, "status_monitor_heart_rate") == 4
    assert value(text, "status_monitor_line_connected") == 1
    assert value(text, "status_monitor_overdue") == 0
    # Every series carries the unit's name, escaped as the format wants.
    assert all('unit="ward 3 \\"bed\\" 1"' in labels for (_, labels) in samples(text))


# --- the shipped rules on a recorded watch ------------------------------------------------

def recorded_scrapes():
    with open(RECORDED) as f:
        return [json.loads(line) for line in f]


def input_series(scrapes, instance):
    """promtool's input series from the scrapes, as Prometheus would have
    stored them: every series with the job's and the instance's labels, a
    staleness marker once the station is gone, and `up` for every scrape."""
    target = f'job="status_monitor",instance="{instance}"'
    series = {}
    for k, s in enumerate(scrapes):
        for (name, labels), v in samples("\n".join(s.get("samples", []))).items():
            key = name + "{" + (labels[1:-1] + "," if labels else "") + target + "}"
            series.setdefault(key, ["_"] * len(scrapes))[k] = repr(v)
    gone = next((k for k, s in enumerate(scrapes) if s["up"] == 0), None)
    for values in series.values():
        if gone is not None:
            values[gone] = "stale"
    series["up{" + target + "}"] = [str(s["up"]) for s in scrapes]
    # Another job of the same Prometheus, down the whole time: none of the
    # station's business.
    series['up{job="node",instance="ward3-pc:9100"}'] = ["0"] * len(scrapes)
    return [{"series": k, "values": " ".join(v)} for k, v in series.items()]


def documented_rules():
    """docs/fleet.md's table of the rules: {alert: (when, severity, why)}."""
    with open(os.path.join(SOURCE, "docs", "fleet.md")) as f:
        section = f.read().split("## The rules\n", 1)[1].split("\n## ", 1)[0]
    rows = re.findall(r"^\| `(StatusMonitor\w+)` \| ([^|]*) \| ([^|]*) \| ([^|]*) \|$", section,
                      re.M)
    assert rows, "docs/fleet.md no longer has its table of the rules"
    return {alert: (when, severity, why) for alert, when, severity, why in rows}


def documented_severity(alert, priority=None):
    """The severity docs/fleet.md gives an alert (a reading's alarm's by its
    priority): what a ward routes on."""
    said = documented_rules()[alert][1]
    if priority is None:
        m = re.fullmatch(r"`(\w+)`", said)
    else:
        m = re.search(rf"`(\w+)` for a {priority}", said)
    assert m, (alert, priority, said)
    return m.group(1)


def expected_alert(rule, labels):
    """The alert a rule gives for a series' labels, with the severity the
    docs give (not the rule's own, which a fault would change with it), its
    annotations rendered."""
    def render(text):
        return re.sub(r"\{\{ \$labels\.(\w+) \}\}", lambda m: labels[m.group(1)], text)
    return {"exp_labels": dict(labels, severity=documented_severity(labels["alertname"])),
            "exp_annotations": {k: render(v) for k, v in rule["annotations"].items()}}


def rule_named(name, rules_path=RULES):
    with open(rules_path) as f:
        groups = yaml.safe_load(f)["groups"]
    return next(r for g in groups for r in g["rules"] if r.get("alert") == name)


# legend: the alert, whether each scrape makes its expression true
ALERTS = {
    "the unit silent": ("StatusMonitorUnitSilent",
                        lambda s: s["up"] == 1 and value("\n".join(s["samples"]),
                                                         "status_monitor_overdue") == 1
                        and value("\n".join(s["samples"]), "status_monitor_line_connected") == 1),
    "the line away": ("StatusMonitorLineAway",
                      lambda s: s["up"] == 1 and value("\n".join(s["samples"]),
                                                       "status_monitor_line_connected") == 0),
    "the station down": ("StatusMonitorStationDown", lambda s: s["up"] == 0),
}


def promtool_on_the_recording(rules_path, alert, true_at, folder):
    """promtool's test of one alert of a rules file on the recorded watch:
    for each stretch of scrapes whose expression holds, no alert while it has
    held for less than the rule's `for`, the alert from then on, none once it
    no longer holds.  promtool's result."""
    scrapes = recorded_scrapes()
    rule = rule_named(alert, rules_path)
    hold = PAGE_AFTER_S[alert] // SCRAPE_S
    instance = "ward3-pc:18020"
    labels = {"job": "status_monitor", "instance": instance, "alertname": alert}
    if alert != "StatusMonitorStationDown":
        labels["unit"] = "ward-3-bed-1"
    firing = expected_alert(rule, labels)
    held, checks = 0, []
    for k, s in enumerate(scrapes):
        held = held + 1 if true_at(s) else 0
        checks.append({"eval_time": f"{k * SCRAPE_S}s", "alertname": alert,
                       "exp_alerts": [firing] if held > hold else []})
    assert any(c["exp_alerts"] for c in checks), "the recording never makes it fire"
    assert any(not c["exp_alerts"] and true_at(s) for c, s in zip(checks, scrapes)), \
        "the recording never holds it pending"
    test = {"rule_files": [rules_path], "evaluation_interval": f"{SCRAPE_S}s",
            "tests": [{"interval": f"{SCRAPE_S}s", "input_series": input_series(scrapes, instance),
                       "alert_rule_test": checks}]}
    path = folder / "rules_test.yml"
    path.write_text(yaml.safe_dump(test))
    return subprocess.run(["promtool", "test", "rules", str(path)], capture_output=True,
                          text=True)


@pytest.mark.parametrize("alert, true_at", ALERTS.values(), ids=ALERTS.keys())
def test_each_shipped_alert_fires_when_it_should_and_not_before(alert, true_at, tmp_path):
    r = promtool_on_the_recording(RULES, alert, true_at, tmp_path)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr


# legend: the alert, the fault put into its rule
FAULTY_RULES = {
    "the silence paged at once": ("the unit silent", "for", "0s"),
    "the silence paged a scrape late": ("the unit silent", "for", "45s"),
    "the line away judged on the wrong gauge": ("the line away", "expr",
                                                "status_monitor_overdue == 1"),
    "the station down never": ("the station down", "expr", 'up{job="status-monitor"} == 0'),
    "the station down on any job's up": ("the station down", "expr", "up == 0"),
    "the silence at another severity": ("the unit silent", "labels", {"severity": "warn"}),
    "the line away at another severity": ("the line away", "labels", {"severity": "ticket"}),
}


@pytest.mark.parametrize("legend, key, fault", FAULTY_RULES.values(), ids=FAULTY_RULES.keys())
def test_the_rules_test_fails_on_a_faulty_rule(legend, key, fault, tmp_path):
    alert, true_at = ALERTS[legend]
    with open(RULES) as f:
        rules = yaml.safe_load(f)
    for g in rules["groups"]:
        for r in g["rules"]:
            if r.get("alert") == alert:
                r[key] = fault
    faulty = tmp_path / "faulty.rules.yml"
    faulty.write_text(yaml.safe_dump(rules))
    r = promtool_on_the_recording(str(faulty), alert, true_at, tmp_path)
    assert r.returncode != 0 and "FAILED" in r.stdout + r.stderr, r.stdout


# legend: the alarm's priority at the station
PRIORITIES = ("high", "medium", "low")


def reading_alarm_test(rules_path, folder):
    """promtool's test of the reading alarm's rule: one alarm at each
    priority on three units, each expected with the severity the docs give
    and with its reading's value in the description."""
    target = 'job="status_monitor",instance="ward3-pc:18020"'
    series, checks = [], []
    for n, priority in enumerate(PRIORITIES):
        unit = f"bed-{n + 1}"
        labels = f'unit="{unit}",alarm="heart_rate",kind="physiological",priority="{priority}"'
        series.append({"series": f"status_monitor_alarm{{{labels},{target}}}",
                       "values": "0 1 1 1"})
        series.append({"series": f'status_monitor_heart_rate{{unit="{unit}",{target}}}',
                       "values": f"{120 + n} {130 + n} {130 + n} {130 + n}"})
        checks.append({
            "labels": {"alertname": "StatusMonitorReadingAlarm", "job": "status_monitor",
                       "instance": "ward3-pc:18020", "unit": unit, "alarm": "heart_rate",
                       "kind": "physiological", "priority": priority,
                       "severity": documented_severity("StatusMonitorReadingAlarm", priority)},
            "value": 130 + n})
    rule = rule_named("StatusMonitorReadingAlarm", rules_path)
    want = []
    for c in checks:
        labels = c["labels"]
        summary = (f"Unit {labels['unit']}: heart_rate alarm, {labels['priority']} priority")
        want.append({"exp_labels": labels, "exp_annotations": {
            "summary": summary,
            "description": f"heart_rate of {labels['unit']} is past its limits (station "
                           f"ward3-pc:18020): {c['value']}."}})
    assert rule["annotations"]["summary"]
    test = {"rule_files": [rules_path], "evaluation_interval": "15s",
            "tests": [{"interval": "15s", "input_series": series, "alert_rule_test": [
                {"eval_time": "0s", "alertname": "StatusMonitorReadingAlarm", "exp_alerts": []},
                {"eval_time": "30s", "alertname": "StatusMonitorReadingAlarm",
                 "exp_alerts": want}]}]}
    path = folder / "reading_test.yml"
    path.write_text(yaml.safe_dump(test))
    return subprocess.run(["promtool", "test", "rules", str(path)], capture_output=True,
                          text=True)


def test_a_reading_s_alarm_pages_by_the_station_s_priority_with_its_value(tmp_path):
    r = reading_alarm_test(RULES, tmp_path)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr
    # Shown to fail: a medium alarm paged as a high one.
    with open(RULES) as f:
        rules = yaml.safe_load(f)
    for g in rules["groups"]:
        for rule in g["rules"]:
            if rule.get("alert") == "StatusMonitorReadingAlarm":
                rule["labels"]["severity"] = rule["labels"]["severity"].replace(
                    '"medium" }}ticket', '"medium" }}page')
    faulty = tmp_path / "faulty.rules.yml"
    faulty.write_text(yaml.safe_dump(rules))
    r = reading_alarm_test(str(faulty), tmp_path)
    assert r.returncode != 0 and "FAILED" in r.stdout + r.stderr, r.stdout


# --- a real Prometheus ----------------------------------------------------------------

def active_at(alert):
    """When Prometheus says the alert became active: RFC 3339, to the
    nanosecond, as seconds since the epoch."""
    stamp = re.match(r"(.*?T\d\d:\d\d:\d\d)(\.\d+)?Z$", alert["activeAt"])
    whole = calendar.timegm(time.strptime(stamp.group(1), "%Y-%m-%dT%H:%M:%S"))
    return whole + float(stamp.group(2) or 0)


def ready(proc, url, timeout=30):
    """Whether a server started as proc answers url (its /-/ready) in time;
    False once it has ended."""
    end = time.monotonic() + timeout
    while time.monotonic() < end and proc.poll() is None:
        with contextlib.suppress(OSError):
            urllib.request.urlopen(url, timeout=1)
            return True
        time.sleep(0.1)
    return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Prometheus:
    """Prometheus on the loopback address, scraping monitors every second with
    the shipped rules (and sending its alerts to an Alertmanager, when given
    one's address); ended by the test."""

    def __init__(self, spawn, target, folder, alertmanager=None):
        targets = [target] if isinstance(target, str) else list(target)
        config = {"global": {"scrape_interval": "1s", "evaluation_interval": "1s"},
                  "rule_files": [RULES],
                  "scrape_configs": [{"job_name": "status_monitor",
                                      "static_configs": [{"targets": targets}]}]}
        if alertmanager is not None:
            config["alerting"] = {"alertmanagers": [{"static_configs": [
                {"targets": [alertmanager]}]}]}
        (folder / "prometheus.yml").write_text(yaml.safe_dump(config))
        # A free port can be taken by another test between the look and
        # Prometheus's bind: then it ends at once, and another port is tried.
        for attempt in range(5):
            self.port = free_port()
            self.proc = spawn(["prometheus", f"--config.file={folder / 'prometheus.yml'}",
                               f"--storage.tsdb.path={folder / f'data{attempt}'}",
                               f"--web.listen-address=127.0.0.1:{self.port}"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if ready(self.proc, f"http://127.0.0.1:{self.port}/-/ready"):
                return
        pytest.fail("Prometheus did not start")

    def get(self, path, **query):
        url = f"http://127.0.0.1:{self.port}{path}?{urllib.parse.urlencode(query)}"
        return json.load(urllib.request.urlopen(url, timeout=5))["data"]

    def alert(self, name):
        """The alert as Prometheus has it now, or None."""
        with contextlib.suppress(OSError):
            alerts = self.get("/api/v1/alerts")["alerts"]
            return next((a for a in alerts if a["labels"]["alertname"] == name), None)
        return None

    def state(self, name):
        """The alert's state now: 'pending', 'firing' or None."""
        a = self.alert(name)
        return a["state"] if a else None

    def until(self, name, state, timeout):
        """Waits for the alert to be in `state`; when it was seen so (time.time())
        and when Prometheus says it became active (seconds since the epoch)."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            a = self.alert(name)
            if (a["state"] if a else None) == state:
                return time.time(), active_at(a) if a else None
            time.sleep(0.2)
        pytest.fail(f"{name} not {state} within {timeout} s (it is {self.state(name)})")


def test_a_real_prometheus_pages_a_silence_and_a_station_gone(monitor, spawn, tmp_path):
    r, w = os.pipe()
    # Its output is not read here: none of it may wait for a reader.
    proc = spawn(monitor + ["--period", "1", "--listen", "0"], stdin=r,
                 stdout=subprocess.DEVNULL)
    os.close(r)
    url = SERVED.match(proc.stderr.readline().decode().strip()).group(1)
    target = url.split("//")[1].rstrip("/")
    frames_on = threading.Event()
    frames_on.set()
    stop = threading.Event()

    def unit():
        while not stop.wait(0.5):
            if frames_on.is_set():
                os.write(w, FRAME)

    feeding = threading.Thread(target=unit)
    feeding.start()
    try:
        prometheus = Prometheus(spawn, target, tmp_path)
        end = time.monotonic() + 30
        while time.monotonic() < end:
            with contextlib.suppress(OSError):
                up = prometheus.get("/api/v1/query", query="up")["result"]
                if up and up[0]["value"][1] == "1":
                    break
            time.sleep(0.2)
        assert prometheus.state("StatusMonitorUnitSilent") is None
        hold = PAGE_AFTER_S["StatusMonitorUnitSilent"]
        # The frames stop: pending once the monitor says the frame overdue,
        # firing once that has held for the rule's `for`.
        frames_on.clear()
        stopped = time.time()
        _, active = prometheus.until("StatusMonitorUnitSilent", "pending", 15)
        firing, _ = prometheus.until("StatusMonitorUnitSilent", "firing", hold + 15)
        # Active once a scrape saw the frame overdue (a period and a half
        # after the last, which came at most half a second before the stop);
        # firing not before it has been active for the rule's `for`.
        assert active - stopped >= 1.0, active - stopped
        assert hold <= firing - active <= hold + 5, firing - active
        # Frames again: resolved.
        frames_on.set()
        prometheus.until("StatusMonitorUnitSilent", None, 15)
        # The station killed: its series go stale, and `up` pages.
        stop.set()
        feeding.join()
        proc.kill()
        killed = time.time()
        firing, active = prometheus.until("StatusMonitorStationDown", "firing", hold + 20)
        assert active >= killed - 0.001 and hold <= firing - active <= hold + 5, (active - killed,
                                                                                   firing - active)
        assert prometheus.state("StatusMonitorUnitSilent") is None
    finally:
        stop.set()
        feeding.join()
        os.close(w)
