// The page's series and words as plain functions, under node --test: what
// the browser tests cannot reach without a browser.
import {test} from 'node:test';
import assert from 'node:assert/strict';

import {Series, TIER_ROWS} from '../../monitor/page/series.js';
import {axisTime, clockAt, counted, eventText, figuresText, span, summaryText} from
  '../../monitor/page/words.js';

test('a month of frames is kept in bounded rows with every spike and gap', () => {
  // A 20 s unit's month (129,600 frames), one spike, one dip, one silence.
  const s = new Series();
  const start = Date.UTC(2026, 0, 1);
  for (let i = 0; i < 129600; i++) {
    const at = new Date(start + i * 20000);
    if (i === 50000) s.push([at, null, null, null, null]);
    else s.push([at, i === 7001 ? 250 : 72, i === 90001 ? 3 : 70, 12, 16]);
  }
  const rows = s.rows();
  const values = (c) => rows.filter((r) => r[c] !== null).map((r) => r[c]);
  assert.equal(s.frames, 129599);
  assert.ok(rows.length < 20000, `${rows.length} rows`);
  assert.equal(Math.max(...values(1)), 250);
  assert.equal(Math.min(...values(2)), 3);
  assert.equal(rows.filter((r) => r[1] === null).length, 1);
  assert.ok(rows.every((r, i) => i === 0 || rows[i - 1][0] <= r[0]));
  // The newest rows are kept as they came.
  assert.deepEqual(s.last(), [new Date(start + 129599 * 20000), 72, 70, 12, 16]);
  assert.ok(s.tiers[0].length <= TIER_ROWS);
});

test('the rows from a moment begin with the one before it', () => {
  const s = new Series();
  for (let i = 0; i < 10; i++) s.push([new Date(i * 1000), i]);
  assert.deepEqual(s.rows(4500).map((r) => r[1]), [4, 5, 6, 7, 8, 9]);
  assert.deepEqual(s.rows(-Infinity).length, 10);
  assert.deepEqual(s.rows(20000).map((r) => r[1]), [9]);
});

test('spans, counts and axis labels as a person reads them', () => {
  // [what is said, what it is said of]
  const cases = [
    ['0.0 s', span(0)],
    ['9.9 s', span(9.94)],
    ['10 s', span(10)],
    ['59 s', span(59.4)],
    ['1 min 0 s', span(60)],
    ['59 min 59 s', span(3599)],
    ['1 h 0 min', span(3600)],
    ['26 h 5 min', span(26 * 3600 + 300)],
    ['1 frame', counted(1, 'frame')],
    ['0 frames', counted(0, 'frame')],
    ['2 watches', counted(2, 'watch', 'watches')],
    // Midnight is its date; a whole minute its hour and minute; a fast
    // unit's ticks their tenths.
    ['01-02', axisTime(new Date(2026, 0, 2, 0, 0, 0))],
    ['13:05', axisTime(new Date(2026, 0, 2, 13, 5, 0))],
    ['13:05:07', axisTime(new Date(2026, 0, 2, 13, 5, 7))],
    ['13:05:07.2', axisTime(new Date(2026, 0, 2, 13, 5, 7, 250))],
  ];
  for (const [said, got] of cases) assert.equal(got, said);
});

test('a time is dated only off the day the watch began', () => {
  const began = new Date(2026, 0, 1, 23, 59, 0).toISOString();
  // [the moment, what is said of it]
  const cases = [
    [new Date(2026, 0, 1, 23, 59, 30), '23:59:30'],
    [new Date(2026, 0, 2, 0, 0, 30), '2026-01-02 00:00:30'],
  ];
  for (const [at, said] of cases) assert.equal(clockAt(at.toISOString(), began), said);
  // No day to go by: the moment's own.
  assert.equal(clockAt(new Date(2026, 0, 2, 1, 2, 3).toISOString(), null), '01:02:03');
});

test('each event as its list says it', () => {
  const clock = (iso) => `<${iso}>`;
  // [the record, what the list says]
  const cases = [
    [{event: 'overdue', silence: 30}, 'overdue: no frame for 30 s'],
    [{event: 'resumed', time: 't', frame: 7, silence: 61, missed: 1},
      'Frames again at <t>: frame 7 after a silence of 1 min 1 s, 1 frame missed.'],
    [{event: 'hangup', absent: true}, 'the line not there yet'],
    [{event: 'hangup', absent: false}, 'the line hung up'],
    [{event: 'reconnected', time: 't', away: 5}, 'The line is back at <t>, after 5.0 s away.'],
    [{event: 'discarded', bytes: 3}, 'discarded 3 bytes: not a whole frame'],
    [{event: 'watch_began', device: '/dev/ttyUSB0', name: 'bed 4'},
      'a watch began of /dev/ttyUSB0 (bed 4)'],
    [{event: 'watch_ended', said: false},
      'the watch ended without a word (the monitor was killed or failed): its last record'],
    [{event: 'something new'}, 'something new'],
  ];
  for (const [record, said] of cases) assert.equal(eventText(record, clock), said);
});

test('the figures and a span\'s summary give every count with its unit', () => {
  const f = {frames: 1, dropped: 2, silences: 1, missed: 3, hangups: 0, intervals: 2,
    min: 19.9, median: 20, max: 20.1};
  assert.equal(figuresText(f, 0), '1 frame, 2 bytes dropped, 1 silence, 3 frames missed, ' +
      '0 hang-ups; intervals min/median/max 19.900/20.000/20.100 s');
  // The silence now is counted with the rest, and said apart.
  assert.equal(figuresText({...f, intervals: 0}, 2), '1 frame, 2 bytes dropped, 1 silence, ' +
      '5 frames missed (2 in the silence now), 0 hang-ups; no interval yet');
  const m = {frames: 0, silences: 1, missed: 4, hangups: 1, dropped: 0,
    alarms: {high: 0, medium: 1, low: 0}};
  assert.equal(summaryText(m, () => ''), 'No frame is kept in the span on screen; 1 silence, ' +
      '4 frames missed, 1 hang-up, 0 bytes dropped; alarms begun: 0 high, 1 medium, 0 low.');
  const readings = Object.fromEntries(['heart_rate', 'temperature', 'battery', 'respiration_rate']
    .map((name, i) => [name, {min: i, max: i + 1, mean: i + 0.5}]));
  const text = summaryText({...m, frames: 1, watches: 1, intervals: 0, readings,
    first: '2026-01-01T00:00:00Z', last: '2026-01-01T00:00:00Z'},
  (name) => (name === 'temperature' ? ' °C' : ''));
  assert.match(text, /: 1 frame of 1 watch; no interval; heart rate 0–1 \(mean 0.5\), /);
  assert.match(text, /temperature 1–2 °C \(mean 1.5\)/);
});
