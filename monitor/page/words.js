// What the page says, as plain functions of what it is given: the readings'
// and alarms' names, times of day, spans, and each record's and figure's
// words.  Nothing here reads the page or the clock.
export const READINGS = ['heart_rate', 'temperature', 'battery', 'respiration_rate'];
export const WORDS = {heart_rate: 'heart rate', temperature: 'temperature', battery: 'battery',
  respiration_rate: 'respiration rate'};

export const MARKS = {high: '!!!', medium: '!!', low: '!'};
const TECHNICAL = {unit_silent: 'the unit silent', line_away: 'the line away'};
// The alarms on, the highest priority first.
export const ORDER = {high: 0, medium: 1, low: 2};
// What a screen reader is told of an alarm's change.
export const ALARM_SAID = {begins: 'on', ends: 'off', raised: 'raised', unknown: 'unknown now'};
// The events' filter's kinds: a watch's beginning and end are one.
export const KIND = {watch_began: 'watch', watch_ended: 'watch'};

const pad = (n) => String(n).padStart(2, '0');
// "1 silence", "2 silences".
export const counted = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;
const dayOf = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const timeOf = (d) => `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;

// A moment as the time of day, 24-hour, with its date where it is not the
// day `began` (the watch's first day).
export function clockAt(iso, began) {
  const d = new Date(iso);
  const day = began ? new Date(began) : d;
  return dayOf(d) === dayOf(day) ? timeOf(d) : `${dayOf(d)} ${timeOf(d)}`;
}

export function stamp(iso) {
  const d = new Date(iso);
  return `${dayOf(d)} ${timeOf(d)}`;
}

// The plots' time axis: whole labels at any width, the date at midnight.
export function axisTime(d) {
  if (d.getHours() === 0 && d.getMinutes() === 0 && d.getSeconds() === 0) {
    return `${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  }
  const hm = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
  // Ticks closer than a second (a fast unit's) are told apart by their tenths.
  if (d.getMilliseconds() !== 0) {
    return `${hm}:${pad(d.getSeconds())}.${Math.floor(d.getMilliseconds() / 100)}`;
  }
  return d.getSeconds() === 0 ? hm : `${hm}:${pad(d.getSeconds())}`;
}

export function span(seconds) {
  if (seconds < 60) return `${seconds.toFixed(seconds < 10 ? 1 : 0)} s`;
  const m = Math.floor(seconds / 60);
  if (m < 60) return `${m} min ${Math.floor(seconds % 60)} s`;
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}

// The page's own words for the readings, until the monitor gives its own.
const ownWords = (name) => WORDS[name];

// An alarm's name as a person reads it: a technical alarm's, or its
// reading's words (`wordsOf`).
export function alarmName(a, wordsOf = ownWords) {
  return TECHNICAL[a.alarm] || wordsOf(a.alarm) || a.alarm;
}

export function alarmLimits(a) {
  return a.kind === 'physiological' ? ` (limits ${a.low ?? ''}:${a.high ?? ''})` : ' (technical)';
}

// An event as its list says it, its times by `clock`.
export function eventText(r, clock) {
  switch (r.event) {
    case 'overdue':
      return `overdue: no frame for ${span(r.silence)}`;
    case 'resumed':
      return `Frames again at ${clock(r.time)}: frame ${r.frame} after a silence ` +
          `of ${span(r.silence)}, ${counted(r.missed, 'frame')} missed.`;
    case 'discarded':
      return `discarded ${r.bytes} bytes: not a whole frame`;
    case 'hangup':
      return r.absent ? 'the line not there yet' : 'the line hung up';
    case 'reconnected':
      return `The line is back at ${clock(r.time)}, after ${span(r.away)} away.`;
    case 'leftover':
      return `${r.bytes} bytes left at the end: not a whole frame`;
    case 'summary':
      return 'the watch ended';
    case 'restart':
      return `the monitor started again; the watch before ended at ${clock(r.previous_ended)}`;
    case 'watch_began':
      return `a watch began${r.device ? ` of ${r.device}` : ''}` +
          (r.name && r.name !== r.device ? ` (${r.name})` : '');
    case 'watch_ended':
      return r.said ? 'the watch ended' :
        'the watch ended without a word (the monitor was killed or failed): its last record';
    default:
      return r.event;
  }
}

// An alarm's change as the alarms' list gives it; an earlier watch's is
// said to be one.
export function alarmListText(record, earlier, unitOf, wordsOf = ownWords) {
  return `${earlier ? 'earlier watch: ' : ''}` +
      `${MARKS[record.priority]} ${record.priority}  ` +
      `${alarmName(record, wordsOf)} ${record.change}` +
      (record.value !== undefined ? ` at ${record.value}${unitOf(record.alarm)}` : '') +
      alarmLimits(record) +
      (record.change === 'ends' ? `, after ${span(record.lasted)}` : '');
}

const spreadOf = (m, none) => (m.intervals > 0 ?
  `intervals min/median/max ${m.min.toFixed(3)}/${m.median.toFixed(3)}/${m.max.toFixed(3)} s` :
  none);

// The watch's figures, with `now` frames missed in the silence now (null:
// not yet counted).
export function figuresText(f, now) {
  now = now ?? 0;
  return `${counted(f.frames, 'frame')}, ${counted(f.dropped, 'byte')} dropped, ` +
      `${counted(f.silences, 'silence')}, ${counted(f.missed + now, 'frame')} missed` +
      (now > 0 ? ` (${now} in the silence now)` : '') +
      `, ${counted(f.hangups, 'hang-up')}; ${spreadOf(f, 'no interval yet')}`;
}

// A span's summary from the store (/summary.json).
export function summaryText(m, unitOf, wordsOf = ownWords) {
  const events = `${counted(m.silences, 'silence')}, ${counted(m.missed, 'frame')} missed, ` +
      `${counted(m.hangups, 'hang-up')}, ${counted(m.dropped, 'byte')} dropped; ` +
      `alarms begun: ${m.alarms.high} high, ${m.alarms.medium} medium, ${m.alarms.low} low.`;
  if (m.frames === 0) {
    // What happened without a frame is what the span holds: a silence, the
    // line away, an alarm.
    return `No frame is kept in the span on screen; ${events}`;
  }
  const readings = READINGS.map((name) => {
    const r = m.readings[name];
    return `${wordsOf(name)} ${r.min}–${r.max}${unitOf(name)} (mean ${r.mean})`;
  }).join(', ');
  return `From ${stamp(m.first)} to ${stamp(m.last)}: ` +
      `${m.frames} frame${m.frames === 1 ? '' : 's'} of ${m.watches} ` +
      `watch${m.watches === 1 ? '' : 'es'}; ${spreadOf(m, 'no interval')}; ${readings}; ${events}`;
}
