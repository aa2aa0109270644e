// The watch's page: every record of the watch comes as a Server-Sent Event
// (/events), the state now from /state.  The page keeps what it is sent and
// draws from that; a page that reconnects is sent what it missed (the
// browser sends the id of the last record it had), a page opened late the
// watch so far.
'use strict';

const $ = (id) => document.getElementById(id);
const READINGS = ['heart_rate', 'temperature', 'battery', 'respiration_rate'];
const WORDS = {heart_rate: 'heart rate', temperature: 'temperature', battery: 'battery',
  respiration_rate: 'respiration rate'};

// A reading's words with its unit, where the integrator gave one.
function labelOf(name) {
  const unit = watch.state && watch.state.units && watch.state.units[name];
  return unit ? `${WORDS[name]} (${unit})` : WORDS[name];
}

function unitOf(name) {
  const unit = watch.state && watch.state.units && watch.state.units[name];
  return unit ? ` ${unit}` : '';
}
const PICTURE_SIDE = 32;

// A plot's rows in bounded memory, however long the page stays open: the
// newest TIER_ROWS rows as they came, older ones thinned tier by tier, each
// thinning keeping of every THIN rows the least and the greatest of each
// column (so that a spike survives) and every gap (a row of nulls, so that
// a silence survives).
const TIER_ROWS = 4096;
const THIN = 8;

function thin(rows) {
  const out = [];
  let run = [];
  const flush = () => {
    if (run.length === 0) return;
    const low = [run[0][0]];
    const high = [run[run.length - 1][0]];
    for (let c = 1; c < run[0].length; c++) {
      let lo = Infinity;
      let hi = -Infinity;
      for (const r of run) {
        lo = Math.min(lo, r[c]);
        hi = Math.max(hi, r[c]);
      }
      low.push(lo);
      high.push(hi);
    }
    out.push(low);
    if (run.length > 1) out.push(high);
    run = [];
  };
  for (let i = 0; i < rows.length; i++) {
    if (rows[i][1] === null) {
      flush();
      out.push(rows[i]);
    } else {
      run.push(rows[i]);
      if (run.length === THIN) flush();
    }
  }
  flush();
  return out;
}

class Series {
  constructor() {
    this.tiers = [[]];
    this.frames = 0;
  }

  push(row) {
    this.tiers[0].push(row);
    if (row[1] !== null) this.frames++;
    for (let t = 0; this.tiers[t].length > TIER_ROWS; t++) {
      const old = this.tiers[t].splice(0, TIER_ROWS / 2);
      if (!this.tiers[t + 1]) this.tiers[t + 1] = [];
      this.tiers[t + 1].push(...thin(old));
    }
  }

  get length() {
    return this.tiers.reduce((n, t) => n + t.length, 0);
  }

  first() {
    for (let t = this.tiers.length - 1; t >= 0; t--) if (this.tiers[t].length) return this.tiers[t][0];
    return null;
  }

  last() {
    const t = this.tiers[0];
    return t.length ? t[t.length - 1] : null;
  }

  // The rows, oldest first, from `from` (ms) on, with the one before it so
  // that a line enters the plot from its edge.
  rows(from = -Infinity) {
    const out = [];
    for (let t = this.tiers.length - 1; t >= 0; t--) {
      for (const r of this.tiers[t]) {
        if (r[0].getTime() >= from) {
          out.push(r);
        } else {
          out.length = 0;
          out.push(r);
        }
      }
    }
    return out;
  }
}

const watch = {
  id: null,          // the watch's identity (a restart on the address is another)
  lastId: 0,
  lastTime: null,    // the last frame's time, ms
  lastFrame: null,   // the last frame record
  readings: new Series(),   // [Date, heart rate, temperature, battery, respiration]
  intervals: new Series(),  // [Date, seconds]
  overdue: null,     // the overdue record of the silence now
  away: null,        // the hang-up record while the line is away
  said: null,        // the last return (frames again, back), until the next banner
  ended: null,       // the summary record, once the watch has ended
  state: null,       // /state's last answer
  clockOffset: 0,    // the monitor's clock less this browser's, ms
  windowS: 600,      // what the plots show: the last so many seconds, or null: all
  moment: null,      // a moment chosen in a list, shown on the plots (ms), or null
  zoom: null,        // a span chosen on a plot ([from, to], ms), or null
  boundaries: [],    // where each watch kept began and ended (ms): marked on the plots
  alarms: new Map(), // the alarms on now, by name: their last record
  lost: false,       // the connection to the monitor is lost: nothing here is known now
  windowChosen: false, // the person chose what the plots show
  earlier: [],       // the earlier watches' spans ([from, to], ms): shaded and labelled
};

