"""The ward's view (ward_view) as a ward has it: real stations
(status_monitor --bus) on a real nats-server on loopback, the view reading
them, its page in a real headless Chromium.

    STATUS_MONITOR=status_monitor WARD_VIEW=ward_view python3 -m pytest ward_view_test.py
"""
import contextlib
import http.client
import json
import re
import socket
import stat
import subprocess
import time

import pytest
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

from conftest import environment_of
from nats_wire import Wire
from ward_harness import NORMAL, Bus, Ward, free_port

BINARIES = environment_of("STATUS_MONITOR", "WARD_VIEW")
MONITOR = BINARIES["STATUS_MONITOR"].split()
VIEW = BINARIES["WARD_VIEW"]
BEDS = [f"b{i:02d}" for i in range(1, 31)]
LISTED = BEDS + ["b31"]  # b31 is listed and never comes
SILENT_AFTER = 8         # above a quiet station's 5 s between states
# A tile shows a frame within this of its last byte (docs/ward.md gives the
# figures measured; this is the test's generous bound).
TILE_BOUND = 2.0
HIGH, MEDIUM, LOW = (160, 37, 90, 16), (72, 37, 90, 40), (72, 37, 10, 16)
COLOURS = {"high": "rgb(212, 0, 0)", "medium": "rgb(255, 213, 0)", "low": "rgb(0, 200, 224)"}


@pytest.fixture
def ward(tmp_path):
    bus = Bus(tmp_path).start()
    w = Ward(MONITOR, tmp_path, bus)
    yield w
    w.close()


def thirty(ward, **readings):
    """The ward's thirty stations, fed, with the readings given by bed;
    b05 also serves its own page."""
    for bed in BEDS:
        ward.add(bed, *(["--listen", "0"] if bed == "b05" else []))
        ward.readings[bed] = readings.get(bed, NORMAL)
    for bed in BEDS:
        assert ward.published(bed), (ward.folder / f"station-{bed}.err").read_text()
    ward.start_feeding()


def start_browser(size="1600,1000", clock_speed=None):
    options = Options()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     f"--window-size={size}", "--force-device-scale-factor=1"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(30)
    if clock_speed is not None:
        # The screen's clock compressed, as libfaketime compresses a
        # program's: Date runs `clock_speed` times fast from the page's
        # load; Web Audio's clock and the timers stay real.
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": f"""
            (() => {{
              const Real = Date, start = Real.now(), speed = {clock_speed};
              const now = () => start + (Real.now() - start) * speed;
              class Fast extends Real {{
                constructor(...a) {{ if (a.length === 0) super(now()); else super(...a); }}
                static now() {{ return now(); }}
              }}
              window.Date = Fast;
            }})();"""})
    return driver


@pytest.fixture
def browsers():
    made = []

    def make(**kw):
        made.append(start_browser(**kw))
        return made[-1]

    yield make
    for d in made:
        d.quit()


# Each change of a tile's reading, an alarm list and a banner, noted by the
# page with its own clock as it is made.
OBSERVE = """
window.noted = [];
new MutationObserver((list) => {
  for (const m of list) {
    const e = m.target.nodeType === Node.ELEMENT_NODE ? m.target : m.target.parentElement;
    const tile = e.closest('.tile');
    if (tile) {
      window.noted.push([Date.now() / 1000, tile.dataset.bed, tile.dataset.current,
        tile.dataset.priority, [...tile.querySelectorAll('.reading .value')].map((v) => v.textContent)]);
    }
  }
}).observe(document.body, {subtree: true, childList: true, characterData: true,
                           attributes: true, attributeFilter: ['data-current', 'data-priority']});
