// The page's record model under node --test: what the page knows and says
// of a watch from the records it is sent, without a browser.
import {test} from 'node:test';
import assert from 'node:assert/strict';

import {ageOf, alarmLines, bannerOf, labelOf, makeWatch, missedSoFar, plotWindow, takeMessage,
  titleOf} from '../../monitor/page/model.js';

const PERIOD = 20;
const ago = (s) => new Date(Date.now() - s * 1000).toISOString();
// A moment as the page words it: its time of day, after its date when the
// watch (begun ten minutes before) spans midnight.
const MOMENT = String.raw`(?:\d{4}-\d\d-\d\d )?\d\d:\d\d:\d\d`;

// A watch fed `records` ([number, record], in the watch 'w1' unless given)
// with /state saying the period and when it began.
function fed(records, {id = 'w1', started = ago(600), earlier = false, state = {}} = {}) {
  const watch = makeWatch();
  watch.state = {period: PERIOD, started, device: '/dev/ttyUSB0', ...state};
  for (const [n, r] of records) takeMessage(watch, `${n}/${id}`, JSON.stringify(r), earlier);
  return watch;
}

const frame = (n, s, more = {}) => ({time: ago(s), frame: n, interval: PERIOD, heart_rate: 70 + n,
  temperature: 36, battery: 12, respiration_rate: 14, ...more});
const alarm = (change, s, more = {}) => ({event: 'alarm', time: ago(s), alarm: 'heart_rate',
  kind: 'physiological', change, priority: 'high', value: 150, low: 50, high: 120, ...more});

test('a record given again is taken once, and another watch forgets the one before', () => {
  const watch = fed([[1, frame(1, 40)], [2, frame(2, 20)], [2, frame(2, 20)],
    [3, {event: 'discarded', time: ago(10), bytes: 5}]]);
  assert.equal(watch.readings.frames, 2);
  assert.equal(watch.lastFrame.frame, 2);
  assert.equal(watch.listed.length, 1);
  // A restart on the same address: a new identity, numbered from 1 again.
  const asksState = takeMessage(watch, '1/w2', JSON.stringify(frame(1, 1)), false);
  assert.equal(asksState, true);
  assert.equal(watch.cleared, true);
  assert.equal(watch.readings.frames, 1);
  assert.equal(watch.state, null);
  // Nothing of the watch before is left to be listed as this one's.
  assert.deepEqual(watch.listed, []);
  assert.match(watch.said, /^A new watch began at \d\d:\d\d:\d\d; the one before ended at /);
  assert.ok(watch.toAnnounce.includes(watch.said));
});

test('the banner says the first of the review, the end, the line away, a silence, a return', () => {
  const overdue = {event: 'overdue', time: ago(10), silence: 30, last_frame: 3,
    last_time: ago(40)};
  // [legend, records, /state's extra, the banner's kind, its words]
  const cases = [
    ['live frames', [[1, frame(1, 5)]], {}, null, null],
    ['a silence', [[1, frame(3, 40)], [2, overdue]],
      {overdue_since: overdue.time, missed_now: 1}, 'overdue',
      new RegExp(`^Frame overdue since ${MOMENT}: the last, frame 3, at ${MOMENT}; 1 frame missed`)],
    ['the line away over a silence', [[1, overdue], [2, {event: 'hangup', time: ago(5)}]], {},
      'away', /^The line is away: hung up at .*, 5\.\d s ago; waiting for it to come back\.$/],
    ['the end over all', [[1, overdue], [2, {event: 'summary', time: ago(1)}]], {}, 'ended',
      new RegExp(`^The watch ended at ${MOMENT}\\.$`)],
    ['frames again, a minute\'s news', [[1, overdue], [2, {event: 'resumed', time: ago(30),
      frame: 4, silence: 60, missed: 2}]], {}, 'back', /^Frames again at /],
    ['frames again, old news', [[1, overdue], [2, {event: 'resumed', time: ago(90),
      frame: 4, silence: 60, missed: 2}]], {}, null, null],
    ['a review over all', [[1, overdue]], {review: {first: ago(900), last: ago(300)}}, 'review',
      /^A stored watch, reviewed: .* No line is watched; nothing here is current\.$/],
  ];
  for (const [legend, records, state, kind, words] of cases) {
    const watch = fed(records, {state});
    const banner = bannerOf(watch, missedSoFar(watch));
    assert.equal(banner.kind, kind, legend);
    if (words === null) assert.equal(banner.text, null, legend);
    else assert.match(banner.text, words, legend);
  }
});

test('the frames missed so far are the monitor\'s count, once it knows of the silence', () => {
  const overdue = {event: 'overdue', time: ago(10), silence: 30, last_frame: 3,
    last_time: ago(40)};
  // [legend, /state's extra, the count, the banner's words after the last frame's]
  const cases = [
    ['the monitor\'s answer of this silence', {overdue_since: overdue.time, missed_now: 2}, 2,
      new RegExp(`at ${MOMENT}; 2 frames missed so far\\.$`)],
    ['an answer from before it: no count yet', {overdue_since: null, missed_now: 0}, null,
      new RegExp(`at ${MOMENT}\\.$`)],
    ['an answer of an earlier silence', {overdue_since: ago(100), missed_now: 5}, null,
      new RegExp(`at ${MOMENT}\\.$`)],
  ];
  for (const [legend, state, count, words] of cases) {
    const watch = fed([[1, overdue]], {state});
    assert.equal(missedSoFar(watch), count, legend);
    assert.match(bannerOf(watch, missedSoFar(watch)).text, words, legend);
  }
  // None once a frame comes, or the watch has ended.
  const now = {overdue_since: overdue.time, missed_now: 2};
  assert.equal(missedSoFar(fed([[1, overdue], [2, frame(4, 0)]], {state: now})), 0);
  assert.equal(missedSoFar(fed([[1, overdue], [2, {event: 'summary', time: ago(0)}]],
      {state: now})), 0);
});