const MARKS = {high: '!!!', medium: '!!', low: '!'};
const TECHNICAL = {unit_silent: 'the unit silent', line_away: 'the line away'};

function alarmName(a) {
  return TECHNICAL[a.alarm] || WORDS[a.alarm] || a.alarm;
}

function alarmLimits(a) {
  return a.kind === 'physiological' ? ` (limits ${a.low ?? ''}:${a.high ?? ''})` : ' (technical)';
}

const ORDER = {high: 0, medium: 1, low: 2};

function alarmsOn() {
  return [...watch.alarms.values()].sort((a, b) => ORDER[a.priority] - ORDER[b.priority]);
}

// Said once to a screen reader: an alarm's beginning and end, a silence, a
// return; never the same thing again because the page was redrawn.
// What came together is said together, once: a live region says only what
// it holds when it changes.
// A record given again (a page opened or reloaded on the watch so far) is
// history, not news: only what happened in the last few seconds is said.
const toAnnounce = [];
const NEWS_S = 10;
function announce(text, record) {
  if (record && monitorNow() - Date.parse(record.time) > NEWS_S * 1000) return;
  toAnnounce.push(text);
}

// What comes within half a second of the first is said with it: a silence
// and its alarm, made at one moment, may reach a busy page in two messages.
const ANNOUNCE_TOGETHER_MS = 500;
let announcing = null;
function sayAnnounced() {
  if (toAnnounce.length === 0 || announcing !== null) return;
  announcing = setTimeout(() => {
    announcing = null;
    $('announce').textContent = toAnnounce.splice(0).join(' ');
  }, ANNOUNCE_TOGETHER_MS);
}

// The tab's title: the worst alarm on first, so that one tab per bed shows
// which bed needs someone.
function showTitle() {
  const s = watch.state;
  const who = s ? (s.name || s.device) : null;
  const worst = alarmsOn()[0];
  // An alarm whose reading is not known now is said so, and none is said
  // as known while the connection to the monitor is lost.
  const unknown = worst && (worst.unknown || watch.lost);
  document.title = (watch.lost ? 'connection lost: ' : '') +
      (worst ? `${MARKS[worst.priority]} ${worst.priority} ${alarmName(worst)}` +
        `${unknown ? ' unknown' : ''}: ` : '') +
      (watch.ended ? 'ended: ' : '') + (who ? `${who}: status_monitor` : 'status_monitor');
}

// Each reading's tile marked with its alarm's priority while one is on.
function markTiles() {
  for (const name of READINGS) {
    const tile = $(`tile-${name}`);
    const a = watch.alarms.get(name);
    for (const p of Object.keys(MARKS)) tile.classList.toggle(`alarm-${p}`, !!a && a.priority === p);
    tile.querySelector('.mark').textContent = a ? `${MARKS[a.priority]} ${a.priority}` +
      `${a.unknown || watch.lost ? ' unknown' : ''}` : '';
  }
}

let alarmsShown = '';

// The alarms on now, each coloured by its priority, the highest first; the
// box is made again only when what it says changes.
function showAlarms() {
  markTiles();
  showTitle();
  const box = $('alarms');
  const on = alarmsOn();
  const said = JSON.stringify([watch.lost,
    on.map((a) => [a.alarm, a.priority, a.unknown, a.value, a.since])]);
  if (said === alarmsShown) return;
  alarmsShown = said;
  box.replaceChildren();
  for (const a of on) {
    const item = document.createElement('div');
    const unknown = a.unknown || watch.lost;
    item.className = `alarm ${a.priority}${unknown ? ' unknown' : ''}`;
    item.dataset.alarm = a.alarm;
    const what = watch.lost ? `${alarmName(a)}: unknown, the connection to the monitor lost` :
      a.unknown ? `${alarmName(a)}: unknown, no frame to tell` :
      `${alarmName(a)}${a.value !== undefined ? ` ${a.value}${unitOf(a.alarm)}` : ''}`;
    item.textContent = `${MARKS[a.priority]} ${a.priority}: ${what}${alarmLimits(a)}, ` +
        `since ${clock(a.since)}`;
    box.append(item);
  }
}

