// The ward page's model under node --test: what a tile, the alarm list and
// a phone's order say of the beds the view has sent, without a browser.
import {test} from 'node:test';
import assert from 'node:assert/strict';

import {ageWords, bedOrder, bedTile, makeWard, takeMessage, wardAlarms} from
  '../../ward/page/ward_model.js';

const NOW = Date.parse('2027-01-04T12:00:00Z');
const at = (s) => new Date(NOW - s * 1000).toISOString();

const READINGS = [{name: 'heart_rate', words: 'heart rate', unit: '/min'},
  {name: 'temperature', words: 'temperature', unit: null},
  {name: 'battery', words: 'battery', unit: '%'},
  {name: 'respiration_rate', words: 'respiration rate', unit: '/min'}];

// A station's state: its last frame `age` seconds before it put the state
// (when `heard` seconds ago), with the alarms and fields given.
function state({age = 1, alarms = [], ...more} = {}) {
  return {name: 'unit', readings: READINGS, units: {heart_rate: '/min', battery: '%'},
    now: at(0), ended: false, overdue_since: null, away_since: null,
    last_frame: {frame: 3, time: at(age), heart_rate: 150, temperature: 37, battery: 15,
      respiration_rate: 12},
    alarms_on: alarms, ...more};
}

// A ward: the view's item (the bus up unless given), then each bed.
function ward(beds, {up = true, order = Object.keys(beds)} = {}) {
  const w = makeWard();
  takeMessage(w, {kind: 'view', ward: 'w1', view: 'v', now: new Date(NOW).toISOString(),
    bus: {up, since: at(100), words: up ? 'nats://x' : 'connection refused'},
    silent_after: 15, beds: order});
  for (const [bed, b] of Object.entries(beds)) {
    takeMessage(w, {kind: 'bed', bed, expected: true, heard: at(b.heard ?? 0),
      silent_since: b.silent_since ?? null, never: b.never ?? null,
      state: b.state === undefined ? state() : b.state});
  }
  w.clockOffset = 0;
  return w;
}

const alarm = (name, priority, since, technical = false) =>
  ({name, priority, since: at(since), technical});

test('a tile is current only while every hop is: the bus, the station, its line, its frames', () => {
  // [legend, bed, the ward's settings, what the tile says is not current]
  const cases = [
    ['live', {}, {}, null],
    ['the bus lost', {}, {up: false}, 'the bus is lost'],
    ['never heard', {never: at(5), state: null}, {}, 'never heard'],
    ['listed, nothing yet', {state: null}, {}, 'not heard yet'],
    ['silent on the bus', {silent_since: at(3)}, {}, 'silent on the bus'],
    ['its watch ended', {state: state({ended: true})}, {}, 'watch ended'],
    ['its line away', {state: state({away_since: at(8)})}, {}, 'line away'],
    ['its frame overdue', {state: state({overdue_since: at(2)})}, {}, 'frame overdue'],
    ['no frame yet', {state: state({last_frame: null})}, {}, 'no frame yet'],
  ];
  for (const [legend, bed, settings, why] of cases) {
    const t = bedTile(ward({b1: bed}, settings), 'b1', NOW);
    assert.equal(t.notCurrent, why, legend);
    assert.equal(t.current, why === null, legend);
  }
});

test('a frame\'s age is its age when put, by the station\'s clock, and the time since', () => {
  // The station's clock 1 h ahead of the view's: its own two moments agree.
  const skewed = state({now: new Date(NOW + 3600e3 - 4000).toISOString(),
    last_frame: {time: new Date(NOW + 3600e3 - 6000).toISOString(), heart_rate: 70}});
  const t = bedTile(ward({b1: {heard: 4, state: skewed}}), 'b1', NOW);
  assert.ok(Math.abs(t.age - 6) < 1e-9, t.age);
  assert.equal(t.readings[0].value, 70);
  assert.equal(t.readings[1].value, null);
});

test('the ward\'s alarms: by priority, then the oldest first, each once, the bus lost on top', () => {
  const w = ward({
    b1: {state: state({alarms: [alarm('heart_rate', 'high', 30)]})},
    b2: {state: state({alarms: [alarm('respiration_rate', 'medium', 50),
      alarm('heart_rate', 'high', 10)]})},
    b3: {silent_since: at(40)},
    b4: {never: at(60), state: null},
    b5: {state: state({alarms: [alarm('battery', 'low', 90), alarm('line_away', 'high', 5, true)]})},
    b6: {state: state({ended: true, alarms: [alarm('heart_rate', 'high', 99)]})},
  });
  const list = wardAlarms(w, NOW).map((a) => `${a.bed} ${a.name} ${a.priority}`);
  assert.deepEqual(list, [
    'b1 heart_rate high', 'b2 heart_rate high', 'b5 line_away high',
    'b4 never_heard medium', 'b2 respiration_rate medium', 'b3 station_silent medium',
    'b5 battery low']);
  // The bus lost: its alarm first; a station's silence is not judged
  // without the bus.
  w.view.bus.up = false;
  const lost = wardAlarms(w, NOW).map((a) => `${a.bed} ${a.name}`);
  assert.equal(lost[0], ' bus_lost');
  assert.ok(!lost.includes('b3 station_silent'));
  // A reading's alarm in words a person reads, with its value and unit.
  assert.equal(bedTile(w, 'b1', NOW).alarms[0].words, 'heart rate 150 /min');
});

test('a phone puts the alarming beds first, by priority, the others in their places', () => {
  const w = ward({
    b1: {}, b2: {state: state({alarms: [alarm('battery', 'low', 5)]})},
    b3: {}, b4: {state: state({alarms: [alarm('heart_rate', 'high', 5)]})},
    b5: {state: state({alarms: [alarm('respiration_rate', 'medium', 5)]})},
  });
  assert.deepEqual(bedOrder(w, NOW, false), ['b1', 'b2', 'b3', 'b4', 'b5']);
  assert.deepEqual(bedOrder(w, NOW, true), ['b4', 'b5', 'b2', 'b1', 'b3']);
});

test('ages in a tile\'s room', () => {
  // [seconds, words]
  const cases = [[null, ''], [0.4, '0 s'], [59.9, '59 s'], [60, '1 min'], [3599, '59 min'],
    [7300, '2 h']];
  for (const [s, words] of cases) assert.equal(ageWords(s), words, String(s));
});
