// The ward's alarm sound, as IEC 60601-1-8 gives it: a burst of pulses for
// a high priority alarm (ten, as 3+2, 3+2) and a medium one (three), none
// for a low one; repeated while the alarm is on.  Audio paused at this
// screen for two minutes, ended early by a new alarm condition; the view's
// own technical alarms (its bus lost, a station silent on the bus, a bed
// never heard) are not paused.
//
// The decisions are plain functions of the alarms and a clock (tested
// under node); the audio is the browser's Web Audio, once the person has
// turned it on (a browser plays nothing before a gesture).

export const PAUSE_MS = 2 * 60 * 1000;

// Each burst: its pulses' starts (ms from the burst's start), a pulse's
// length, its tone, and the quiet after a burst before the next.
export const BURSTS = {
  high: {starts: [0, 250, 500, 1000, 1250, 2250, 2500, 2750, 3250, 3500], pulseMs: 150,
    hz: 660, quietMs: 4500},
  medium: {starts: [0, 400, 800], pulseMs: 200, hz: 520, quietMs: 8000},
};

export function makeSound() {
  return {on: false, pausedUntil: 0, pausedKeys: new Set(), log: [], nextAt: 0, last: null,
    pending: []};
}

// The person pauses the audio (or, paused, un-pauses it): the alarms on now
// are heard again after PAUSE_MS, or as soon as a new one begins.
export function pauseAudio(sound, alarms, now) {
  if (now < sound.pausedUntil) {
    sound.pausedUntil = 0;
    return;
  }
  sound.pausedUntil = now + PAUSE_MS;
  sound.pausedKeys = new Set(alarms.filter((a) => !a.own).map((a) => a.key));
}

// What sounds now: the highest priority of the audible alarms (null:
// none), whether the audio is paused, and until when.  A paused screen
// that sees an alarm it had not seen when paused is paused no more.
export function soundNow(sound, alarms, now) {
  if (now < sound.pausedUntil &&
      alarms.some((a) => !a.own && !sound.pausedKeys.has(a.key))) {
    sound.pausedUntil = 0;
  }
  const paused = now < sound.pausedUntil;
  let priority = null;
  for (const a of alarms) {
    if (paused && !a.own) continue;
    if (a.priority === 'high') priority = 'high';
    else if (a.priority === 'medium' && priority === null) priority = 'medium';
  }
  return {priority, paused, pausedUntil: paused ? sound.pausedUntil : 0};
}

// Plays a burst when one is due, by the audio's own clock (seconds); each
// pulse started is logged: {priority, at, length, hz, wall: the page's
// clock when it was handed over}.  With nothing to
// sound (the alarms ended, or paused), the pulses not yet played are
// stopped (logged hushed), and the next alarm sounds at once.
export function playDue(sound, audio, priority) {
  if (audio === null) return;
  const t0 = audio.currentTime;
  sound.pending = sound.pending.filter((p) => p.entry.at + p.entry.length > t0);
  if (!sound.on || priority === null) {
    for (const p of sound.pending) {
      if (p.entry.at > t0) {
        p.tone.stop(t0);
        p.entry.hushed = true;
      }
    }
    sound.pending = [];
    sound.nextAt = Math.min(sound.nextAt, t0);
    return;
  }
  // A high alarm does not wait out a medium one's quiet.
  if (t0 < sound.nextAt && !(priority === 'high' && sound.last === 'medium')) return;
  sound.last = priority;
  const burst = BURSTS[priority];
  for (const start of burst.starts) {
    const at = t0 + start / 1000;
    const length = burst.pulseMs / 1000;
    const tone = audio.createOscillator();
    const level = audio.createGain();
    // A square wave: a fundamental with its harmonics, as the standard asks.
    tone.type = 'square';
    tone.frequency.value = burst.hz;
    level.gain.value = 0.15;
    tone.connect(level).connect(audio.destination);
    tone.start(at);
    tone.stop(at + length);
    const entry = {priority, at, length, hz: burst.hz, wall: Date.now()};
    sound.log.push(entry);
    sound.pending.push({tone, entry});
  }
  const last = burst.starts[burst.starts.length - 1];
  sound.nextAt = t0 + (last + burst.pulseMs + burst.quietMs) / 1000;
}
