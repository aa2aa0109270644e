"""The page says only what is true at the moment a person looks, in a real
Chromium: an ended watch stays whole however long ago it ended; an alarm
whose reading is not known now, or whose monitor is gone, is said unknown;
a new watch on the address shows nothing of the one before as its own; the
banner and the figures give one count; a chosen moment says it is not the
live view and gives it back; a screen reader hears news, not the history.

    STATUS_MONITOR=status_monitor FAKETIME_LIBRARY=... bench/private_dev.sh \\
        python3 -m pytest monitor_page_truth_test.py
"""
import os
import re
import signal
import socket
import time

import pytest

from conftest import Watched, faked_clock, served_url
from monitor_page_test import browser, changes, open_page, shown  # noqa: F401 (a fixture)

pytestmark = pytest.mark.skipif(os.environ.get("SA110_PRIVATE_DEV") != "1",
                                reason="only inside bench/private_dev.sh's namespaces")


def frame(heart_rate=72, picture=bytes(1024)):
    return picture + bytes([heart_rate, 70, 12, 16])


def watch_of(spawn, argv, env=None):
    """A monitor of a pipe serving its page: (process, Watched, url, the
    pipe's write end)."""
    r, w = os.pipe()
    proc = spawn(argv + ["--listen", "0"], stdin=r, env=dict(env or os.environ, TZ="UTC"))
    os.close(r)
    watched = Watched(proc)
    return proc, watched, served_url(watched), w


def plotted_span(browser):
    """The span the readings' plot shows (ms), or None before it is drawn."""
    return browser.execute_script("const p = statusPage.plots; return p ? p.readings.xAxisRange() : null;")


def until(browser, script, timeout=10):
    """Waits until `script` returns something true; that, or None."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = browser.execute_script(script)
        if got:
            return got
        time.sleep(0.05)
    return None


def test_an_ended_watch_is_shown_whole_long_after_it_ended(browser, spawn, monitor):
    """On a clock forty times fast, a watch of three frames ended a quarter
    of an hour ago: its page, opened now, shows all of it, and its last ten
    minutes are the ten before it ended, not the ten before now."""
    proc, watched, url, w = watch_of(spawn, monitor + ["--json", "--period", "20"],
                                     env=faked_clock(monitor, speed=40))
    for n in range(3):
        os.write(w, frame(70 + n))
        assert watched.until(f'"frame": {n + 1},', timeout=30) is not None
    times = [m.group(1) for m in (re.search(r'"time": "([^"]+)"', t) for t in watched.out()) if m]
    os.close(w)
    assert watched.until("its page is still served at", timeout=30) is not None
    time.sleep(23)  # a quarter of an hour on the monitor's clock
    open_page(browser, url)
    first, last = (browser.execute_script("return Date.parse(arguments[0]);", t)
                   for t in (times[0], times[-1]))
    span = until(browser, "const p = statusPage.plots; return p && statusPage.watch.ended ? p.readings.xAxisRange() : null;")
    assert span is not None and span[0] <= first and last <= span[1], (span, first, last)
    chosen = browser.execute_script(
        "return document.querySelector('#window button.chosen').dataset.window;")
    assert chosen == "all"
    browser.execute_script("document.querySelector('#window button[data-window=\"600\"]').click();")
    time.sleep(0.5)
    span = plotted_span(browser)
    assert span[0] <= first and last <= span[1], (span, first, last)
    proc.send_signal(signal.SIGTERM)
    watched.finish()


def test_an_alarm_not_known_now_is_said_unknown_and_the_history_is_not_read_out(
        browser, spawn, monitor):
    """A high heart rate, then a silence: the reading's alarm is unknown in
    the title, its tile and its box.  A page opened later hears none of that
    history, but hears what comes after it (the silence raised to high, the
    monitor gone), and with the monitor killed nothing is shown as known."""
    proc, watched, url, w = watch_of(
        spawn, monitor + ["--json", "--period", "1", "--escalate", "16", "--limit",
                          "heart_rate=40:100,priority=high,delay=0"])
    os.write(w, frame(150))
    assert watched.until("alarm begins: heart rate") is not None
    assert watched.until("alarm begins: the unit silent", timeout=5) is not None
    # Every record so far ten seconds old and more: history, once the page opens.
    time.sleep(11)
    open_page(browser, url)
    assert until(browser, "return document.title.startsWith("
                 "'!!! high heart rate unknown: ');"), browser.title
    mark = browser.execute_script(
        "return document.querySelector('#tile-heart_rate .mark').textContent;")
    assert mark == "!!! high unknown"
    box = browser.execute_script("return document.getElementById('alarms').textContent;")
    assert "heart rate: unknown, no frame to tell" in box
    announce = browser.execute_script(
        "const a = document.getElementById('announce');"
        "return [a.getAttribute('aria-live'), a.getAttribute('role'), a.textContent];")
    assert announce == ["assertive", None, ""], announce
    # The silence raised to high, a little later: news, said.
    assert shown(browser, "announce", r"alarm raised: the unit silent", timeout=15)[0] is not None
    said = " ".join(text for _, text, _ in changes(browser, "announce"))
    assert "heart rate" not in said and "overdue" not in said, said
    # The monitor killed: nothing shown is known now.
    proc.kill()
    watched.finish()
    assert until(browser, "return document.title.startsWith('connection lost: ');")
    assert shown(browser, "announce", r"connection to the monitor is lost")[0] is not None
    assert until(browser, "return document.getElementById('tile-heart_rate')"
                          ".classList.contains('stale');")
    box = browser.execute_script("return document.getElementById('alarms').textContent;")
    assert "unknown, the connection to the monitor lost" in box, box
    os.close(w)


def test_a_new_watch_on_the_address_shows_nothing_of_the_one_before(browser, spawn, monitor):
    """A page left open across a kill -9 and a restart on the same port:
    before the new watch's first frame, no picture, reading or mark of the
    killed one is shown as the watch's."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]

    def start(period):
        r, w = os.pipe()
        proc = spawn(monitor + ["--json", "--period", period, "--listen", str(port)], stdin=r)
        os.close(r)
        watched = Watched(proc)
        served_url(watched)
        return proc, watched, w

    first, first_watched, w1 = start("600")
    os.write(w1, frame(150, bytes(range(256)) * 4))
    assert first_watched.until('"frame": 1,') is not None
    open_page(browser, f"http://127.0.0.1:{port}/")
    assert shown(browser, "heart_rate", r"^150$")[0] is not None
    assert until(browser, "return !document.getElementById('picture').classList.contains('none');")
    first.kill()
    first_watched.finish()
    os.close(w1)
    # The new watch's first record is its silence, a period and a half on.
    second, second_watched, w2 = start("1")
    try:
        assert shown(browser, "banner", r"no frame since the watch began", timeout=15)[0] \
            is not None
        state = browser.execute_script(
            "const tiles = [...document.querySelectorAll('.reading')];"
            "return {values: tiles.map(t => t.querySelector('.value').textContent),"
            "        since: tiles.map(t => t.querySelector('.since').textContent).join(''),"
            "        stale: tiles.some(t => t.classList.contains('stale')),"
            "        picture: document.getElementById('picture').classList.contains('none'),"
            "        note: document.getElementById('picture-note').textContent,"
            "        age: document.getElementById('age').textContent};")
        assert state == {"values": ["–"] * 4, "since": "", "stale": False, "picture": True,
                         "note": "no picture yet", "age": "no frame yet"}, state
    finally:
        os.close(w2)


