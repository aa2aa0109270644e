// The record model: what the page knows of the watch, made from the records
// it is sent and /state's answers, and what it says of it now.  Nothing here
// touches the page: what is to be listed or read out is queued on the watch
// (`listed`, `toAnnounce`) for the view to take.
import {Series} from './series.js';
import {READINGS, WORDS, MARKS, ORDER, ALARM_SAID, KIND, alarmLimits, alarmName, alarmListText, clockAt,
  counted, eventText, span, stamp} from './words.js';

// A record given again (a page opened or reloaded on the watch so far) is
// history, not news: only what happened in the last few seconds is said.
const NEWS_S = 10;
// The period, and the periods after a frame that the next is overdue, until
// /state gives the watch's own.
const DEFAULT_PERIOD_S = 20;
const OVERDUE_PERIODS = 1.5;

// What a watch begins with, and is set back to when another begins.
function fresh() {
  return {
    lastId: 0,
    lastTime: null,    // the last frame's time, ms
    lastFrame: null,   // the last frame record
    readings: new Series(),   // [Date, heart rate, temperature, battery, respiration]
    intervals: new Series(),  // [Date, seconds]
    boundaries: [],    // where each watch kept began and ended (ms): marked on the plots
    earlier: [],       // the earlier watches' spans ([from, to], ms): shaded and labelled
    zoom: null,        // a span chosen on a plot ([from, to], ms), or null
    moment: null,      // a moment chosen in a list, shown on the plots (ms), or null
    beganUnsaid: false,
    seenWhole: false,
    overdue: null,     // the overdue record of the silence now
    away: null,        // the hang-up record while the line is away
    said: null,        // the last return (frames again, back), until the next banner
    ended: null,       // the summary record, once the watch has ended
    state: null,       // /state's last answer
    frameToShow: null, // the newest frame taken, not yet drawn
  };
}

export function makeWatch() {
  return {
    id: null,          // the watch's identity (a restart on the address is another)
    ...fresh(),
    alarms: new Map(), // the alarms on now, by name: their last record
    clockOffset: 0,    // the monitor's clock less this browser's, ms
    windowS: 600,      // what the plots show: the last so many seconds, or null: all
    windowChosen: false, // the person chose what the plots show
    lost: false,       // the connection to the monitor is lost: nothing here is known now
    listed: [],        // items for the events' and alarms' lists, oldest first
    toAnnounce: [],    // what a screen reader is to be told
    cleared: false,    // another watch began: the view forgets what it showed
  };
}

export function monitorNow(watch) {
  return Date.now() + watch.clockOffset;
}

function periodOf(watch) {
  return watch.state ? watch.state.period : DEFAULT_PERIOD_S;
}

// How long after a frame the next is overdue, as the monitor says (/state).
function overdueAfterS(watch) {
  return watch.state && watch.state.overdue_after !== undefined ? watch.state.overdue_after :
    OVERDUE_PERIODS * periodOf(watch);
}

// A reading as /state gives it ({name, words, unit}), or as the page knows
// it until then.
function readingOf(watch, name) {
  const given = watch.state && watch.state.readings &&
      watch.state.readings.find((r) => r.name === name);
  return given || {name, words: WORDS[name], unit: null};
}

// A reading's words, the monitor's once it has said them.
export function wordsOf(watch) {
  return (name) => readingOf(watch, name).words;
}

// A moment as the time of day, its date given where it is not the day the
// watch (or the review's first record) began.
export function clock(watch, iso) {
  const s = watch.state;
  return clockAt(iso, s ? (s.review ? s.review.first : s.started) : null);
}

export function unitOf(watch, name) {
  const {unit} = readingOf(watch, name);
  return unit ? ` ${unit}` : '';
}

// A reading's words with its unit, where the integrator gave one.
export function labelOf(watch, name) {
  const {words, unit} = readingOf(watch, name);
  return unit ? `${words} (${unit})` : words;
}

function alarmsOn(watch) {
  return [...watch.alarms.values()].sort((a, b) => ORDER[a.priority] - ORDER[b.priority]);
}

// Said once to a screen reader: an alarm's beginning and end, a silence, a
// return; news only.
export function announce(watch, text, record) {
  if (record && monitorNow(watch) - Date.parse(record.time) > NEWS_S * 1000) return;
  watch.toAnnounce.push(text);
}