// An alarm of an earlier watch (read back from the store) is listed, and
// never on now.
function listAlarm(record, earlier) {
  const list = $('alarm-list');
  const item = listItem(record, record.priority, `${earlier ? 'earlier watch: ' : ''}` +
      `${MARKS[record.priority]} ${record.priority}  ` +
      `${alarmName(record)} ${record.change}` +
      (record.value !== undefined ? ` at ${record.value}${unitOf(record.alarm)}` : '') +
      alarmLimits(record) +
      (record.change === 'ends' ? `, after ${span(record.lasted)}` : ''));
  item.className = `${record.priority}${earlier ? ' earlier' : ''}`;
  item.hidden = !shownKind(list, record.priority);
  list.prepend(item);
  while (list.children.length > 500) list.lastChild.remove();
}

// What a screen reader is told of an alarm's change: each one, its unit
// with its value.
const ALARM_SAID = {begins: 'on', ends: 'off', raised: 'raised', unknown: 'unknown now'};

function takeAlarm(record) {
  const kept = watch.alarms.get(record.alarm);
  if (ALARM_SAID[record.change]) {
    announce(`${MARKS[record.priority]} ${record.priority} alarm ${ALARM_SAID[record.change]}: ` +
        `${alarmName(record)}` +
        (record.value !== undefined && record.change !== 'unknown' ?
          ` ${record.value}${unitOf(record.alarm)}` : ''), record);
  }
  if (record.change === 'ends') {
    watch.alarms.delete(record.alarm);
  } else {
    watch.alarms.set(record.alarm, {
      ...(kept || {}), ...record, since: kept ? kept.since : record.time,
      unknown: record.change === 'unknown', value: record.value ?? (kept && kept.value),
    });
  }
  listAlarm(record, false);
}

const pad = (n) => String(n).padStart(2, '0');
// "1 silence", "2 silences".
const counted = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;
const dayOf = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const timeOf = (d) => `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;

// A moment as the time of day, 24-hour, with its date where it is not the
// day the watch began.
function clock(iso) {
  const d = new Date(iso);
  const began = watch.state ? new Date(watch.state.review ? watch.state.review.first :
    watch.state.started) : d;
  return dayOf(d) === dayOf(began) ? timeOf(d) : `${dayOf(d)} ${timeOf(d)}`;
}

function stamp(iso) {
  const d = new Date(iso);
  return `${dayOf(d)} ${timeOf(d)}`;
}

// The plots' time axis: whole labels at any width, the date at midnight.
function axisTime(d) {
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

function span(seconds) {
  if (seconds < 60) return `${seconds.toFixed(seconds < 10 ? 1 : 0)} s`;
  const m = Math.floor(seconds / 60);
  if (m < 60) return `${m} min ${Math.floor(seconds % 60)} s`;
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}

function monitorNow() {
  return Date.now() + watch.clockOffset;
}

function drawPicture(base64) {
  const bytes = atob(base64);
  const canvas = $('picture');
  canvas.classList.remove('none');
  const context = canvas.getContext('2d');
  const image = context.createImageData(PICTURE_SIDE, PICTURE_SIDE);
  for (let i = 0; i < PICTURE_SIDE * PICTURE_SIDE; i++) {
    const grey = bytes.charCodeAt(i);
    image.data.set([grey, grey, grey, 255], 4 * i);
  }
  context.putImageData(image, 0, 0);
}

function showFrame(frame) {
  for (const name of READINGS) $(name).textContent = frame[name];
  if (frame.picture_bytes) {
    drawPicture(frame.picture_bytes);
    $('picture-note').textContent = `frame ${frame.frame}'s picture, ` +
        `${frame.picture.all_zero ? 'all zero' : 'not all zero'}, crc32 ${frame.picture.crc32}`;
  }
}

function showAge() {
  const f = watch.lastFrame;
  const age = $('age');
  if (watch.state && watch.state.review) {
    age.textContent = 'no line is watched: the frames kept are on the plots and in the lists';
    return;
  }
  if (!f) return;
  const period = watch.state ? watch.state.period : 20;
  const seconds = Math.max(0, (monitorNow() - Date.parse(f.time)) / 1000);
  // An ended watch's age no longer grows: it says when the watch ended.
  age.textContent = watch.ended ?
    `frame ${f.frame}, the last, at ${clock(f.time)}; the watch ended at ${clock(watch.ended.time)}` :
    `frame ${f.frame}, ${span(seconds)} ago`;
  const late = !watch.ended && seconds > 1.5 * period;
  age.classList.toggle('stale', late);
  // The readings are not current while a frame is overdue, the line is
  // away or the watch has ended, and a reading whose alarm is unknown.
  const old = late || !!watch.overdue || !!watch.away || !!watch.ended || watch.lost;
  for (const name of READINGS) {
    const a = watch.alarms.get(name);
    const stale = old || (!!a && a.unknown);
    const tile = $(`tile-${name}`);
    tile.classList.toggle('stale', stale);
    tile.querySelector('.since').textContent = stale ? `not current: frame ${f.frame} at ` +
      `${clock(f.time)}` : '';
  }
}