def test_the_banner_and_the_figures_give_one_count_of_the_frames_missed(
        browser, spawn, monitor):
    proc, watched, url, w = watch_of(spawn, monitor + ["--json", "--period", "1"])
    os.write(w, frame())
    assert watched.until('"frame": 1,') is not None
    open_page(browser, url)
    assert shown(browser, "banner", r"frames? missed so far", timeout=5)[0] is not None
    seen = set()
    end = time.monotonic() + 6
    while time.monotonic() < end:
        banner, figures = browser.execute_script(
            "return [document.getElementById('banner').textContent,"
            "        document.getElementById('figures').textContent];")
        said = int(re.search(r"; (\d+) frames? missed so far", banner).group(1))
        now = re.search(r"\((\d+) in the silence now\)", figures)
        assert (int(now.group(1)) if now else 0) == said, (banner, figures)
        seen.add(said)
        time.sleep(0.1)
    assert len(seen) >= 4, seen
    os.close(w)


def test_a_chosen_moment_says_it_is_not_live_and_gives_the_live_view_back(
        browser, spawn, monitor):
    proc, watched, url, w = watch_of(spawn, monitor + ["--json", "--period", "1"])
    os.write(w, frame())
    assert watched.until("overdue", timeout=5) is not None
    open_page(browser, url)
    assert until(browser, "return document.querySelectorAll('#events li').length > 0;")
    browser.execute_script("document.querySelector('#events li').click();")
    assert until(browser, "return !document.getElementById('not-live').hidden;")
    state = browser.execute_script(
        "return [document.getElementById('not-live').textContent,"
        "        document.querySelectorAll('#window button.chosen').length,"
        "        statusPage.plots.readings.xAxisRange()[1] - statusPage.monitorNow()];")
    assert "not the live view" in state[0] and state[1] == 0, state
    # Nothing of the future is shown as if it were there.
    assert state[2] <= 1500, state
    browser.execute_script("document.getElementById('live').click();")
    assert until(browser, "return document.getElementById('not-live').hidden;")
    chosen = browser.execute_script(
        "return [...document.querySelectorAll('#window button.chosen')]"
        ".map(b => b.dataset.window);")
    assert chosen == ["600"]
    os.close(w)


