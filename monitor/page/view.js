// The view: the page's elements made to say what the record model says.
// Each element is changed only when what it says changes, so that a screen
// reader and a person's selection are left alone.
import {READINGS, MARKS, stamp, span, figuresText} from './words.js';
import {ageOf, alarmLines, bannerOf, clock, labelOf, missedSoFar, titleOf} from './model.js';

export const $ = (id) => document.getElementById(id);

const PICTURE_SIDE = 32;
// What comes within half a second of the first is said with it: a silence
// and its alarm, made at one moment, may reach a busy page in two messages.
const ANNOUNCE_TOGETHER_MS = 500;
// The lists' lengths: the newest first, the oldest let go.
const EVENTS_LISTED = 200;
const ALARMS_LISTED = 500;

const view = {announcing: null, alarmsShown: ''};

// A tile for each reading, in the frame's order, before the age: its
// label, its value, its alarm's mark and, while not current, since when.
export function makeTiles(watch) {
  const box = $('readings');
  for (const name of READINGS) {
    const tile = document.createElement('div');
    tile.className = 'reading';
    tile.id = `tile-${name}`;
    for (const part of ['label', 'value', 'mark', 'since']) {
      const span = document.createElement('span');
      span.className = part;
      tile.append(span);
    }
    tile.querySelector('.label').textContent = labelOf(watch, name);
    tile.querySelector('.value').id = name;
    tile.querySelector('.value').textContent = '–';
    box.insertBefore(tile, $('age'));
  }
}

// What is queued is said together, once: a live region says only what it
// holds when it changes.
function sayAnnounced(watch) {
  if (watch.toAnnounce.length === 0 || view.announcing !== null) return;
  view.announcing = setTimeout(() => {
    view.announcing = null;
    $('announce').textContent = watch.toAnnounce.splice(0).join(' ');
  }, ANNOUNCE_TOGETHER_MS);
}

// Each reading's tile marked with its alarm's priority while one is on.
function markTiles(watch) {
  for (const name of READINGS) {
    const tile = $(`tile-${name}`);
    const a = watch.alarms.get(name);
    for (const p of Object.keys(MARKS)) tile.classList.toggle(`alarm-${p}`, !!a && a.priority === p);
    tile.querySelector('.mark').textContent = a ? `${MARKS[a.priority]} ${a.priority}` +
      `${a.unknown || watch.lost ? ' unknown' : ''}` : '';
  }
}

// The alarms on now, each coloured by its priority, the highest first; the
// box is made again only when what it says changes.
function showAlarms(watch) {
  markTiles(watch);
  document.title = titleOf(watch);
  const lines = alarmLines(watch);
  const said = JSON.stringify([watch.lost, lines]);
  if (said === view.alarmsShown) return;
  view.alarmsShown = said;
  const box = $('alarms');
  box.replaceChildren();
  for (const line of lines) {
    const item = document.createElement('div');
    item.className = `alarm ${line.priority}${line.unknown ? ' unknown' : ''}`;
    item.dataset.alarm = line.alarm;
    item.textContent = line.text;
    box.append(item);
  }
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

function showAge(watch) {
  const age = ageOf(watch);
  if (age === null) return;
  $('age').textContent = age.text;
  if (age.stale === null) return;
  $('age').classList.toggle('stale', age.late);
  for (const name of READINGS) {
    const tile = $(`tile-${name}`);
    tile.classList.toggle('stale', age.stale[name] !== null);
    tile.querySelector('.since').textContent = age.stale[name] ?? '';
  }
}

function showBanner(watch, missed) {
  const banner = $('banner');
  const {kind, text} = bannerOf(watch, missed);
  banner.hidden = text === null;
  const className = `banner ${kind || ''}`;
  if (banner.className !== className) banner.className = className;
  if (text !== null && banner.textContent !== text) banner.textContent = text;
}

// The watch's figures: redrawn with the banner each second, so that the
// frames missed in the silence now are the one count the banner gives too.
function showFigures(watch, now) {
  const s = watch.state;
  if (!s || s.review) return;
  const text = figuresText(s.figures, now);
  if ($('figures').textContent !== text) $('figures').textContent = text;
}

// The banner and the figures from one count of the frames the silence now
// has missed, taken once: the monitor counts them when the silence ends,
// the page as it goes, and the two places never disagree.
function showNow(watch) {
  const missed = missedSoFar(watch);
  showBanner(watch, missed);
  showFigures(watch, missed);
}

export function showTick(watch) {
  showAge(watch);
  showNow(watch);
}

export function redrawNow(watch) {
  showAge(watch);
  showNow(watch);
  showAlarms(watch);
  sayAnnounced(watch);
}

export function shownKind(list, kind) {
  const chosen = list === $('alarm-list') ? $('alarm-kind').value : $('event-kind').value;
  return chosen === 'all' || chosen === kind;
}

// The items queued for the events' and the alarms' lists, each with its date
// and time, its kind (for the filter) and, chosen, its moment on the plots.
function showListed(watch) {
  for (const {list: which, record, kind, text, earlier} of watch.listed.splice(0)) {
    const alarms = which === 'alarms';
    const list = $(alarms ? 'alarm-list' : 'events');
    const item = document.createElement('li');
    item.dataset.kind = kind;
    item.dataset.time = record.time;
    item.tabIndex = 0;
    item.textContent = `${stamp(record.time)}  ${text}`;
    if (alarms) item.className = `${record.priority}${earlier ? ' earlier' : ''}`;
    else if (earlier) item.className = 'earlier';
    item.hidden = !shownKind(list, kind);
    list.prepend(item);
    while (list.children.length > (alarms ? ALARMS_LISTED : EVENTS_LISTED)) list.lastChild.remove();
  }
}

// Nothing of the watch before stays as if it were this one's: its
// readings, their marks, its picture, its lists.
function clearView() {
  view.alarmsShown = '';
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
}

// What the records taken have changed; true when another watch began, and
// the view was cleared of the one before.
export function showTaken(watch) {
  const cleared = watch.cleared;
  if (cleared) {
    watch.cleared = false;
    clearView();
  }
  showListed(watch);
  if (watch.frameToShow) {
    showFrame(watch.frameToShow);
    watch.frameToShow = null;
  }
  redrawNow(watch);
  return cleared;
}

export function showState(watch) {
  const s = watch.state;
  if (s.review) $('picture-note').textContent = 'no picture: a review shows the frames kept ' +
      'on the plots, and no frame as the last';
  const name = s.name && s.name !== s.device ? `${s.name}: ` : '';
  $('title').textContent = `status_monitor: ${name}${s.device}`;
  $('export').hidden = !s.store;
  for (const reading of READINGS) {
    const label = $(`tile-${reading}`).querySelector('.label');
    if (label.textContent !== labelOf(watch, reading)) label.textContent = labelOf(watch, reading);
  }
  document.title = titleOf(watch);
  $('figures-box').hidden = !!s.review;
  if (s.review) {
    $('watch').textContent = `reviewing the store: the last watch was of ${s.device}`;
    return;
  }
  $('watch').textContent = `watching ${s.device} since ${stamp(s.started)}, ` +
      `for ${span(s.length)}${s.ended ? ' (ended)' : ''}`;
  showNow(watch);
}

export function showConnection(watch) {
  $('connection').hidden = !watch.lost;
}