function logEvent(watch, record, text, earlier = false) {
  watch.listed.push({list: 'events', record, kind: KIND[record.event] || record.event,
    text: earlier ? `earlier watch: ${text}` : text, earlier});
}

// An alarm of an earlier watch (read back from the store) is listed, and
// never on now.
function listAlarm(watch, record, earlier) {
  watch.listed.push({list: 'alarms', record, kind: record.priority, earlier,
    text: alarmListText(record, earlier, (name) => unitOf(watch, name), wordsOf(watch))});
}

function takeAlarm(watch, record) {
  const kept = watch.alarms.get(record.alarm);
  if (ALARM_SAID[record.change]) {
    announce(watch, `${MARKS[record.priority]} ${record.priority} alarm ` +
        `${ALARM_SAID[record.change]}: ${alarmName(record, wordsOf(watch))}` +
        (record.value !== undefined && record.change !== 'unknown' ?
          ` ${record.value}${unitOf(watch, record.alarm)}` : ''), record);
  }
  if (record.change === 'ends') {
    watch.alarms.delete(record.alarm);
  } else {
    watch.alarms.set(record.alarm, {
      ...(kept || {}), ...record, since: kept ? kept.since : record.time,
      unknown: record.change === 'unknown', value: record.value ?? (kept && kept.value),
    });
  }
  listAlarm(watch, record, false);
}

const said = (watch, r) => eventText(r, (iso) => clock(watch, iso));

// No data is drawn as no data: a row of nulls where the line breaks.
function gapAt(watch, at) {
  watch.readings.push([at, null, null, null, null]);
  watch.intervals.push([at, null]);
}

// A frame on the plots, a gap before it where frames were missed.
function plotFrame(watch, record, at) {
  if (watch.lastTime !== null && at.getTime() - watch.lastTime > overdueAfterS(watch) * 1000) {
    gapAt(watch, new Date(watch.lastTime + 1));
  }
  watch.lastTime = at.getTime();
  watch.readings.push([at, ...READINGS.map((name) => record[name])]);
  if (record.interval !== null) watch.intervals.push([at, record.interval]);
}

// A watch's beginning or end, kept: a break in the plots' lines and a mark
// across them.
function markWatch(watch, record, at, earlier) {
  if (watch.lastTime !== null) {
    const gap = Math.max(watch.lastTime + 1, at.getTime());
    gapAt(watch, new Date(gap));
    watch.lastTime = gap;
  }
  watch.boundaries.push(at.getTime());
  // An earlier watch's span, shaded and labelled on the plots: its frames
  // are not the watch now's.
  if (earlier && record.event === 'watch_began') watch.earlier.push([at.getTime(), null]);
  if (earlier && record.event === 'watch_ended' && watch.earlier.length > 0) {
    watch.earlier[watch.earlier.length - 1][1] = at.getTime();
  }
  logEvent(watch, record, said(watch, record), earlier);
}

// A record of a watch before this one, from the store: plotted and listed,
// never taken for the watch now (no reading, banner or alarm of it is
// current).
function takeEarlier(watch, record) {
  const at = new Date(record.time);
  switch (record.event) {
    case undefined:
      plotFrame(watch, record, at);
      break;
    case 'watch_began':
    case 'watch_ended':
      markWatch(watch, record, at, true);
      break;
    case 'alarm':
      listAlarm(watch, record, true);
      break;
    case 'hangup':
      if (watch.lastTime !== null) gapAt(watch, at);
      logEvent(watch, record, said(watch, record), true);
      break;
    default:
      logEvent(watch, record, said(watch, record), true);
  }
}

