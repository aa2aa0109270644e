"""The watch's alarms, as a person watching them meets them: a reading past a
limit said once its crossing has lasted the delay and ended once back inside
by the hysteresis; several at once, each with its priority; a silence and an
unplugged line as technical alarms, the silence raised to high past
--escalate, a reading's alarm left on as unknown while no frame tells; the
same alarms on standard error, in --json and in /metrics.

    STATUS_MONITOR='[EMULATOR...] status_monitor' bench/private_dev.sh python3 -m pytest monitor_alarms_test.py
"""
import calendar
import json
import os
import re
import signal
import subprocess
import time
import urllib.request

import pytest

from conftest import Watched, adapter_watch, relink, served_url, unplug

REPORT = re.compile(r"^status_monitor: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})  (.*)$")
# The readings' place in a frame: heart rate, temperature, battery, respiration.
READING = {"heart_rate": 0, "temperature": 1, "battery": 2, "respiration_rate": 3}
# The crossing must last this long; the frames that are to fall short of it
# and past it are a quarter and a half of it away from it.
DELAY = 1.0


def frame(**readings):
    values = [72, 70, 12, 16]
    for name, v in readings.items():
        values[READING[name]] = v
    return bytes(1024) + bytes(values)


def alarm_events(watched):
    """The alarm objects of a --json watch, in order."""
    return [o for o in (json.loads(t) for t in watched.out()) if o.get("event") == "alarm"]


def alarm_reports(watched):
    return [REPORT.match(t).group(2) for t in watched.reports()
            if REPORT.match(t) and REPORT.match(t).group(2).startswith("alarm ")]


def play(monitor, spawn, args, steps, period="10"):
    """A --json watch of frames written at the times given: (seconds after
    the one before, readings).  The finished watch."""
    r, w = os.pipe()
    proc = spawn(monitor + ["--json", "--period", period] + args, stdin=r,
                 env=dict(os.environ, TZ="UTC"))
    os.close(r)
    watched = Watched(proc)
    for n, (pause, readings) in enumerate(steps, 1):
        watched.pump(pause)
        os.write(w, frame(**readings))
        assert watched.until(f'"frame": {n},') is not None
    os.close(w)
    return watched.finish()


HR = "heart_rate=40:100,delay=1"
# legend: the --limit, the frames (seconds after the one before, readings),
# the alarm events that must come (change, value)
PHYSIOLOGICAL = {
    "one frame past the limit, under the delay: nothing":
        (HR, [(0, {}), (0.3, {"heart_rate": 120}), (0.3, {})], []),
    "two frames past it, still under the delay: nothing":
        (HR, [(0, {}), (0.3, {"heart_rate": 120}), (0.75 * DELAY, {"heart_rate": 130}),
              (0.3, {})], []),
    "past it for the delay: one alarm, then its end":
        (HR, [(0, {}), (0.3, {"heart_rate": 120}), (0.75 * DELAY, {"heart_rate": 120}),
              (0.75 * DELAY, {"heart_rate": 125}), (0.3, {"heart_rate": 130}), (0.3, {})],
         [("begins", 125), ("ends", 72)]),
    "back inside but within the hysteresis: still on; past it: ended once":
        (HR + ",hysteresis=5", [(0, {}), (0.3, {"heart_rate": 120}),
                                (1.5 * DELAY, {"heart_rate": 121}), (0.3, {"heart_rate": 98}),
                                (0.3, {"heart_rate": 96}), (0.3, {"heart_rate": 95}),
                                (0.3, {"heart_rate": 120}), (0.3, {})],
         [("begins", 121), ("ends", 95)]),
    "a low limit alone, the default hysteresis of 1":
        ("battery=10:,delay=1", [(0, {}), (0.3, {"battery": 8}), (1.5 * DELAY, {"battery": 7}),
                                 (0.3, {"battery": 10}), (0.3, {"battery": 11})],
         [("begins", 7), ("ends", 11)]),
    "no delay: the first frame past it":
        ("respiration_rate=:20,delay=0", [(0, {}), (0.3, {"respiration_rate": 21}),
                                          (0.3, {"respiration_rate": 19})],
         [("begins", 21), ("ends", 19)]),
    "on the limit itself: inside":
        (HR, [(0, {"heart_rate": 100}), (1.5 * DELAY, {"heart_rate": 100}),
              (0.3, {"heart_rate": 40})], []),
}


