// The ward page's sound under node --test: which priority sounds, the
// audio pause and what breaks through it, and the bursts' pulses as the
// page hands them to Web Audio (a stand-in that records each call).
import {test} from 'node:test';
import assert from 'node:assert/strict';

import {BURSTS, PAUSE_MS, makeSound, pauseAudio, playDue, soundNow} from
  '../../ward/page/ward_sound.js';

const T = 1_000_000;
const bed = (key, priority) => ({key, priority, own: false});
const own = (key, priority) => ({key, priority, own: true});

test('the highest priority sounds; a low one never does', () => {
  // [legend, alarms, what sounds]
  const cases = [
    ['none', [], null],
    ['low only', [bed('a', 'low')], null],
    ['medium', [bed('a', 'low'), bed('b', 'medium')], 'medium'],
    ['high over medium', [bed('b', 'medium'), bed('c', 'high')], 'high'],
    ['the view\'s own', [own('bus', 'high')], 'high'],
  ];
  for (const [legend, alarms, priority] of cases) {
    assert.equal(soundNow(makeSound(), alarms, T).priority, priority, legend);
  }
});

test('audio paused two minutes, ended by a new condition, never the view\'s own', () => {
  const sound = makeSound();
  const on = [bed('b1/heart_rate/t', 'high')];
  pauseAudio(sound, on, T);
  // [legend, alarms, moment, paused, what sounds]
  const cases = [
    ['paused', on, T + 1000, true, null],
    ['nearly two minutes', on, T + PAUSE_MS - 1, true, null],
    ['the view\'s own alarm sounds through', [...on, own('view/bus_lost', 'high')], T + 5000,
      true, 'high'],
    ['two minutes', on, T + PAUSE_MS, false, 'high'],
  ];
  for (const [legend, alarms, now, paused, priority] of cases) {
    const s = soundNow(sound, alarms, now);
    assert.equal(s.paused, paused, legend);
    assert.equal(s.priority, priority, legend);
  }
  // Paused again, then a new condition on another bed: the pause is over.
  pauseAudio(sound, on, T + PAUSE_MS);
  assert.equal(soundNow(sound, on, T + PAUSE_MS + 10).paused, true);
  const more = [...on, bed('b2/respiration_rate/t', 'medium')];
  assert.deepEqual(soundNow(sound, more, T + PAUSE_MS + 20),
      {priority: 'high', paused: false, pausedUntil: 0});
  // Pressed while paused: the pause ends.
  pauseAudio(sound, more, T + PAUSE_MS + 30);
  pauseAudio(sound, more, T + PAUSE_MS + 40);
  assert.equal(soundNow(sound, more, T + PAUSE_MS + 50).paused, false);
});

// A stand-in for Web Audio's context: its clock, and each tone's start
// and stop.
function audioAt(seconds) {
  const tones = [];
  return {
    currentTime: seconds, destination: {}, tones,
    createGain: () => ({gain: {}, connect: (x) => x}),
    createOscillator() {
      const tone = {frequency: {}, connect: (x) => x, start(t) { this.at = t; },
        stop(t) { this.until = t; this.stops = (this.stops || 0) + 1; }};
      tones.push(tone);
      return tone;
    },
  };
}

test('a burst: high ten pulses as 3+2, 3+2; medium three; repeated after its quiet', () => {
  // [priority, pulses, the gaps between pulse starts that part the groups]
  const cases = [['high', 10, [3, 5, 8]], ['medium', 3, []]];
  for (const [priority, count, groupsAfter] of cases) {
    const sound = makeSound();
    sound.on = true;
    const audio = audioAt(10);
    playDue(sound, audio, priority);
    assert.equal(audio.tones.length, count, priority);
    const starts = audio.tones.map((t) => t.at - 10);
    const gaps = starts.slice(1).map((s, i) => s - starts[i]);
    const shortest = Math.min(...gaps);
    // A group's pulses are evenly spaced; a longer gap parts the groups.
    const parted = gaps.map((g, i) => [g, i + 1]).filter(([g]) => g > shortest * 1.5)
        .map(([, i]) => i);
    assert.deepEqual(parted, groupsAfter, priority);
    for (const t of audio.tones) {
      assert.ok(Math.abs(t.until - t.at - BURSTS[priority].pulseMs / 1000) < 1e-9);
      assert.equal(t.frequency.value, BURSTS[priority].hz);
    }
    // Nothing more until the burst and its quiet are over.
    audio.currentTime = 10 + (starts[count - 1] + 0.1);
    playDue(sound, audio, priority);
    assert.equal(audio.tones.length, count, `${priority}: during the quiet`);
    audio.currentTime = sound.nextAt;
    playDue(sound, audio, priority);
    assert.equal(audio.tones.length, 2 * count, `${priority}: after the quiet`);
  }
});

test('nothing plays before sound is turned on; a high alarm does not wait out a medium one', () => {
  const sound = makeSound();
  const audio = audioAt(0);
  playDue(sound, audio, 'high');
  assert.equal(audio.tones.length, 0);
  sound.on = true;
  playDue(sound, audio, 'medium');
  audio.currentTime = 1.5;
  playDue(sound, audio, 'high');
  assert.equal(audio.tones.length, 3 + 10);
  assert.equal(audio.tones[3].at, 1.5);
  // The pulses are logged for whoever inspects the page.
  assert.deepEqual(sound.log.map((p) => p.priority).slice(2, 4), ['medium', 'high']);
});

test('paused or ended, the burst\'s pulses not yet played are stopped, and the next sounds at once', () => {
  const sound = makeSound();
  sound.on = true;
  const audio = audioAt(20);
  playDue(sound, audio, 'high');
  audio.currentTime = 21.1;  // three pulses played, the fourth sounding
  playDue(sound, audio, null);
  // [legend, pulse, stopped at once]
  const cases = [['played', 0, false], ['played', 2, false], ['sounding', 3, false],
    ['to come', 4, true], ['the last', 9, true]];
  for (const [legend, i, stopped] of cases) {
    assert.equal(audio.tones[i].until === 21.1, stopped, `${legend} ${i}`);
    assert.equal(!!sound.log[i].hushed, stopped, `${legend} ${i}`);
  }
  audio.currentTime = 22;
  playDue(sound, audio, 'medium');
  assert.equal(audio.tones.length, 13);
  assert.equal(audio.tones[10].at, 22);
});