function take(watch, record) {
  const at = new Date(record.time);
  switch (record.event) {
    case undefined: {
      plotFrame(watch, record, at);
      watch.lastFrame = record;
      watch.overdue = null;
      // An alarm on a reading shows the reading now, not the one it began with.
      for (const name of READINGS) {
        const a = watch.alarms.get(name);
        if (a) watch.alarms.set(name, {...a, value: record[name], unknown: false});
      }
      // Drawn once the records that came together are taken.
      watch.frameToShow = record;
      break;
    }
    case 'overdue':
      watch.overdue = record;
      logEvent(watch, record, said(watch, record));
      announce(watch, `Frame overdue: no frame for ${span(record.silence)}.`, record);
      break;
    case 'resumed':
    case 'reconnected':
      if (record.event === 'resumed') watch.overdue = null;
      else watch.away = null;
      watch.saidAt = Date.parse(record.time);
      watch.said = said(watch, record);
      logEvent(watch, record, watch.said);
      announce(watch, watch.said, record);
      break;
    case 'hangup':
      watch.away = record;
      if (watch.lastTime !== null) gapAt(watch, at);
      logEvent(watch, record, said(watch, record));
      announce(watch, record.absent ? 'The line is not there yet.' : 'The line is away.', record);
      break;
    case 'summary':
      watch.ended = record;
      // Nothing is on once the watch has ended: no alarm looks current.
      watch.alarms.clear();
      logEvent(watch, record, said(watch, record));
      announce(watch, `The watch ended at ${clock(watch, record.time)}.`, record);
      break;
    case 'alarm':
      takeAlarm(watch, record);
      break;
    case 'watch_began':
      markWatch(watch, record, at, false);
      break;
    default:
      logEvent(watch, record, said(watch, record));
  }
}

// Another watch on the same address (the monitor restarted): the page
// forgets the one it showed, keeping when it ended.
function forget(watch) {
  watch.previousEnd = watch.ended ? watch.ended.time :
    watch.lastFrame ? watch.lastFrame.time : null;
  Object.assign(watch, fresh());
  watch.alarms.clear();
  watch.listed.length = 0;
  watch.cleared = true;
}

// One message of the stream: its id is the record's number in its watch and
// the watch's identity.  A record already taken (a reconnection's replay) is
// taken once.  True when /state is to be asked again at once: a new watch
// began.
export function takeMessage(watch, lastEventId, data, earlier) {
  const [number, id] = lastEventId.split('/');
  const n = Number(number);
  if (id !== watch.id) {
    // Said at the new watch's first record of its own: the earlier ones a
    // store gives first are not when it began.
    if (watch.id !== null) {
      forget(watch);
      watch.beganUnsaid = true;
    }
    watch.id = id;
  }
  if (n <= watch.lastId) return false;
  watch.lastId = n;
  const record = JSON.parse(data);
  if (earlier) {
    takeEarlier(watch, record);
  } else {
    take(watch, record);
  }
  if (watch.beganUnsaid && !earlier) {
    watch.beganUnsaid = false;
    watch.saidAt = Date.parse(record.time);
    watch.said = `A new watch began at ${clock(watch, record.time)}` +
        (watch.previousEnd ? `; the one before ended at ${clock(watch, watch.previousEnd)}.` : '.');
    announce(watch, watch.said, record);
    return true;
  }
  return false;
}

// The frames the silence now has missed so far: the monitor's count
// (/state's), once its answer knows of this silence; null until then.  0
// while no frame is overdue.
export function missedSoFar(watch) {
  const o = watch.overdue;
  if (!o || watch.ended) return 0;
  const s = watch.state;
  return s && s.overdue_since === o.time && s.missed_now !== undefined ? s.missed_now : null;
}

// The banner: a review, the end, the line away, a frame overdue or a
// return, the first of them that holds; {kind: null, text: null} for none.
export function bannerOf(watch, missed) {
  const now = monitorNow(watch);
  const review = watch.state && watch.state.review;
  const at = (iso) => clock(watch, iso);
  if (review) {
    return {kind: 'review', text: `A stored watch, reviewed: the records kept from ` +
        `${stamp(review.first)} to ${stamp(review.last)}. No line is watched; nothing here is current.`};
  }
  if (watch.ended) return {kind: 'ended', text: `The watch ended at ${at(watch.ended.time)}.`};
  if (watch.away) {
    return {kind: 'away', text: `The line is away: hung up at ${at(watch.away.time)}, ` +
        `${span((now - Date.parse(watch.away.time)) / 1000)} ago; waiting for it to come back.`};
  }
  if (watch.overdue) {
    const o = watch.overdue;
    return {kind: 'overdue', text: `Frame overdue since ${at(o.time)}: ` +
        (o.last_frame ? `the last, frame ${o.last_frame}, at ${at(o.last_time)}` :
          'no frame since the watch began') +
        (missed === null ? '.' : `; ${counted(missed, 'frame')} missed so far.`)};
  }
  // A return is news for a minute or three periods, not for the night.
  if (watch.said && now - watch.saidAt < Math.max(60, 3 * periodOf(watch)) * 1000) {
    return {kind: 'back', text: watch.said};
  }
  return {kind: null, text: null};
}