// The frames the silence now has missed so far, as the monitor counts them:
// before the first frame every whole period; between two frames the periods
// less the one that ends it.  0 while no frame is overdue.
function missedSoFar() {
  const o = watch.overdue;
  if (!o || watch.ended) return 0;
  const period = watch.state ? watch.state.period : 20;
  const since = o.last_time || (watch.state && watch.state.started);
  const silence = since ? (monitorNow() - Date.parse(since)) / 1000 : o.silence;
  return Math.max(0, o.last_frame ? Math.round(silence / period) - 1 :
    Math.floor(silence / period));
}

function showBanner(missed) {
  const banner = $('banner');
  let text = null;
  let kind = null;
  const period = watch.state ? watch.state.period : 20;
  const review = watch.state && watch.state.review;
  if (review) {
    kind = 'review';
    text = `A stored watch, reviewed: the records kept from ${stamp(review.first)} to ` +
        `${stamp(review.last)}. No line is watched; nothing here is current.`;
  } else if (watch.ended) {
    kind = 'ended';
    text = `The watch ended at ${clock(watch.ended.time)}.`;
  } else if (watch.away) {
    kind = 'away';
    text = `The line is away: hung up at ${clock(watch.away.time)}, ` +
        `${span((monitorNow() - Date.parse(watch.away.time)) / 1000)} ago; waiting for it to come back.`;
  } else if (watch.overdue) {
    const o = watch.overdue;
    kind = 'overdue';
    text = `Frame overdue since ${clock(o.time)}: ` +
        (o.last_frame ? `the last, frame ${o.last_frame}, at ${clock(o.last_time)}` :
          'no frame since the watch began') +
        `; ${counted(missed, 'frame')} missed so far.`;
  } else if (watch.said && monitorNow() - watch.saidAt < Math.max(60, 3 * period) * 1000) {
    // A return is news for a minute or three periods, not for the night.
    kind = 'back';
    text = watch.said;
  }
  // Changed only when what it says changes.
  banner.hidden = text === null;
  const className = `banner ${kind || ''}`;
  if (banner.className !== className) banner.className = className;
  if (text !== null && banner.textContent !== text) banner.textContent = text;
}

// An item of the events' or the alarms' list: its date and time, its kind
// (for the filter), and, chosen, its moment on the plots.
function listItem(record, kind, text) {
  const item = document.createElement('li');
  item.dataset.kind = kind;
  item.dataset.time = record.time;
  item.tabIndex = 0;
  item.textContent = `${stamp(record.time)}  ${text}`;
  return item;
}

function shownKind(list, kind) {
  const chosen = list === $('alarm-list') ? $('alarm-kind').value : $('event-kind').value;
  return chosen === 'all' || chosen === kind;
}

// The filter's kinds: a watch's beginning and end are one.
const KIND = {watch_began: 'watch', watch_ended: 'watch'};

function logEvent(record, text, earlier = false) {
  const list = $('events');
  const kind = KIND[record.event] || record.event;
  const item = listItem(record, kind, earlier ? `earlier watch: ${text}` : text);
  if (earlier) item.className = 'earlier';
  item.hidden = !shownKind(list, kind);
  list.prepend(item);
  while (list.children.length > 200) list.lastChild.remove();
}

