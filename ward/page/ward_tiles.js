// The ward on the page: a tile for each bed in its place, the list of the
// alarms on, the banners.  Made from the model (ward_model.js) at each
// change and each second; nothing here decides.
import {MARKS, ageWords, bedOrder, bedTile, wardAlarms} from './ward_model.js';

export const $ = (id) => document.getElementById(id);

function tileOf(name) {
  let tile = document.querySelector(`.tile[data-bed="${CSS.escape(name)}"]`);
  if (tile) return tile;
  tile = document.createElement('div');
  tile.className = 'tile';
  tile.dataset.bed = name;
  // Opened from its tile, except on a wall, which has no controls.
  if (!document.body.classList.contains('kiosk')) {
    tile.tabIndex = 0;
    tile.setAttribute('role', 'button');
  }
  tile.innerHTML = '<div class="head"><span class="bed"></span><span class="mark"></span>' +
      '<span class="age"></span></div><div class="label"></div><div class="readings"></div>' +
      '<div class="why"></div><div class="said"></div>';
  $('tiles').append(tile);
  return tile;
}

function showTile(tile, t) {
  tile.querySelector('.bed').textContent = t.name;
  tile.querySelector('.label').textContent = t.label === t.name ? '' : t.label;
  tile.querySelector('.mark').textContent = t.priority ? `${MARKS[t.priority]} ${t.priority}` : '';
  tile.querySelector('.age').textContent = t.current && t.age !== null ? ageWords(t.age) : '';
  tile.dataset.priority = t.priority || 'none';
  tile.dataset.current = t.current ? 'yes' : 'no';
  tile.querySelector('.why').textContent = t.current ? '' :
    `not current: ${t.notCurrent}${t.age !== null ? `, last frame ${ageWords(t.age)} ago` : ''}`;
  tile.querySelector('.said').textContent = t.alarms.map((a) => a.words).join('; ');
  // Made of elements, never of markup: a reading's name comes from the bus.
  const readings = tile.querySelector('.readings');
  if (readings.children.length !== t.readings.length) {
    readings.replaceChildren(...t.readings.map((r) => {
      const cell = document.createElement('div');
      cell.className = 'reading';
      cell.dataset.name = r.name;
      for (const part of ['words', 'value', 'unit']) {
        const span = document.createElement('span');
        span.className = part;
        cell.append(span);
      }
      return cell;
    }));
  }
  t.readings.forEach((r, i) => {
    const cell = readings.children[i];
    cell.dataset.name = r.name;
    cell.querySelector('.words').textContent = r.words;
    cell.querySelector('.value').textContent = r.value === null ? '–' : String(r.value);
    cell.querySelector('.unit').textContent = r.unit || '';
    const alarming = t.alarms.some((a) => !a.technical && a.name === r.name);
    cell.dataset.priority = alarming ? t.alarms.find((a) => a.name === r.name).priority : 'none';
  });
}

function timeWords(iso) {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleTimeString([], {hour12: false});
}

function showAlarms(alarms, onlyAlarming) {
  const list = $('alarms');
  list.replaceChildren(...alarms.map((a) => {
    const item = document.createElement('li');
    item.dataset.priority = a.priority;
    item.dataset.bed = a.bed;
    item.dataset.key = a.key;
    item.textContent = `${MARKS[a.priority]} ${a.priority}  ${a.bed || 'ward'}  ${a.words}` +
        `${a.technical ? ' (technical)' : ''}  since ${timeWords(a.since)}`;
    return item;
  }));
  $('no-alarms').hidden = alarms.length > 0;
  for (const tile of document.querySelectorAll('.tile')) {
    tile.hidden = onlyAlarming && tile.dataset.priority === 'none';
  }
}

// The whole page at `now` (the view's ms).
export function showWard(ward, now, choices) {
  const order = bedOrder(ward, now, choices.alarmingFirst);
  for (const name of order) showTile(tileOf(name), bedTile(ward, name, now));
  // Places: the DOM in the order's order, moved only when it differs.
  const tiles = $('tiles');
  order.forEach((name, i) => {
    const tile = tileOf(name);
    if (tiles.children[i] !== tile) tiles.insertBefore(tile, tiles.children[i] || null);
  });
  const alarms = wardAlarms(ward, now);
  showAlarms(alarms, choices.onlyAlarming);
  const view = ward.view;
  const banner = $('bus');
  const up = view && view.bus.up && !ward.lost;
  banner.hidden = !!up;
  banner.textContent = !view ? 'Waiting for the view…' : ward.lost ?
    'The connection to the view is lost: nothing shown is current.' :
    `The ward's bus is lost (${view.bus.words}) since ${timeWords(view.bus.since)}: no bed shown is current.`;
  document.title = `${alarms.length ? `${MARKS[alarms[0].priority]} ` : ''}Ward ${view ? view.ward : ''}`;
  $('ward-name').textContent = view ? `Ward ${view.ward}` : 'Ward';
  return alarms;
}

// A wall's screen holds every bed: the tiles' type made as large as lets
// them all in, from the largest again when a bed comes or the screen
// changes, smaller whenever a tile grows past the screen.
let fitted = '';
let size = 24;
export function fitWall() {
  const tiles = $('tiles');
  const key = `${tiles.children.length} ${window.innerWidth}x${window.innerHeight}`;
  if (key !== fitted) {
    fitted = key;
    size = 24;
    tiles.style.fontSize = `${size}px`;
  }
  while (size > 7 && tiles.scrollHeight > tiles.clientHeight + 1) {
    size *= 0.93;
    tiles.style.fontSize = `${size}px`;
  }
}

// A wall's list of alarms never runs off the screen unsaid: the last that
// do not fit are left out, and how many said.
export function fitAlarmList() {
  const list = $('alarms');
  const aside = list.closest('aside');
  const items = [...list.children];
  let left = 0;
  for (let i = items.length - 1; i > 0 && aside.scrollHeight > aside.clientHeight + 1; --i) {
    items[i].hidden = true;
    ++left;
  }
  $('more-alarms').hidden = left === 0;
  $('more-alarms').textContent = left === 0 ? '' :
    `and ${left} more alarm${left > 1 ? 's' : ''}, each on its tile`;
  // The note itself may push the last shown out.
  if (left > 0 && aside.scrollHeight > aside.clientHeight + 1 && items.length - left > 1) {
    items[items.length - left - 1].hidden = true;
    $('more-alarms').textContent = `and ${left + 1} more alarms, each on its tile`;
  }
}