// The last frame's age and whether each reading is current: not while a
// frame is overdue, the line is away, the watch has ended or the connection
// is lost, nor a reading whose alarm is unknown.  Null before any frame.
export function ageOf(watch) {
  const f = watch.lastFrame;
  if (watch.state && watch.state.review) {
    return {text: 'no line is watched: the frames kept are on the plots and in the lists',
      late: false, stale: null};
  }
  if (!f) return null;
  const seconds = Math.max(0, (monitorNow(watch) - Date.parse(f.time)) / 1000);
  // An ended watch's age no longer grows: it says when the watch ended.
  const text = watch.ended ?
    `frame ${f.frame}, the last, at ${clock(watch, f.time)}; the watch ended at ` +
      `${clock(watch, watch.ended.time)}` :
    `frame ${f.frame}, ${span(seconds)} ago`;
  const late = !watch.ended && seconds > overdueAfterS(watch);
  const old = late || !!watch.overdue || !!watch.away || !!watch.ended || watch.lost;
  const stale = {};
  for (const name of READINGS) {
    const a = watch.alarms.get(name);
    stale[name] = old || (!!a && a.unknown) ?
      `not current: frame ${f.frame} at ${clock(watch, f.time)}` : null;
  }
  return {text, late, stale};
}

// The tab's title: the worst alarm on first, so that one tab per bed shows
// which bed needs someone.  An alarm whose reading is not known now is said
// so, and none is said as known while the connection to the monitor is lost.
export function titleOf(watch) {
  const s = watch.state;
  const who = s ? (s.name || s.device) : null;
  const worst = alarmsOn(watch)[0];
  const unknown = worst && (worst.unknown || watch.lost);
  return (watch.lost ? 'connection lost: ' : '') +
      (worst ? `${MARKS[worst.priority]} ${worst.priority} ${alarmName(worst, wordsOf(watch))}` +
        `${unknown ? ' unknown' : ''}: ` : '') +
      (watch.ended ? 'ended: ' : '') + (who ? `${who}: status_monitor` : 'status_monitor');
}

// Each alarm on as its box says it, the highest first.
export function alarmLines(watch) {
  const named = (a) => alarmName(a, wordsOf(watch));
  return alarmsOn(watch).map((a) => {
    const unknown = a.unknown || watch.lost;
    const what = watch.lost ? `${named(a)}: unknown, the connection to the monitor lost` :
      a.unknown ? `${named(a)}: unknown, no frame to tell` :
      `${named(a)}${a.value !== undefined ? ` ${a.value}${unitOf(watch, a.alarm)}` : ''}`;
    return {alarm: a.alarm, priority: a.priority, unknown,
      text: `${MARKS[a.priority]} ${a.priority}: ${what}${alarmLimits(a)}, ` +
        `since ${clock(watch, a.since)}`};
  });
}

// What the plots show: a span drawn, a moment's surroundings, or the last
// so many seconds, but not from before the first row kept (a short watch
// fills the plot) nor past the last moment there is (a review's last
// record, an ended watch's end, or now).  Null: all that is kept.
export function plotWindow(watch) {
  const s = watch.state;
  const last = s && s.review ? Date.parse(s.review.last) :
    watch.ended ? Date.parse(watch.ended.time) : monitorNow(watch);
  if (watch.zoom) return watch.zoom;
  if (watch.moment) {
    return [Math.min(watch.moment, last) - 300 * 1000, Math.min(watch.moment + 300 * 1000, last)];
  }
  if (watch.windowS === null) return null;
  const first = watch.readings.first()[0].getTime();
  const began = s && !s.review ? Math.min(Date.parse(s.started), first) : first;
  return [Math.max(last - watch.windowS * 1000, began), last];
}
