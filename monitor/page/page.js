// The watch's page: every record of the watch comes as a Server-Sent Event
// (/events), the state now from /state.  The page keeps what it is sent and
// draws from that; a page that reconnects is sent what it missed (the
// browser sends the id of the last record it had), a page opened late the
// watch so far.
'use strict';

const $ = (id) => document.getElementById(id);
const READINGS = ['heart_rate', 'temperature', 'battery', 'respiration_rate'];
const PICTURE_SIDE = 32;

const watch = {
  lastId: 0,
  lastFrame: null,   // the last frame record
  readings: [],      // [Date, heart rate, temperature, battery, respiration]
  intervals: [],     // [Date, seconds]
  overdue: null,     // the overdue record of the silence now
  away: null,        // the hang-up record while the line is away
  said: null,        // the last return (frames again, back), until the next banner
  ended: null,       // the summary record, once the watch has ended
  state: null,       // /state's last answer
  clockOffset: 0,    // the monitor's clock less this browser's, ms
  windowS: 600,      // what the plots show: the last so many seconds, or null: all
  alarms: new Map(), // the alarms on now, by name: their last record
};

const MARKS = {high: '!!!', medium: '!!', low: '!'};
const TECHNICAL = {unit_silent: 'the unit silent', line_away: 'the line away'};

function alarmName(a) {
  return TECHNICAL[a.alarm] || a.alarm;
}

function alarmLimits(a) {
  return a.kind === 'physiological' ? ` (limits ${a.low ?? ''}:${a.high ?? ''})` : ' (technical)';
}

// The alarms on now, each coloured by its priority, the highest first.
function showAlarms() {
  const box = $('alarms');
  box.replaceChildren();
  const order = {high: 0, medium: 1, low: 2};
  const on = [...watch.alarms.values()].sort((a, b) => order[a.priority] - order[b.priority]);
  for (const a of on) {
    const item = document.createElement('div');
    item.className = `alarm ${a.priority}${a.unknown ? ' unknown' : ''}`;
    item.dataset.alarm = a.alarm;
    const what = a.unknown ? `${alarmName(a)}: unknown, no frame to tell` :
      `${alarmName(a)}${a.value !== undefined ? ` ${a.value}` : ''}`;
    item.textContent = `${MARKS[a.priority]} ${a.priority}: ${what}${alarmLimits(a)}, ` +
        `since ${clock(a.since)}`;
    box.append(item);
  }
}

function takeAlarm(record) {
  const kept = watch.alarms.get(record.alarm);
  if (record.change === 'ends') {
    watch.alarms.delete(record.alarm);
  } else {
    watch.alarms.set(record.alarm, {
      ...(kept || {}), ...record, since: kept ? kept.since : record.time,
      unknown: record.change === 'unknown', value: record.value ?? (kept && kept.value),
    });
  }
  const item = document.createElement('li');
  item.className = record.priority;
  item.textContent = `${clock(record.time)}  ${MARKS[record.priority]} ${record.priority}  ` +
      `${alarmName(record)} ${record.change}` +
      (record.value !== undefined ? ` at ${record.value}` : '') + alarmLimits(record) +
      (record.change === 'ends' ? `, after ${span(record.lasted)}` : '');
  const list = $('alarm-list');
  list.prepend(item);
  while (list.children.length > 500) list.lastChild.remove();
}

function clock(iso) {
  return new Date(iso).toLocaleTimeString([], {hour12: false});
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
  if (!f) return;
  const seconds = Math.max(0, (monitorNow() - Date.parse(f.time)) / 1000);
  age.textContent = `frame ${f.frame}, ${span(seconds)} ago`;
  const period = watch.state ? watch.state.period : 20;
  age.classList.toggle('stale', seconds > 1.5 * period);
}

function showBanner() {
  const banner = $('banner');
  let text = null;
  let kind = null;
  const period = watch.state ? watch.state.period : 20;
  if (watch.ended) {
    kind = 'ended';
    text = `The watch ended at ${clock(watch.ended.time)}.`;
  } else if (watch.away) {
    kind = 'away';
    text = `The line is away: hung up at ${clock(watch.away.time)}, ` +
        `${span((monitorNow() - Date.parse(watch.away.time)) / 1000)} ago; waiting for it to come back.`;
  } else if (watch.overdue) {
    const o = watch.overdue;
    const since = o.last_time || (watch.state && watch.state.started);
    const silence = since ? (monitorNow() - Date.parse(since)) / 1000 : o.silence;
    // As the monitor counts them: before the first frame every whole
    // period; between two frames the periods less the one that ends it.
    const missed = Math.max(0, o.last_frame ? Math.round(silence / period) - 1 :
      Math.floor(silence / period));
    kind = 'overdue';
    text = `Frame overdue since ${clock(o.time)}: ` +
        (o.last_frame ? `the last, frame ${o.last_frame}, at ${clock(o.last_time)}` :
          'no frame since the watch began') +
        `; ${missed} frame${missed === 1 ? '' : 's'} missed so far.`;
  } else if (watch.said) {
    kind = 'back';
    text = watch.said;
  }
  banner.hidden = text === null;
  banner.className = `banner ${kind || ''}`;
  if (text !== null) banner.textContent = text;
}