// An event as its list says it.
function eventText(r) {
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

// The plots around a moment chosen in a list, the moment marked.
function showMoment(iso) {
  watch.moment = Date.parse(iso);
  watch.zoom = null;
  drawPlots();
}

// No data is drawn as no data: a row of nulls where the line breaks.
function gapAt(at) {
  watch.readings.push([at, null, null, null, null]);
  watch.intervals.push([at, null]);
}

// A frame on the plots, a gap before it where frames were missed.
function plotFrame(record, at) {
  const period = watch.state ? watch.state.period : 20;
  if (watch.lastTime !== null && at.getTime() - watch.lastTime > 1.5 * period * 1000) {
    gapAt(new Date(watch.lastTime + 1));
  }
  watch.lastTime = at.getTime();
  watch.readings.push([at, ...READINGS.map((name) => record[name])]);
  if (record.interval !== null) watch.intervals.push([at, record.interval]);
}

// A watch's beginning or end, kept: a break in the plots' lines and a mark
// across them.
function markWatch(record, at, earlier) {
  if (watch.lastTime !== null) {
    const gap = Math.max(watch.lastTime + 1, at.getTime());
    gapAt(new Date(gap));
    watch.lastTime = gap;
  }
  watch.boundaries.push(at.getTime());
  // An earlier watch's span, shaded and labelled on the plots: its frames
  // are not the watch now's.
  if (earlier && record.event === 'watch_began') watch.earlier.push([at.getTime(), null]);
  if (earlier && record.event === 'watch_ended' && watch.earlier.length > 0) {
    watch.earlier[watch.earlier.length - 1][1] = at.getTime();
  }
  logEvent(record, eventText(record), earlier);
}

// A record of a watch before this one, from the store: plotted and listed,
// never taken for the watch now (no reading, banner or alarm of it is
// current).
function takeEarlier(record) {
  const at = new Date(record.time);
  switch (record.event) {
    case undefined:
      plotFrame(record, at);
      break;
    case 'watch_began':
    case 'watch_ended':
      markWatch(record, at, true);
      break;
    case 'alarm':
      listAlarm(record, true);
      break;
    case 'hangup':
      if (watch.lastTime !== null) gapAt(at);
      logEvent(record, eventText(record), true);
      break;
    default:
      logEvent(record, eventText(record), true);
  }
}

function take(record) {
  const at = new Date(record.time);
  switch (record.event) {
    case undefined: {
      plotFrame(record, at);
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
      logEvent(record, eventText(record));
      announce(`Frame overdue: no frame for ${span(record.silence)}.`, record);
      break;
    case 'resumed':
    case 'reconnected':
      if (record.event === 'resumed') watch.overdue = null;
      else watch.away = null;
      watch.saidAt = Date.parse(record.time);
      watch.said = eventText(record);
      logEvent(record, watch.said);
      announce(watch.said, record);
      break;
    case 'hangup':
      watch.away = record;
      if (watch.lastTime !== null) gapAt(at);
      logEvent(record, eventText(record));
      announce(record.absent ? 'The line is not there yet.' : 'The line is away.', record);
      break;
    case 'summary':
      watch.ended = record;
      // Nothing is on once the watch has ended: no alarm looks current.
      watch.alarms.clear();
      logEvent(record, eventText(record));
      announce(`The watch ended at ${clock(record.time)}.`, record);
      break;
    case 'alarm':
      takeAlarm(record);
      break;
    case 'watch_began':
      markWatch(record, at, false);
      break;
    default:
      logEvent(record, eventText(record));
  }
}

let plots = null;
let drawDue = false;

// A span drawn, a moment's surroundings, or the last so many seconds, but
// not from before the first row kept: a short watch fills the plot.  A
// review's "now" is its last record.
function plotWindow() {
  const s = watch.state;
  // The last moment there is: a review's last record, an ended watch's end,
  // or now; no view reaches past it.
  const last = s && s.review ? Date.parse(s.review.last) :
    watch.ended ? Date.parse(watch.ended.time) : monitorNow();
  if (watch.zoom) return watch.zoom;
  if (watch.moment) {
    return [Math.min(watch.moment, last) - 300 * 1000, Math.min(watch.moment + 300 * 1000, last)];
  }
  if (watch.windowS === null) return null;
  const end = last;
  const first = watch.readings.first()[0].getTime();
  const began = s && !s.review ? Math.min(Date.parse(s.started), first) : first;
  return [Math.max(end - watch.windowS * 1000, began), end];
}

// A chosen moment or span is not the live view: said, with the way back.
function showNotLive() {
  const chosen = watch.moment ? `the moment chosen, ${clock(new Date(watch.moment).toISOString())}` :
    watch.zoom ? `the span drawn, ${clock(new Date(watch.zoom[0]).toISOString())} to ` +
      `${clock(new Date(watch.zoom[1]).toISOString())}` : null;
  $('not-live').hidden = chosen === null;
  if (chosen !== null) $('not-live-what').textContent = `Showing ${chosen}: not the live view.`;
  for (const b of document.querySelectorAll('#window button')) {
    b.classList.toggle('chosen', chosen === null && b === watch.windowButton);
  }
}

function drawPlots() {
  drawDue = false;
  showNotLive();
  if (watch.readings.length === 0) return;
  const frames = watch.readings.frames;
  $('plotted').textContent = `${frames} frame${frames === 1 ? '' : 's'} plotted, from ` +
      `${clock(watch.readings.first()[0])} to ${clock(watch.readings.last()[0])}`;
  const dateWindow = plotWindow();
  // Only the rows the view shows are handed to the plots: a short view of a
  // long watch costs what it shows.
  const from = dateWindow ? dateWindow[0] : -Infinity;
  // The kept watch's frames of the span on screen, from the store.
  const shownFrom = new Date(dateWindow ? dateWindow[0] : watch.readings.first()[0].getTime());
  const shownTo = new Date(dateWindow ? dateWindow[1] : watch.readings.last()[0].getTime() + 1);
  $('export').href = `/export.csv?from=${shownFrom.toISOString()}&to=${shownTo.toISOString()}`;
  summarise(shownFrom, shownTo);
  const readings = watch.readings.rows(from);
  const intervals = watch.intervals.rows(from);
  const common = {dateWindow, drawPoints: true, legend: 'always', connectSeparatedPoints: false,
    underlayCallback: markMoment, zoomCallback: zoomed,
    axes: {x: {axisLabelFormatter: axisTime, axisLabelWidth: 72,
      valueFormatter: (ms) => clock(new Date(ms).toISOString())}}};
  if (!plots) {
    plots = {
      readings: new Dygraph($('readings-plot'), readings, {
        ...common, labels: ['time', ...READINGS.map(labelOf)],
        labelsDiv: $('readings-legend'),
      }),
      intervals: null,
    };
  } else {
    plots.readings.updateOptions({file: readings, dateWindow,
      labels: ['time', ...READINGS.map(labelOf)]});
  }
  if (watch.intervals.length > 0) {
    if (!plots.intervals) {
      plots.intervals = new Dygraph($('intervals-plot'), intervals,
          // Room above and below on the log scale: one long interval leaves
          // the usual ones off the plot's bottom line.
          {...common, labels: ['time', 'interval'], digitsAfterDecimal: 3, logscale: true,
            yRangePad: 16,
            labelsDiv: $('intervals-legend')});
    } else {
      plots.intervals.updateOptions({file: intervals, dateWindow});
    }
  }
}

// The moment chosen in a list, as a line across the plot; each kept
// watch's beginning and end as a thin one.
function markMoment(context, area, g) {
  for (const [from, to] of watch.earlier) {
    const end = to ?? (watch.readings.last() ? watch.readings.last()[0].getTime() : from);
    const left = Math.max(area.x, g.toDomXCoord(from));
    const right = Math.min(area.x + area.w, g.toDomXCoord(end));
    if (right <= left) continue;
    context.fillStyle = 'rgba(120, 120, 120, 0.18)';
    context.fillRect(left, area.y, right - left, area.h);
    context.fillStyle = 'rgba(60, 60, 60, 0.9)';
    context.font = '12px sans-serif';
    context.fillText('earlier watch', left + 4, area.y + 14);
  }
  context.fillStyle = 'rgba(60, 60, 60, 0.6)';
  for (const at of watch.boundaries) {
    const x = g.toDomXCoord(at);
    if (x >= area.x && x <= area.x + area.w) context.fillRect(x, area.y, 1, area.h);
  }
  if (!watch.moment) return;
  const x = g.toDomXCoord(watch.moment);
  context.fillStyle = 'rgba(198, 40, 40, 0.85)';
  context.fillRect(x - 1, area.y, 3, area.h);
}

// A span drawn on a plot is the span shown (its summary, its export) until
// a button or a double click gives the view back.
function zoomed(from, to) {
  watch.zoom = this.isZoomed('x') ? [from, to] : null;
  if (watch.zoom) watch.moment = null;
  drawSoon();
}

// The summary of the span on screen, from the store: asked at most once a
// second, always for the span shown last.
const summary = {wanted: null, asked: null, busy: false};
function summarise(from, to) {
  if (!watch.state || !watch.state.store) return;
  summary.wanted = `from=${from.toISOString()}&to=${to.toISOString()}`;
  askSummary();
}

async function askSummary() {
  if (summary.busy || summary.wanted === summary.asked) return;
  summary.busy = true;
  const asked = summary.wanted;
  try {
    const answer = await fetch(`/summary.json?${asked}`, {cache: 'no-store'});
    if (answer.ok) showSummary(await answer.json());
    summary.asked = asked;
  } catch (e) {
    // The stream says when the connection is lost.
  }
  setTimeout(() => {
    summary.busy = false;
    askSummary();
  }, 1000);
}

function showSummary(m) {
  $('span-box').hidden = false;
  const events = `${counted(m.silences, 'silence')}, ${counted(m.missed, 'frame')} missed, ` +
      `${counted(m.hangups, 'hang-up')}, ${counted(m.dropped, 'byte')} dropped; ` +
      `alarms begun: ${m.alarms.high} high, ${m.alarms.medium} medium, ${m.alarms.low} low.`;
  if (m.frames === 0) {
    // What happened without a frame is what the span holds: a silence, the
    // line away, an alarm.
    $('span-summary').textContent = `No frame is kept in the span on screen; ${events}`;
    return;
  }
  const readings = READINGS.map((name) => {
    const r = m.readings[name];
    return `${WORDS[name]} ${r.min}–${r.max}${unitOf(name)} (mean ${r.mean})`;
  }).join(', ');
  const spread = m.intervals > 0 ?
    `intervals min/median/max ${m.min.toFixed(3)}/${m.median.toFixed(3)}/${m.max.toFixed(3)} s` :
    'no interval';
  $('span-summary').textContent = `From ${stamp(m.first)} to ${stamp(m.last)}: ` +
      `${m.frames} frame${m.frames === 1 ? '' : 's'} of ${m.watches} ` +
      `watch${m.watches === 1 ? '' : 'es'}; ${spread}; ${readings}; ${events}`;
}

function drawSoon() {
  if (drawDue) return;
  drawDue = true;
  setTimeout(drawPlots, 250);
}

// A review is seen whole at first, once both its state and its frames are
// here, whichever came first.
function seeReviewWhole() {
  const over = (watch.state && watch.state.review) || (watch.ended && !watch.windowChosen);
  if (over && !watch.seenWhole && watch.readings.length > 0) {
    watch.seenWhole = true;
    chooseWindow(document.querySelector('#window button[data-window="all"]'));
  }
}

function showState(s) {
  watch.state = s;
  seeReviewWhole();
  if (s.review) $('picture-note').textContent = 'no picture: a review shows the frames kept ' +
      'on the plots, and no frame as the last';
  watch.clockOffset = Date.parse(s.now) - Date.now();
  const name = s.name && s.name !== s.device ? `${s.name}: ` : '';
  $('title').textContent = `status_monitor: ${name}${s.device}`;
  $('export').hidden = !s.store;
  for (const reading of READINGS) {
    const label = $(`tile-${reading}`).querySelector('.label');
    if (label.textContent !== labelOf(reading)) label.textContent = labelOf(reading);
  }
  showTitle();
  $('figures-box').hidden = !!s.review;
  if (s.review) {
    $('watch').textContent = `reviewing the store: the last watch was of ${s.device}`;
    return;
  }
  $('watch').textContent = `watching ${s.device} since ${stamp(s.started)}, ` +
      `for ${span(s.length)}${s.ended ? ' (ended)' : ''}`;
  showNow();
}

// The watch's figures: redrawn with the banner each second, so that the
// frames missed in the silence now are the one count the banner gives too.
function showFigures(now) {
  const s = watch.state;
  if (!s || s.review) return;
  const f = s.figures;
  const spread = f.intervals > 0 ?
    `intervals min/median/max ${f.min.toFixed(3)}/${f.median.toFixed(3)}/${f.max.toFixed(3)} s` :
    'no interval yet';
  const text = `${counted(f.frames, 'frame')}, ${counted(f.dropped, 'byte')} dropped, ` +
      `${counted(f.silences, 'silence')}, ${counted(f.missed + now, 'frame')} missed` +
      (now > 0 ? ` (${now} in the silence now)` : '') +
      `, ${counted(f.hangups, 'hang-up')}; ${spread}`;
  if ($('figures').textContent !== text) $('figures').textContent = text;
}

async function fetchState() {
  try {
    const answer = await fetch('/state', {cache: 'no-store'});
    if (answer.ok) showState(await answer.json());
  } catch (e) {
    // The stream says when the connection is lost.
  }
}

let stateDue = false;
function fetchStateSoon() {
  if (stateDue) return;
  stateDue = true;
  setTimeout(() => {
    stateDue = false;
    fetchState();
  }, 200);
}

// Another watch on the same address (the monitor restarted): the page
// forgets the one it showed, saying when it ended, and shows the new one.
function newWatch() {
  watch.previousEnd = watch.ended ? watch.ended.time : watch.lastFrame ? watch.lastFrame.time : null;
  Object.assign(watch, {lastId: 0, lastTime: null, lastFrame: null, readings: new Series(),
    intervals: new Series(), boundaries: [], zoom: null, beganUnsaid: false, seenWhole: false,
    overdue: null, away: null, said: null, ended: null, state: null, moment: null});
  watch.alarms.clear();
  watch.earlier = [];
  alarmsShown = '';
  // Nothing of the watch before stays as if it were this one's: its
  // readings, their marks, its picture.
  for (const name of READINGS) {
    $(name).textContent = '–';
    const tile = $(`tile-${name}`);
    tile.classList.remove('stale');
    tile.querySelector('.since').textContent = '';
  }
  $('age').textContent = 'no frame yet';
  $('age').classList.remove('stale');
  const canvas = $('picture');
  canvas.getContext('2d').clearRect(0, 0, canvas.width, canvas.height);
  canvas.classList.add('none');
  $('picture-note').textContent = 'no picture yet';
  $('events').replaceChildren();
  $('alarm-list').replaceChildren();
  if (plots) {
    plots.readings.destroy();
    if (plots.intervals) plots.intervals.destroy();
    plots = null;
  }
}

function listen() {
  const stream = new EventSource('/events');
  stream.onopen = () => {
    $('connection').hidden = true;
    watch.lost = false;
    redrawNow();
  };
  stream.onerror = () => {
    // The browser tries again by itself, with the last id it had: for a
    // watch that goes on, or a new one on the same address.  An ended watch
    // or a review, whose stream ends once it is given, has nothing more to
    // lose.  While it is lost, nothing the page shows is known now.
    const lost = stream.readyState !== EventSource.OPEN && watch.ended === null &&
        !(watch.state && watch.state.review);
    $('connection').hidden = !lost;
    if (lost && !watch.lost) announce('The connection to the monitor is lost: nothing shown is known now.');
    watch.lost = lost;
    redrawNow();
  };
  // Records are taken as they come and the page drawn once for all that came
  // together: a page opened on a full history is drawn in one pass.
  const waiting = [];
  const taking = (earlier) => (message) => {
    waiting.push({message, earlier});
    if (waiting.length === 1) setTimeout(() => takeAll(waiting.splice(0)), 0);
  };
  stream.onmessage = taking(false);
  stream.addEventListener('earlier', taking(true));
}

// The banner and the figures from one count of the frames the silence now
// has missed, taken once: the monitor counts them when the silence ends,
// the page as it goes, and the two places never disagree.
function showNow() {
  const missed = missedSoFar();
  showBanner(missed);
  showFigures(missed);
}

function redrawNow() {
  showAge();
  showNow();
  showAlarms();
  sayAnnounced();
}

function takeAll(messages) {
  for (const {message, earlier} of messages) takeOne(message, earlier);
  seeReviewWhole();
  if (watch.frameToShow) {
    showFrame(watch.frameToShow);
    watch.frameToShow = null;
  }
  redrawNow();
  drawSoon();
  fetchStateSoon();
}

function takeOne(message, earlier) {
  const [number, id] = message.lastEventId.split('/');
  const n = Number(number);
  if (id !== watch.id) {
    // Said at the new watch's first record of its own: the earlier ones a
    // store gives first are not when it began.
    if (watch.id !== null) {
      newWatch();
      watch.beganUnsaid = true;
    }
    watch.id = id;
  }
  if (n <= watch.lastId) return;
  watch.lastId = n;
  const record = JSON.parse(message.data);
  if (earlier) {
    takeEarlier(record);
  } else {
    take(record);
  }
  if (watch.beganUnsaid && !earlier) {
    watch.beganUnsaid = false;
    watch.saidAt = Date.parse(record.time);
    watch.said = `A new watch began at ${clock(record.time)}` +
        (watch.previousEnd ? `; the one before ended at ${clock(watch.previousEnd)}.` : '.');
    announce(watch.said, record);
    fetchState();
  }
}

function chooseWindow(button) {
  watch.windowButton = button;
  watch.windowS = button.dataset.window === 'all' ? null : Number(button.dataset.window);
  watch.moment = null;
  watch.zoom = null;
  if (plots) {
    // A span drawn is dygraph's own zoom: given back with the view.
    plots.readings.resetZoom();
    if (plots.intervals) plots.intervals.resetZoom();
  }
  drawPlots();
}

watch.windowButton = document.querySelector('#window button.chosen');
for (const button of document.querySelectorAll('#window button')) {
  button.addEventListener('click', () => {
    watch.windowChosen = true;
    chooseWindow(button);
  });
}
$('live').addEventListener('click', () => chooseWindow(watch.windowButton));

for (const [select, list] of [['event-kind', 'events'], ['alarm-kind', 'alarm-list']]) {
  $(select).addEventListener('change', () => {
    for (const item of $(list).children) item.hidden = !shownKind($(list), item.dataset.kind);
  });
  const choose = (event) => {
    const item = event.target.closest('li');
    if (item) showMoment(item.dataset.time);
  };
  $(list).addEventListener('click', choose);
  $(list).addEventListener('keydown', (event) => {
    if (event.key === 'Enter') choose(event);
  });
}

setInterval(() => {
  showAge();
  showNow();
}, 1000);
setInterval(fetchState, 5000);
setInterval(drawSoon, 5000);
fetchState();
listen();