@pytest.fixture
def us_browser():
    """Chromium in a locale whose times are 12-hour by default, its clock an
    hour ahead of the station's (as a desk's machine may be)."""
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    options = Options()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--lang=en-US",
                     "--window-size=1000,1600"):
        options.add_argument(argument)
    service = Service("/usr/bin/chromedriver", env=dict(os.environ, LANG="en_US.UTF-8",
                                                        LC_ALL="en_US.UTF-8"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
        const RealDate = Date, ahead = 3600 * 1000;
        class AheadDate extends RealDate {
          constructor(...a) { if (a.length === 0) super(RealDate.now() + ahead); else super(...a); }
          static now() { return RealDate.now() + ahead; }
        }
        window.Date = AheadDate;"""})
    yield driver
    driver.quit()


def test_times_are_the_station_s_and_24_hour_whatever_the_browser(us_browser, spawn, monitor):
    """In a 12-hour locale, with the browser's clock an hour ahead: the time
    of day is 24-hour, and a frame just decoded is seconds old, by the
    station's clock, not an hour."""
    proc, watched, url, w = watch_of(spawn, monitor + ["--json", "--period", "60"])
    os.write(w, frame())
    assert watched.until('"frame": 1,') is not None
    us_browser.get(url)
    assert until(us_browser, "const w = statusPage.watch; return w.state && w.lastFrame;")
    time.sleep(1.2)  # the age is redrawn each second
    age, events = us_browser.execute_script(
        "return [document.getElementById('age').textContent,"
        "        document.getElementById('watch').textContent];")
    assert re.fullmatch(r"frame 1, \d\.\d s ago", age), age
    assert re.search(r"since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d,", events), events
    assert not re.search(r"\b[AP]M\b", us_browser.find_element("tag name", "body").text)
    os.close(w)


def test_a_review_across_midnight_dates_its_times_by_the_watch_s_first_day(
        browser, spawn, monitor, tmp_path):
    """A watch kept from a little before midnight to a little after (its
    clock set there by libfaketime): its review, as the live page did, gives
    the times of the next day with their date, and the first day's without."""
    db = str(tmp_path / "night.sqlite")
    env = dict(os.environ, LD_PRELOAD=os.environ["FAKETIME_LIBRARY"],
               FAKETIME="@2026-12-17 23:59:50 x10", FAKETIME_DONT_FAKE_MONOTONIC="0", TZ="UTC")
    r, w = os.pipe()
    proc = spawn(monitor + ["--json", "--period", "5", "--store", db], stdin=r, env=env)
    os.close(r)
    watched = Watched(proc)
    for n in range(1, 9):
        os.write(w, frame(60 + n))
        assert watched.until(f'"frame": {n},', timeout=10) is not None
        time.sleep(0.4)
    os.close(w)
    watched.finish()
    times = [re.search(r'"time": "([^"]+)"', t).group(1) for t in watched.out()
             if t.startswith('{"frame"')]
    assert times[0].startswith("2026-12-17T23:59") and times[-1].startswith("2026-12-18T00:00")
    review = spawn(monitor + ["--review", db, "--listen", "0"], env=dict(os.environ, TZ="UTC"))
    reviewed = Watched(review)
    said = reviewed.until("is served for review at", timeout=10)
    url = re.search(r"(http://\S+/) until stopped", said[2]).group(1)
    browser.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": "UTC"})
    browser.get(url)
    seen, text = shown(browser, "plotted", r"^8 frames plotted", timeout=10)
    assert seen is not None, text
    assert re.fullmatch(r"8 frames plotted, from 23:59:\d\d to 2026-12-18 00:00:\d\d", text), text
    review.send_signal(signal.SIGINT)
    reviewed.finish()


def test_on_a_phone_alarms_are_smaller_than_the_readings_and_each_a_block_of_its_own(
        browser, spawn, monitor):
    proc, watched, url, w = watch_of(spawn, monitor + [
        "--json", "--period", "600", "--limit", "heart_rate=40:100,priority=high,delay=0",
        "--limit", "temperature=0:50,priority=high,delay=0"])
    os.write(w, frame(150))
    assert watched.until("alarm begins: temperature") is not None
    browser.set_window_size(390, 900)
    try:
        browser.get(url)
        boxes = until(browser, "const a = [...document.querySelectorAll('#alarms .alarm')];"
                               "return a.length === 2 ? a.map(e => {"
                               "  const r = e.getBoundingClientRect();"
                               "  return [r.top, r.bottom, parseFloat(getComputedStyle(e).fontSize)];"
                               "}) : null;")
        body = browser.execute_script(
            "return parseFloat(getComputedStyle(document.body).fontSize);")
    finally:
        browser.set_window_size(1000, 1600)
    assert boxes is not None
    assert all(size == body for _, _, size in boxes), (boxes, body)
    assert boxes[1][0] > boxes[0][1], boxes
    os.close(w)