@pytest.mark.parametrize("limit, steps, events", PHYSIOLOGICAL.values(), ids=PHYSIOLOGICAL.keys())
def test_a_reading_past_its_limit(monitor, spawn, limit, steps, events):
    watched = play(monitor, spawn, ["--limit", limit], steps)
    said = alarm_events(watched)
    assert [(e["change"], e["value"]) for e in said] == events, said
    assert all(e["kind"] == "physiological" and e["priority"] == "medium" for e in said)
    # Said as often on standard error, each with its reading and priority.
    reports = alarm_reports(watched)
    assert len(reports) == len(events), reports
    for report, (change, value) in zip(reports, events):
        assert report.startswith(f"alarm {change}: ") and f" {value}, " in report, report
        assert report.endswith("priority !! medium"), report


def test_several_readings_at_once_each_its_own_alarm_and_the_summary(monitor, spawn):
    steps = [(0, {}), (0.3, {"heart_rate": 150, "respiration_rate": 40}),
             (0.3, {"heart_rate": 155, "respiration_rate": 41}), (0.3, {"respiration_rate": 42}),
             (0.3, {})]
    watched = play(monitor, spawn, ["--limit", "heart_rate=40:140,priority=high,delay=0",
                                    "--limit", "respiration_rate=8:30,priority=low,delay=0"],
                   steps)
    said = [(e["alarm"], e["change"], e["priority"], e["value"]) for e in alarm_events(watched)]
    assert said == [("heart_rate", "begins", "high", 150),
                    ("respiration_rate", "begins", "low", 40),
                    ("heart_rate", "ends", "high", 72),
                    ("respiration_rate", "ends", "low", 16)]
    reports = alarm_reports(watched)
    assert [r.split(",")[-1].strip() for r in reports] == [
        "priority !!! high", "priority ! low", "priority !!! high", "priority ! low"]
    # The summary: each alarm's count and its longest, as its events say.
    lasted = {e["alarm"]: e["lasted"] for e in alarm_events(watched) if e["change"] == "ends"}
    line = next(t for t in watched.reports() + [x for s, _, x in watched.lines if s == "err"]
                if t.startswith("alarms:"))
    m = re.fullmatch(r"alarms: heart_rate 1 \(longest ([\d.]+) s\), "
                     r"respiration_rate 1 \(longest ([\d.]+) s\)", line)
    assert m, line
    assert float(m.group(1)) == pytest.approx(lasted["heart_rate"], abs=0.0011)
    assert float(m.group(2)) == pytest.approx(lasted["respiration_rate"], abs=0.0011)


def alarm_gauges(metrics):
    """{(alarm, priority): value} of the status_monitor_alarm series."""
    return {m.group(1, 2): int(m.group(3)) for m in re.finditer(
        r'^status_monitor_alarm\{unit="[^"]*",alarm="(\w+)",kind="\w+",priority="(\w+)"\} (\d)$',
        metrics, re.M)}


def stamp(text):
    whole, ms = REPORT.match(text).group(1).split(".")
    return time.mktime(time.strptime(whole, "%Y-%m-%d %H:%M:%S")) + int(ms) / 1000