"""


def open_ward(browser, url):
    browser.get(url)
    browser.execute_script(OBSERVE)


def tiles(browser):
    """Each tile as shown: bed -> (current, priority, readings, why)."""
    return {t[0]: tuple(t[1:]) for t in browser.execute_script("""
        return [...document.querySelectorAll('.tile')].map((t) => [t.dataset.bed,
          t.dataset.current, t.dataset.priority,
          [...t.querySelectorAll('.reading .value')].map((v) => v.textContent),
          t.querySelector('.why').textContent]);""")}


def alarm_list(browser):
    return browser.execute_script(
        "return [...document.querySelectorAll('#alarms li')].map((l) => l.dataset.key);")


def until(what, timeout, poll=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = what()
        if got:
            return got
        time.sleep(poll)
    return what()


def reading_row(values):
    return [str(v) for v in values]


def test_a_ward_of_thirty_stations_on_one_screen_through_an_unplug_a_kill_and_the_bus_lost(
        ward, browsers):
    thirty(ward, b05=HIGH, b06=MEDIUM, b07=LOW)
    _, url = ward.view("--beds", ",".join(LISTED), "--silent-after", str(SILENT_AFTER))
    browser = browsers()
    open_ward(browser, url)
    # Every bed's tile in its place, current, with its readings.
    assert until(lambda: all(t[0] == "yes" for b, t in tiles(browser).items() if b != "b31"), 10)
    shown = tiles(browser)
    assert list(shown) == LISTED
    for bed in BEDS:
        assert shown[bed][2] == reading_row(ward.readings[bed]), bed

    # Each frame on its tile within the bound: every bed's temperature
    # changed at once, each tile's change timed by the page itself.
    changes = []
    for step in range(3):
        values = {bed: (ward.readings[bed][0], 30 + step, *ward.readings[bed][2:]) for bed in BEDS}
        with ward.lock:
            ward.readings.update(values)
            at = time.time()
        changes.append((at, values))
        time.sleep(1.5)
    noted = browser.execute_script("return window.noted;")
    for at, values in changes:
        for bed in BEDS:
            written = min(t for b, _, v, t in ward.written if b == bed and v == values[bed])
            seen = [t for t, b, _, _, shown_values in noted
                    if b == bed and shown_values == reading_row(values[bed])]
            assert seen, (bed, values[bed])
            assert 0 <= seen[0] - written <= TILE_BOUND, (bed, seen[0] - written)

    # The alarms on: by priority, then the oldest first, each once; b31
    # never heard (a technical alarm of the view's own).
    expected = ["b05/heart_rate", "b06/respiration_rate", "b31/never_heard", "b07/battery"]
    got = until(lambda: [k.rsplit("/", 1)[0] if k.count("/") > 1 else k
                         for k in alarm_list(browser)] == expected and alarm_list(browser),
                SILENT_AFTER + 5)
    assert got, alarm_list(browser)
    assert len(set(got)) == len(got)
    assert tiles(browser)["b31"][3].startswith("not current: never heard")

    # The colours and flash rates, read from the computed style over time.
    samples = browser.execute_async_script("""
        const done = arguments[arguments.length - 1], out = {};
        const beds = ['b05', 'b06', 'b07'];
        for (const b of beds) out[b] = [];
        const start = performance.now();
        const take = setInterval(() => {
          for (const b of beds) {
            const t = document.querySelector(`.tile[data-bed="${b}"]`);
            out[b].push([performance.now() / 1000, getComputedStyle(t).backgroundColor]);
          }
          if (performance.now() - start > 5200) { clearInterval(take); done(out); }
        }, 10);""")
    # [bed, priority, the rates it may flash at (Hz)]
    for bed, priority, rates in (("b05", "high", (1.4, 2.8)), ("b06", "medium", (0.4, 0.8)),
                                 ("b07", "low", (0, 0))):
        seen = samples[bed]
        colours = {c for _, c in seen}
        assert COLOURS[priority] in colours, (bed, colours)
        flips = [t for (t, c), (_, before) in zip(seen[1:], seen) if c != before]
        if rates == (0, 0):
            assert colours == {COLOURS[priority]}, (bed, colours)
            continue
        assert len(colours) == 2, (bed, colours)
        # Between the first and last change: whole half-periods.
        rate = (len(flips) - 1) / 2 / (flips[-1] - flips[0])
        assert rates[0] <= rate <= rates[1], (bed, rate)
    marks = browser.execute_script("""return Object.fromEntries(['b05', 'b06', 'b07'].map((b) =>
        [b, document.querySelector(`.tile[data-bed="${b}"] .mark`).textContent]));""")
    assert marks == {"b05": "!!! high", "b06": "!! medium", "b07": "! low"}

    # One unplugged: its line away, a high technical alarm, after b05's.
    unplugged = ward.unplug("b09")
    assert until(lambda: tiles(browser)["b09"][3].startswith("not current: line away"), TILE_BOUND)
    assert until(lambda: [k.split("/")[0] + "/" + k.split("/")[1] for k in alarm_list(browser)][:2]
                 == ["b05/heart_rate", "b09/line_away"], TILE_BOUND)
    assert time.time() - unplugged >= 0

    # One station killed: silent on the bus once the bound has passed, not
    # before.
    killed = ward.kill("b10")
    noted_from = len(browser.execute_script("return window.noted;"))
    assert until(lambda: tiles(browser)["b10"][3].startswith("not current: silent on the bus"),
                 SILENT_AFTER + 8)
    first_silent = next(t for t, b, current, _, _ in
                        browser.execute_script("return window.noted;")[noted_from:]
                        if b == "b10" and current == "no")
    # Its last state was put up to a frame before the kill.
    assert SILENT_AFTER - 1 <= first_silent - killed <= SILENT_AFTER + 3, first_silent - killed
    assert "b10/station_silent" in [k.rsplit("/", 1)[0] if k.count("/") > 1 else k
                                    for k in alarm_list(browser)]

    # The bus killed: every tile not current, the bus lost alarm first; the
    # bus back: the tiles current again, the killed station still silent.
    ward.bus.kill()
    lost = time.time()
    assert until(lambda: all(t[0] == "no" for t in tiles(browser).values()), TILE_BOUND)
    assert time.time() - lost <= TILE_BOUND
    assert alarm_list(browser)[0] == "view/bus_lost"
    assert browser.find_element(By.ID, "bus").is_displayed()
    ward.bus.start()
    assert until(lambda: all(t[0] == "yes" for b, t in tiles(browser).items()
                             if b not in ("b09", "b10", "b31")), 15), (
        tiles(browser), ward.views[0][1].read_text())
    after = tiles(browser)
    assert after["b10"][3].startswith("not current: silent on the bus")
    assert after["b09"][3].startswith("not current: line away")
    assert "view/bus_lost" not in alarm_list(browser)
    assert not browser.find_element(By.ID, "bus").is_displayed()
    said = ward.views[0][1].read_text()
    for words in ("the ward w1 is read from the bus", "is away (", "is back after",
                  "bed b31 has never been heard", "bed b10 is silent on the bus"):
        assert words in said, said


def sound_log(browser):
    return browser.execute_script("return window.wardPage.sound.log;")


def bursts(log):
    """The pulses logged, parted into bursts (a second's quiet between)."""
    out = []
    for pulse in log:
        if not out or pulse["at"] - out[-1][-1]["at"] > 1.2:
            out.append([])
        out[-1].append(pulse)
    return out


def test_the_sound_s_bursts_and_an_audio_pause_of_two_minutes_broken_by_a_new_alarm(
        ward, browsers):
    # Two minutes in 12 s: longer than a medium alarm's 9 s between bursts.
    speed = 10
    for bed in ("b1", "b2", "b3"):
        ward.add(bed)
        assert ward.published(bed)
    ward.readings["b2"] = HIGH
    ward.start_feeding()
    _, url = ward.view("--beds", "b1,b2,b3")
    browser = browsers(clock_speed=speed)
    open_ward(browser, url)
    assert until(lambda: tiles(browser)["b2"][1] == "high", 10)
    assert sound_log(browser) == []  # nothing before a gesture
    browser.find_element(By.ID, "sound").click()
    assert until(lambda: len(sound_log(browser)) >= 10, 3)
    high = bursts(sound_log(browser))[0]
    starts = [round(p["at"] - high[0]["at"], 3) for p in high]
    assert [p["priority"] for p in high] == ["high"] * 10
    # 3+2, 3+2: three, a longer gap, two, the longest, three, a gap, two.
    assert starts == [0, 0.25, 0.5, 1.0, 1.25, 2.25, 2.5, 2.75, 3.25, 3.5], starts

    # The high alarm ended, a medium one on: three pulses.
    ward.set("b2", NORMAL)
    ward.set("b3", MEDIUM)
    assert until(lambda: tiles(browser)["b3"][1] == "medium" and tiles(browser)["b2"][1] == "none",
                 5)
    assert until(lambda: any(b[0]["priority"] == "medium" for b in bursts(sound_log(browser))), 12)
    medium = next(b for b in bursts(sound_log(browser)) if b[0]["priority"] == "medium")
    assert [round(p["at"] - medium[0]["at"], 3) for p in medium] == [0, 0.4, 0.8]

    # Paused: silent for two minutes of the screen's clock, its end shown.
    # The page sets the symbol's state at each redraw: only its changes
    # are noted, each at the screen's clock.
    watch_pause = """
        const shown = document.getElementById('paused');
        let last = shown.hidden;
        window.pauses = [];
        new MutationObserver(() => {
          if (shown.hidden !== last) window.pauses.push([Date.now(), last = shown.hidden]);
        }).observe(shown, {attributes: true, attributeFilter: ['hidden']});
        return Date.now();"""
    before = browser.execute_script(watch_pause)
    browser.find_element(By.ID, "pause").click()
    after = browser.execute_script("return Date.now();")
    paused_until = browser.execute_script("return window.wardPage.sound.pausedUntil;")
    assert before + 120_000 <= paused_until <= after + 120_000
    assert until(lambda: browser.execute_script("return window.pauses;"), 2)
    assert browser.find_element(By.ID, "paused").is_displayed()
    ends = browser.execute_script(
        "return new Date(arguments[0]).toLocaleTimeString([], {hour12: false});", paused_until)
    assert browser.find_element(By.ID, "paused-until").text == ends
    paused_audio = browser.execute_script("return window.wardPage.audioTime;")
    ended = until(lambda: [p for p in browser.execute_script("return window.pauses;") if p[1]],
                  (120 + 30) / speed)
    ended_audio = browser.execute_script("return window.wardPage.audioTime;")
    assert ended, browser.execute_script("return window.pauses;")
    # Ended at two minutes: never before; within a few redraws after.
    assert 0 <= ended[0][0] - paused_until <= 15_000, ended[0][0] - paused_until
    # Nothing heard meanwhile (a medium burst fell due in it), a burst at once
    # after.
    assert ended_audio - paused_audio > 10
    during = [p["at"] for p in sound_log(browser)
              if paused_audio < p["at"] < ended_audio - 0.5 and not p.get("hushed")]
    assert during == []
    assert until(lambda: [p for p in sound_log(browser)
                          if ended_audio - 0.5 <= p["at"] <= ended_audio + 1.5], 3)

    # Paused again, then a new alarm on another bed: the pause ends with it.
    browser.execute_script(watch_pause)
    browser.find_element(By.ID, "pause").click()
    paused_at = browser.execute_script("return window.wardPage.sound.pausedUntil;") - 120_000
    assert browser.find_element(By.ID, "paused").is_displayed()
    time.sleep(0.5)
    before_alarm = browser.execute_script("return Date.now();")
    ward.set("b1", HIGH)
    ended = until(lambda: [p for p in browser.execute_script("return window.pauses;") if p[1]],
                  TILE_BOUND + 1)
    assert ended
    assert before_alarm <= ended[0][0] < paused_at + 120_000
    assert until(lambda: bursts(sound_log(browser))[-1][0]["priority"] == "high", 10)


def test_the_wall_s_kiosk_the_phone_the_dark_form_and_a_bed_opened(ward, browsers):
    thirty(ward, b05=HIGH, b06=MEDIUM, b07=LOW)
    _, url = ward.view("--beds", ",".join(LISTED), "--silent-after", str(SILENT_AFTER))
    ready = lambda b: until(lambda: all(t[0] == "yes" for k, t in tiles(b).items() if k != "b31")
                            and tiles(b)["b31"][1] == "medium", SILENT_AFTER + 8)

    wall = browsers(size="1920,1080")
    wall.get(url + "?kiosk")
    assert ready(wall)
    layout = wall.execute_script("""
        const view = [innerWidth, innerHeight];
        return {scroll: [document.documentElement.scrollHeight, innerHeight],
          outside: [...document.querySelectorAll('.tile')].filter((t) => {
            const r = t.getBoundingClientRect();
            return r.bottom > view[1] || r.right > view[0] || r.height < 40; }).length,
          tiles: document.querySelectorAll('.tile').length,
          controls: [...document.querySelectorAll('button, input, [tabindex]')].filter(
            (e) => e.offsetParent !== null).map((e) => e.id)};""")
    assert layout["tiles"] == 31
    assert layout["outside"] == 0
    assert layout["scroll"][0] <= layout["scroll"][1]
    assert sorted(layout["controls"]) == ["pause", "sound"]
    wall.find_element(By.CSS_SELECTOR, '.tile[data-bed="b05"]').click()
    assert not wall.find_element(By.ID, "bed").is_displayed()

    phone = browsers(size="390,844")
    phone.get(url)
    assert ready(phone)
    order = phone.execute_script(
        "return [...document.querySelectorAll('.tile')].map((t) => t.dataset.bed);")
    # The alarming first, by priority (then in their places), the rest after.
    assert order[:4] == ["b05", "b06", "b31", "b07"]
    assert order[4:] == [b for b in LISTED if b not in ("b05", "b06", "b07", "b31")]
    above = phone.execute_script("""return document.querySelector('aside').getBoundingClientRect().top
        < document.getElementById('tiles').getBoundingClientRect().top;""")
    assert above

    dark = browsers()
    dark.get(url + "?dark")
    assert until(lambda: dark.execute_script(
        "return getComputedStyle(document.body).backgroundColor;") == "rgb(11, 11, 11)", 5)
    assert ready(dark)
    # The alarming beds only, and all again.
    visible = lambda: dark.execute_script(
        "return [...document.querySelectorAll('.tile')].filter((t) => !t.hidden)"
        ".map((t) => t.dataset.bed);")
    dark.find_element(By.ID, "only-alarming").click()
    assert until(lambda: visible() == ["b05", "b06", "b07", "b31"], 2), visible()
    dark.find_element(By.ID, "only-alarming").click()
    assert until(lambda: visible() == LISTED, 2)
    # A bed opened: its plots and events from the bus, and its station's page.
    dark.find_element(By.CSS_SELECTOR, '.tile[data-bed="b05"]').click()
    assert until(lambda: "frames" in dark.find_element(By.ID, "bed-said").text, 10)
    figures = dark.execute_script("""return [...document.querySelectorAll('#bed-plots figure')]
        .map((f) => [f.dataset.reading, f.querySelector('polyline').getAttribute('points')
        .split(' ').length]);""")
    assert [f[0] for f in figures] == ["heart_rate", "temperature", "battery",
                                       "respiration_rate"]
    assert all(n > 5 for _, n in figures), figures
    link = dark.find_element(By.ID, "bed-page").get_attribute("href")
    station_page = (ward.folder / "station-b05.err").read_text().split("served at ")[1].split()[0]
    assert link == station_page
    assert "heart_rate begins" in dark.find_element(By.ID, "bed-events").text

    # A wall with more alarms on than its list has room for: still every
    # bed, and those left out of the list counted.
    for bed in BEDS[7:20]:
        ward.set(bed, HIGH)
    wall.set_window_size(1920, 600)
    low = lambda: wall.execute_script("""
        const list = [...document.querySelectorAll('#alarms li')];
        return [document.documentElement.scrollHeight <= innerHeight,
          [...document.querySelectorAll('.tile')].every((t) =>
            t.getBoundingClientRect().bottom <= innerHeight),
          list.length, list.filter((l) => !l.hidden).length,
          document.getElementById('more-alarms').textContent];
        """)
    assert until(lambda: low()[:3] == [True, True, 17], 5), low()
    _, _, on, shown_alarms, more = low()
    assert 0 < shown_alarms < on
    assert more == f"and {on - shown_alarms} more alarm{'s' if on - shown_alarms > 1 else ''}, " \
        "each on its tile", more


def test_what_comes_from_the_bus_is_checked_and_shown_as_text(ward, browsers):
    """A state put in the bucket by another than its station (a bus without
    the shipped permissions, a station gone wrong): markup in it is shown
    as text, and what is not a whole JSON object, or too long, is said and
    not shown."""
    for bed in ("b1", "b2"):
        ward.add(bed)
        assert ward.published(bed)
    ward.start_feeding()
    _, url = ward.view("--beds", "b1,b2")
    browser = browsers()
    open_ward(browser, url)
    assert until(lambda: tiles(browser)["b2"][0] == "yes", 10)
    ward.held = True
    ward.kill("b2")
    time.sleep(0.5)
    hostile = {"name": "<img src=x id=pwned>", "readings": [
        {"name": "heart_rate\"><img id=pwned2>", "words": "<b id=bold>hr</b>", "unit": None}],
        "now": "2027-01-01T00:00:00Z", "last_frame": {"time": "2027-01-01T00:00:00Z",
                                                   "heart_rate\"><img id=pwned2>": 1},
        "alarms_on": [{"name": "<i id=italic>", "technical": False, "priority": "high",
                       "since": "2027-01-01T00:00:00Z"}]}
    wire = Wire(ward.bus.port)
    wire.publish("$KV.ward_w1.b2", json.dumps(hostile).encode())
    assert until(lambda: "<b id=bold>hr</b>" in browser.find_element(
        By.CSS_SELECTOR, '.tile[data-bed="b2"]').text, 5)
    assert browser.execute_script(
        "return ['pwned', 'pwned2', 'bold', 'italic'].map((i) => document.getElementById(i));"
    ) == [None, None, None, None]
    assert "<i id=italic>" in browser.find_element(By.ID, "alarms").text
    shown = browser.find_element(By.CSS_SELECTOR, '.tile[data-bed="b2"]').text
    # [legend, what is put under b2]
    for legend, data in [("not JSON", b"{nope"),
                         ("a field forged after the object", b'{"a": 1}, "bed": "b1"'),
                         ("too long", json.dumps({"x": "y" * 7000}).encode())]:
        wire.publish("$KV.ward_w1.b2", data)
    wire.close()
    log = ward.views[0][1]
    assert until(lambda: log.read_text().count("a state under b2 in the ward's bucket is not "
                                               "taken") == 3, 5), log.read_text()
    assert browser.find_element(By.CSS_SELECTOR, '.tile[data-bed="b2"]').text == shown


SHIPPED_CONFIG = Path(__file__).resolve().parent.parent / "packaging" / "nats-ward.conf"


def test_the_view_reads_the_ward_as_the_shipped_views_user_and_no_other(tmp_path):
    port = free_port()
    text = re.sub(r"(?m)^port: 4222$", f"port: {port}", SHIPPED_CONFIG.read_text())
    config = tmp_path / "nats.conf"
    config.write_text(text.replace("/var/lib/nats/jetstream", str(tmp_path / "js")))
    bus = Bus(tmp_path, port=port, config=config).start()
    ward = Ward(MONITOR, tmp_path, bus)
    try:
        def login(name, words):
            path = tmp_path / name
            path.write_text(words + "\n")
            path.chmod(stat.S_IRUSR | stat.S_IWUSR)
            return str(path)
        ward.add("b1", "--bus-credentials", login("b1.bus", "bed-b1:change-me-b1"))
        assert ward.published("b1"), (tmp_path / "station-b1.err").read_text()
        ward.start_feeding()
        _, url = ward.view("--beds", "b1", "--bus-credentials",
                           login("views.bus", "views:change-me-views"))
        board = until(lambda: (lambda b: b if b["beds"][0]["state"] and
                               b["beds"][0]["state"]["last_frame"] else None)(
            json.loads(request(url, "/ward.json")[1])), 10)
        assert board and board["view"]["bus"]["up"] is True, (
            request(url, "/ward.json")[1], ward.views[0][1].read_text())
        status, body = request(url, "/bed.json?bed=b1")
        assert status == 200, body
        assert json.loads(body)["records"][0]["event"] == "watch_began"
        said = ward.views[0][1].read_text()
        assert "Violation" not in said and "cannot be watched" not in said, said
        # Another password: the bus not reached, said, and on every screen.
        _, refused = ward.view("--bus-credentials", login("wrong.bus", "views:wrong"))
        assert said_in(ward.views[1][1], f"the bus {bus.url} is not reached (", 10), \
            ward.views[1][1].read_text()
        assert json.loads(request(refused, "/ward.json")[1])["view"]["bus"]["up"] is False
    finally:
        ward.close()


def said_in(path, words, timeout):
    return until(lambda: words in path.read_text(), timeout)


def request(url, path, method="GET", headers=None):
    host, port = url.split("//")[1].strip("/").split(":")
    c = http.client.HTTPConnection(host, int(port), timeout=10)
    c.request(method, path, headers=headers or {})
    answer = c.getresponse()
    return answer.status, answer.read()


def events(url, last=None, seconds=1.5):
    """The stream's messages for `seconds`: (id, data) each."""
    host, port = url.split("//")[1].strip("/").split(":")
    s = socket.create_connection((host, int(port)), timeout=seconds)
    s.sendall(f"GET /events HTTP/1.1\r\nHost: {host}\r\n".encode() +
              (f"Last-Event-ID: {last}\r\n".encode() if last else b"") + b"\r\n")
    got = b""
    end = time.monotonic() + seconds
    with contextlib.suppress(socket.timeout):
        while time.monotonic() < end:
            s.settimeout(max(0.01, end - time.monotonic()))
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    s.close()
    out = []
    for block in got.split(b"\r\n\r\n", 1)[-1].split(b"\n\n"):
        fields = dict(line.split(": ", 1) for line in block.decode().split("\n") if ": " in line
                      and not line.startswith(":"))
        if "data" in fields:
            out.append((fields.get("id"), json.loads(fields["data"])))
    return out


def steady(state):
    return {k: v for k, v in state.items() if k not in ("now", "length", "missed_now")}


def test_the_view_s_server_its_stream_resumed_and_two_views_that_agree(ward):
    for bed in ("b1", "b2", "b3"):
        ward.add(bed)
        assert ward.published(bed)
    ward.start_feeding()
    _, url = ward.view("--beds", "b1,b2,b3")
    _, other = ward.view()
    # [legend, method, path, headers, status]
    cases = [
        ["the page", "GET", "/", {}, 200],
        ["its script", "GET", "/ward.js", {}, 200],
        ["the board", "GET", "/ward.json", {}, 200],
        ["a name not this view's", "GET", "/ward.json", {"Host": "evil.example"}, 421],
        ["written to", "POST", "/ward.json", {}, 405],
        ["no such page", "GET", "/nope", {}, 404],
        ["a station's route, not the view's", "GET", "/metrics", {}, 404],
        ["no bed", "GET", "/bed.json", {}, 400],
        ["a bed no name can be", "GET", "/bed.json?bed=../b1", {}, 400],
    ]
    for legend, method, path, headers, status in cases:
        assert request(url, path, method, headers)[0] == status, legend

    # The bed's records are the stream's, in order.
    time.sleep(1.5)
    status, body = request(url, "/bed.json?bed=b2")
    assert status == 200
    kept = json.loads(body)["records"]
    wire = Wire(ward.bus.port)
    on_stream = [json.loads(m.data) for m in wire.stream_records("WARD_w1")
                 if m.subject == "ward.w1.bed.b2.record"]
    wire.close()
    assert kept[0]["event"] == "watch_began"
    assert kept == on_stream[:len(kept)] and len(on_stream) - len(kept) <= 8

    # Held still: the two views have the same board.
    ward.held = True
    time.sleep(2.5)
    boards = [json.loads(request(u, "/ward.json")[1]) for u in (url, other)]
    states = [{b["bed"]: steady(b["state"]) for b in board["beds"]} for board in boards]
    assert states[0] == states[1]
    assert sorted(states[0]) == ["b1", "b2", "b3"]

    # A screen that comes back is sent only what changed since its last id;
    # one of another view (a restart) the whole board.
    first = events(url)
    assert sorted(d.get("bed", "view") for _, d in first) == ["b1", "b2", "b3", "view"]
    again = events(url, last=first[-1][0], seconds=1)
    assert all(int(i.split("/")[0]) > int(first[-1][0].split("/")[0]) for i, _ in again)
    assert len(again) < 4
    other_view = events(url, last="3/1-1", seconds=1)
    assert len(other_view) >= 4


def run_view(*args, **kw):
    return subprocess.run([VIEW, *args], capture_output=True, text=True, timeout=10, **kw)


@pytest.mark.parametrize("args, status, said", [
    # [the command line, its status, what it says]
    ([], 2, "--bus and --ward are needed"),
    (["--ward", "w1"], 2, "--bus and --ward are needed"),
    (["--bus", "nats://10.1.2.3:4222", "--ward", "w1"], 2, "reached over TLS only"),
    (["--bus", "nats://u:p@127.0.0.1:4222", "--ward", "w1"], 2, "user or password"),
    (["--bus", "nats://127.0.0.1:4222", "--ward", "w 1"], 2, "--ward needs"),
    (["--bus", "nats://127.0.0.1:4222", "--ward", "w1", "--beds", "b1,b1"], 2, "--beds needs"),
    (["--bus", "nats://127.0.0.1:4222", "--ward", "w1", "--beds", "b1,,b2"], 2, "--beds needs"),
    (["--bus", "nats://127.0.0.1:4222", "--ward", "w1", "--silent-after", "0"], 2,
     "--silent-after needs"),
    (["--bus", "nats://127.0.0.1:4222", "--ward", "w1", "--listen", "here"], 2, "--listen"),
    (["--bus", "nats://127.0.0.1:4222", "--ward", "w1", "extra"], 2, "nothing is taken after"),
    (["--frobnicate"], 2, "unknown option"),
    (["--bus"], 2, "needs a value"),
    (["--help"], 0, "Usage: ward_view --bus URL --ward W"),
    (["--version"], 0, "ward_view "),
])
def test_a_command_line(args, status, said):
    done = run_view(*args)
    assert done.returncode == status, done
    assert said in (done.stdout if status == 0 else done.stderr), done
    if status == 2:
        assert done.stderr.endswith("Try 'ward_view --help' for the options.\n")


def test_credentials_anyone_may_read_or_a_port_in_use_end_it_at_once(tmp_path):
    creds = tmp_path / "views.bus"
    creds.write_text("views:secret\n")
    creds.chmod(stat.S_IRUSR | stat.S_IWUSR | stat.S_IROTH)
    done = run_view("--bus", "nats://127.0.0.1:1", "--ward", "w1", "--bus-credentials", str(creds))
    assert done.returncode == 1 and "can be read by every user" in done.stderr, done
    assert "secret" not in done.stderr
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        done = run_view("--bus", "nats://127.0.0.1:1", "--ward", "w1", "--listen", str(port))
    assert done.returncode == 1 and "cannot serve the ward's page" in done.stderr, done