test('readings are current only while nothing says otherwise', () => {
  const all = ['heart_rate', 'temperature', 'battery', 'respiration_rate'];
  // [legend, records, the connection lost, the readings not current]
  const cases = [
    ['a fresh frame', [[1, frame(1, 2)]], false, []],
    ['a frame a period and a half old', [[1, frame(1, 31)]], false, all],
    ['a silence said', [[1, frame(1, 2)], [2, {event: 'overdue', time: ago(1), silence: 30}]],
      false, all],
    ['the line away', [[1, frame(1, 2)], [2, {event: 'hangup', time: ago(1)}]], false, all],
    ['the watch ended', [[1, frame(1, 2)], [2, {event: 'summary', time: ago(1)}]], false, all],
    ['the connection lost', [[1, frame(1, 2)]], true, all],
    ['one alarm unknown', [[1, frame(1, 2)], [2, alarm('begins', 2)], [3, alarm('unknown', 1)]],
      false, ['heart_rate']],
  ];
  for (const [legend, records, lost, stale] of cases) {
    const watch = fed(records);
    watch.lost = lost;
    const age = ageOf(watch);
    assert.deepEqual(all.filter((name) => age.stale[name] !== null), stale, legend);
  }
  assert.equal(ageOf(fed([])), null);
});

test('an alarm on keeps when it began, shows the reading now and is gone at its end', () => {
  const watch = fed([[1, alarm('begins', 30, {priority: 'medium', value: 125})],
    [2, {...alarm('begins', 25), alarm: 'unit_silent', kind: 'technical', priority: 'low',
      value: undefined}],
    [3, alarm('raised', 20, {value: 150})], [4, frame(90, 10, {heart_rate: 160})]]);
  const lines = alarmLines(watch);
  // The highest first; its value the last frame's; its beginning the first.
  assert.deepEqual(lines.map((l) => [l.alarm, l.priority, l.unknown]),
      [['heart_rate', 'high', false], ['unit_silent', 'low', false]]);
  assert.match(lines[0].text, /^!!! high: heart rate 160 \(limits 50:120\), since /);
  assert.equal(watch.alarms.get('heart_rate').since, watch.listed[0].record.time);
  assert.match(titleOf(watch), /^!!! high heart rate: \/dev\/ttyUSB0: status_monitor$/);
  watch.lost = true;
  assert.match(titleOf(watch), /^connection lost: !!! high heart rate unknown: /);
  assert.match(alarmLines(watch)[0].text, /unknown, the connection to the monitor lost/);
  watch.lost = false;
  takeMessage(watch, '5/w1', JSON.stringify(alarm('ends', 5, {lasted: 25})), false);
  assert.deepEqual(alarmLines(watch).map((l) => l.alarm), ['unit_silent']);
  // Nothing is on once the watch has ended.
  takeMessage(watch, '6/w1', JSON.stringify({event: 'summary', time: ago(1)}), false);
  assert.deepEqual(alarmLines(watch), []);
  assert.match(titleOf(watch), /^ended: /);
});

test('only news is read out, and an earlier watch\'s records are never current', () => {
  const watch = fed([[1, alarm('begins', 60)], [2, alarm('ends', 3, {lasted: 57})]]);
  assert.deepEqual(watch.toAnnounce, ['!!! high alarm off: heart rate 150']);
  const earlier = fed([[1, frame(1, 100)], [2, alarm('begins', 90)],
    [3, {event: 'hangup', time: ago(80)}]], {earlier: true});
  assert.equal(earlier.lastFrame, null);
  assert.equal(earlier.alarms.size, 0);
  assert.equal(earlier.away, null);
  assert.equal(earlier.readings.frames, 1);
  assert.ok(earlier.listed.every((item) => item.earlier && /^earlier watch: /.test(item.text)));
  assert.deepEqual(earlier.toAnnounce, []);
});

test('a silence is a gap in the plot, and the plot reaches no further than there is', () => {
  const watch = fed([[1, frame(1, 100)], [2, frame(2, 80)], [3, frame(3, 40)]],
      {started: ago(300)});
  assert.deepEqual(watch.readings.rows().map((r) => r[1]), [71, 72, null, 73]);
  // The last ten minutes, but not from before the watch began (five ago).
  watch.windowS = 600;
  const [from, to] = plotWindow(watch);
  assert.ok(Math.abs(to - Date.now()) < 1000);
  assert.equal(from, Date.parse(watch.state.started));
  // An ended watch's view ends with it.
  takeMessage(watch, '4/w1', JSON.stringify({event: 'summary', time: ago(30)}), false);
  assert.equal(plotWindow(watch)[1], Date.parse(watch.ended.time));
});

test('the readings\' words, units and the overdue bound are the monitor\'s, once it says them', () => {
  const readings = [{name: 'heart_rate', words: 'pulse', unit: '/min'},
    {name: 'temperature', words: 'temperature', unit: null}];
  // [legend, /state's extra, is a frame 12 s old late, the heart rate's label]
  const cases = [
    ['the page\'s own until /state says', {}, false, 'heart rate'],
    ['the monitor\'s bound and words', {overdue_after: 10, readings}, true, 'pulse (/min)'],
  ];
  for (const [legend, state, late, label] of cases) {
    const watch = fed([[1, frame(1, 24)], [2, frame(2, 12)]], {state});
    assert.equal(ageOf(watch).late, late, legend);
    assert.equal(labelOf(watch, 'heart_rate'), label, legend);
    // A gap drawn where the bound says a frame was missed.
    assert.equal(watch.readings.rows().some((r) => r[1] === null), late, legend);
  }
});