def test_a_silence_during_an_alarm_and_its_escalation(monitor, spawn):
    """The unit silent is a technical alarm, raised to high once the silence
    has gone on past --escalate; the reading's alarm is not ended by the
    silence but said unknown, and the frames that come back tell."""
    period, escalate = 1.0, 2.0
    r, w = os.pipe()
    proc = spawn(monitor + ["--json", "--period", str(period), "--escalate", str(escalate),
                            "--limit", "heart_rate=40:100,delay=0", "--listen", "0"], stdin=r,
                 env=dict(os.environ, TZ="UTC"))
    os.close(r)
    watched = Watched(proc)
    url = served_url(watched)
    os.write(w, frame(heart_rate=120))
    assert watched.until("alarm begins: heart rate") is not None
    overdue = watched.until("alarm begins: the unit silent", timeout=10)
    assert overdue is not None
    metrics = urllib.request.urlopen(url + "metrics", timeout=5).read().decode()
    raised = watched.until("alarm raised: the unit silent", timeout=10)
    assert raised is not None
    raised_metrics = urllib.request.urlopen(url + "metrics", timeout=5).read().decode()
    os.write(w, frame(heart_rate=120))
    assert watched.until('"frame": 2,') is not None
    os.write(w, frame())
    assert watched.until('"frame": 3,') is not None
    os.close(w)
    # The watch has ended; its page stays until the monitor is stopped.
    assert watched.until("its page is still served at") is not None
    proc.send_signal(signal.SIGTERM)
    watched.finish()
    # Raised at its time, by the monitor's own stamps.
    took = stamp(raised[2]) - stamp(overdue[2])
    assert escalate - 0.001 <= took <= escalate + 0.5, took
    said = [(e["alarm"], e["change"], e["priority"]) for e in alarm_events(watched)]
    assert said == [("heart_rate", "begins", "medium"),
                    ("unit_silent", "begins", "medium"),
                    ("heart_rate", "unknown", "medium"),
                    ("unit_silent", "raised", "high"),
                    ("unit_silent", "ends", "high"),
                    ("heart_rate", "ends", "medium")]
    assert "technical" in [e["kind"] for e in alarm_events(watched) if e["alarm"] == "unit_silent"][0]
    # The same in /metrics: each alarm's gauge at its priority now.
    assert alarm_gauges(metrics) == {("heart_rate", "medium"): 1, ("unit_silent", "medium"): 1,
                                     ("unit_silent", "high"): 0}, metrics
    on = alarm_gauges(raised_metrics)
    assert on[("unit_silent", "high")] == 1 and on[("unit_silent", "medium")] == 0