function logEvent(record, text) {
  const item = document.createElement('li');
  item.textContent = `${clock(record.time)}  ${text}`;
  const list = $('events');
  list.prepend(item);
  while (list.children.length > 200) list.lastChild.remove();
}

function take(record) {
  const at = new Date(record.time);
  switch (record.event) {
    case undefined:
      watch.lastFrame = record;
      watch.overdue = null;
      watch.readings.push([at, ...READINGS.map((name) => record[name])]);
      if (record.interval !== null) watch.intervals.push([at, record.interval]);
      showFrame(record);
      break;
    case 'overdue':
      watch.overdue = record;
      logEvent(record, `overdue: no frame for ${span(record.silence)}`);
      break;
    case 'resumed':
      watch.overdue = null;
      watch.said = `Frames again at ${clock(record.time)}: frame ${record.frame} after a silence ` +
          `of ${span(record.silence)}, ${record.missed} frame${record.missed === 1 ? '' : 's'} missed.`;
      logEvent(record, watch.said);
      break;
    case 'discarded':
      logEvent(record, `discarded ${record.bytes} bytes: not a whole frame`);
      break;
    case 'hangup':
      watch.away = record;
      logEvent(record, 'the line hung up');
      break;
    case 'reconnected':
      watch.away = null;
      watch.said = `The line is back at ${clock(record.time)}, after ${span(record.away)} away.`;
      logEvent(record, watch.said);
      break;
    case 'leftover':
      logEvent(record, `${record.bytes} bytes left at the end: not a whole frame`);
      break;
    case 'summary':
      watch.ended = record;
      logEvent(record, 'the watch ended');
      break;
    case 'alarm':
      takeAlarm(record);
      break;
    default:
      logEvent(record, record.event);
  }
}

let plots = null;
let drawDue = false;

// The last so many seconds, but not from before the watch began: a short
// watch fills the plot.
function plotWindow() {
  if (watch.windowS === null) return null;
  const end = monitorNow();
  const began = watch.state ? Date.parse(watch.state.started) : watch.readings[0][0].getTime();
  return [Math.max(end - watch.windowS * 1000, began), end];
}

function drawPlots() {
  drawDue = false;
  const n = watch.readings.length;
  if (n === 0) return;
  $('plotted').textContent = `${n} frame${n === 1 ? '' : 's'} plotted, from ` +
      `${clock(watch.readings[0][0])} to ${clock(watch.readings[n - 1][0])}`;
  const dateWindow = plotWindow();
  const common = {dateWindow, drawPoints: true, legend: 'always'};
  if (!plots) {
    plots = {
      readings: new Dygraph($('readings-plot'), watch.readings, {
        ...common, labels: ['time', 'heart rate', 'temperature', 'battery', 'respiration'],
        labelsDiv: $('readings-legend'),
      }),
      intervals: null,
    };
  } else {
    plots.readings.updateOptions({file: watch.readings, dateWindow});
  }
  if (watch.intervals.length > 0) {
    if (!plots.intervals) {
      plots.intervals = new Dygraph($('intervals-plot'), watch.intervals,
          {...common, labels: ['time', 'interval'], digitsAfterDecimal: 3,
            labelsDiv: $('intervals-legend')});
    } else {
      plots.intervals.updateOptions({file: watch.intervals, dateWindow});
    }
  }
}

function drawSoon() {
  if (drawDue) return;
  drawDue = true;
  setTimeout(drawPlots, 250);
}

function showState(s) {
  watch.state = s;
  watch.clockOffset = Date.parse(s.now) - Date.now();
  const name = s.name ? `${s.name}: ` : '';
  $('title').textContent = `status_monitor: ${name}${s.device}`;
  document.title = `${name}${s.device}: status_monitor`;
  $('watch').textContent = `watching ${s.device} since ${new Date(s.started).toLocaleString()}, ` +
      `for ${span(s.length)}${s.ended ? ' (ended)' : ''}`;
  const f = s.figures;
  const spread = f.intervals > 0 ?
    `intervals min/median/max ${f.min.toFixed(3)}/${f.median.toFixed(3)}/${f.max.toFixed(3)} s` :
    'no interval yet';
  $('figures').textContent = `${f.frames} frames, ${f.dropped} bytes dropped, ` +
      `${f.silences} silences, ${f.missed} frames missed, ${f.hangups} hang-ups; ${spread}`;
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

function listen() {
  const stream = new EventSource('/events');
  stream.onopen = () => {
    $('connection').hidden = true;
  };
  stream.onerror = () => {
    // The browser tries again by itself, with the last id it had.
    $('connection').hidden = stream.readyState === EventSource.OPEN;
  };
  stream.onmessage = (message) => {
    const id = Number(message.lastEventId);
    if (id <= watch.lastId) return;
    watch.lastId = id;
    take(JSON.parse(message.data));
    showAge();
    showBanner();
    showAlarms();
    drawSoon();
    fetchStateSoon();
  };
}

for (const button of document.querySelectorAll('#window button')) {
  button.addEventListener('click', () => {
    for (const b of document.querySelectorAll('#window button')) b.classList.remove('chosen');
    button.classList.add('chosen');
    watch.windowS = button.dataset.window === 'all' ? null : Number(button.dataset.window);
    drawPlots();
  });
}

setInterval(() => {
  showAge();
  showBanner();
}, 1000);
setInterval(fetchState, 5000);
setInterval(drawSoon, 5000);
fetchState();
listen();