def test_an_ended_watch_says_nothing_is_overdue_or_alarming_now(monitor, spawn):
    """A watch that ends during a silence with a reading's alarm on: its page
    is still served, and /state and /metrics say it ended, with nothing of
    it overdue, away or alarming, so that no scraper alerts on a watch that
    is over."""
    r, w = os.pipe()
    proc = spawn(monitor + ["--json", "--period", "0.5", "--limit", "heart_rate=40:100,delay=0",
                            "--listen", "0"], stdin=r)
    os.close(r)
    watched = Watched(proc)
    url = served_url(watched)
    os.write(w, frame(heart_rate=120))
    assert watched.until("alarm begins: the unit silent", timeout=10) is not None
    during = urllib.request.urlopen(url + "metrics", timeout=5).read().decode()
    assert "status_monitor_overdue{" in during and alarm_gauges(during)[("heart_rate", "medium")]
    os.close(w)
    assert watched.until("its page is still served at") is not None
    state = json.loads(urllib.request.urlopen(url + "state", timeout=5).read())
    metrics = urllib.request.urlopen(url + "metrics", timeout=5).read().decode()
    proc.send_signal(signal.SIGTERM)
    watched.finish()
    assert state["ended"] is True and state["overdue_since"] is None
    assert state["away_since"] is None
    assert re.search(r"^status_monitor_watch_ended\{[^}]*\} 1$", metrics, re.M), metrics
    for now in ("status_monitor_overdue{", "status_monitor_line_connected{",
                "status_monitor_heart_rate{", "status_monitor_last_frame_timestamp_seconds{"):
        assert now not in metrics, (now, metrics)
    assert alarm_gauges(metrics) == {}, metrics
    assert re.search(r"^status_monitor_frames_total\{[^}]*\} 1$", metrics, re.M)
    checked = subprocess.run(["promtool", "check", "metrics"], input=metrics, capture_output=True,
                             text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_an_unplugged_line_is_a_technical_alarm(monitor, spawn, ptys, tmp_path):
    link, first, proc, watched = adapter_watch(
        spawn, ptys, tmp_path, monitor + ["--json", "--reconnect", "--period", "60"])
    unplug(link, first)
    assert watched.until("alarm begins: the line away") is not None
    second = ptys()
    relink(link, second)
    assert watched.until("alarm ends: the line away") is not None
    proc.send_signal(signal.SIGTERM)
    watched.finish()
    said = [(e["alarm"], e["change"], e["priority"], e["kind"]) for e in alarm_events(watched)]
    assert said == [("line_away", "begins", "high", "technical"),
                    ("line_away", "ends", "high", "technical")]


def test_a_line_away_past_its_due_frame_is_a_silent_unit_too(monitor, spawn, ptys, tmp_path):
    """The line away says nothing of the unit: a frame not come while it is
    away is overdue at its time all the same, and its alarm is on beside the
    line's until a frame comes."""
    period = 2.0
    link, first, proc, watched = adapter_watch(
        spawn, ptys, tmp_path, monitor + ["--json", "--reconnect", "--period", str(period)],
        env=dict(os.environ, TZ="UTC"))
    os.write(first.master, frame())
    decoded = watched.until('"frame": 1,')
    assert decoded is not None
    unplug(link, first)
    assert watched.until("alarm begins: the line away") is not None
    overdue = watched.until("overdue:", timeout=10)
    assert overdue is not None
    assert watched.until("alarm begins: the unit silent", timeout=5) is not None
    second = ptys()
    relink(link, second)
    assert watched.until("alarm ends: the line away") is not None
    os.write(second.master, frame())
    assert watched.until("alarm ends: the unit silent") is not None
    proc.send_signal(signal.SIGTERM)
    watched.finish()
    # Both clocks in UTC: the report's local time (TZ=UTC), the frame's own.
    whole, ms = REPORT.match(overdue[2]).group(1).split(".")
    reported = calendar.timegm(time.strptime(whole, "%Y-%m-%d %H:%M:%S")) + int(ms) / 1000
    frame_at = json.loads(decoded[2])["time"]
    decoded_at = calendar.timegm(time.strptime(frame_at[:19], "%Y-%m-%dT%H:%M:%S")) \
        + int(frame_at[20:23]) / 1000
    late = reported - decoded_at
    assert 1.5 * period - 0.001 <= late <= 1.5 * period + 0.5, late
    said = [(e["alarm"], e["change"]) for e in alarm_events(watched)]
    assert said == [("line_away", "begins"), ("unit_silent", "begins"),
                    ("line_away", "ends"), ("unit_silent", "ends")]


def test_the_readings_units_where_given_are_on_the_alarm_lines_the_state_and_the_metrics(
        monitor, spawn):
    """The units the integrator knows (--unit), and none guessed for the
    others: the alarm line says the reading in a person's words with its
    unit, /state carries them for the page, /metrics' help names them."""
    r, w = os.pipe()
    proc = spawn(monitor + ["--json", "--period", "10", "--unit", "heart_rate=/min",
                            "--unit", "temperature=\u00b0C", "--limit", "heart_rate=40:100,delay=0",
                            "--listen", "0"], stdin=r, env=dict(os.environ, TZ="UTC"))
    os.close(r)
    watched = Watched(proc)
    url = served_url(watched)
    os.write(w, frame(heart_rate=130))
    said = watched.until("alarm begins:")
    assert said is not None
    assert REPORT.match(said[2]).group(2) == (
        "alarm begins: heart rate 130 /min, above its limit (limits 40:100), priority !! medium")
    state = json.load(urllib.request.urlopen(url + "state", timeout=5))
    assert state["units"] == {"heart_rate": "/min", "temperature": "\u00b0C"}
    # The page's tiles and its overdue bound from the monitor's own.
    assert state["readings"] == [
        {"name": "heart_rate", "words": "heart rate", "unit": "/min"},
        {"name": "temperature", "words": "temperature", "unit": "\u00b0C"},
        {"name": "battery", "words": "battery", "unit": None},
        {"name": "respiration_rate", "words": "respiration rate", "unit": None}]
    assert state["overdue_after"] == 15
    metrics = urllib.request.urlopen(url + "metrics", timeout=5).read().decode()
    assert "# HELP status_monitor_heart_rate The last frame's heart rate, in /min.\n" in metrics
    assert "# HELP status_monitor_temperature The last frame's temperature, in \u00b0C.\n" in metrics
    assert ("# HELP status_monitor_battery The last frame's battery, in the unit's own units.\n"
            in metrics)
    # The JSON keeps the reading's own name.
    assert alarm_events(watched)[0]["alarm"] == "heart_rate"
    os.close(w)
    proc.send_signal(signal.SIGTERM)
    watched.finish()
