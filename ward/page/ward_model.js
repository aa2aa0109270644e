// The ward as the page knows it: every bed's last state from the view, and
// what follows from it at a moment: whether a bed's readings are current,
// its alarms, the alarms of the whole ward in their order.  No DOM here.

export const PRIORITIES = ['high', 'medium', 'low'];
export const MARKS = {high: '!!!', medium: '!!', low: '!'};
const RANK = {high: 0, medium: 1, low: 2};

// The view's own technical alarms: not a bed's, and not paused with the
// beds' sound.
export const VIEW_ALARMS = {
  bus_lost: {priority: 'high', words: 'the ward\'s bus is lost: no bed shown is current'},
  station_silent: {priority: 'medium', words: 'the station is silent on the bus'},
  never_heard: {priority: 'medium', words: 'never heard on the bus'},
};

const STATION_WORDS = {
  unit_silent: 'the unit is silent',
  line_away: 'the line is away',
};

export function makeWard() {
  return {view: null, beds: new Map(), order: [], clockOffset: 0, lost: false};
}

// One message of the view's stream (or one item of /ward.json).
export function takeMessage(ward, item) {
  if (item.kind === 'view') {
    ward.view = item;
    ward.order = item.beds.slice();
    ward.clockOffset = Date.parse(item.now) - Date.now();
  } else if (item.kind === 'bed') {
    ward.beds.set(item.bed, item);
    if (!ward.order.includes(item.bed)) ward.order.push(item.bed);
  }
}

// The view's clock now, in ms.
export function viewNow(ward, pageNow = Date.now()) {
  return pageNow + ward.clockOffset;
}

function readingValue(state, name) {
  const frame = state && state.last_frame;
  return frame && typeof frame[name] === 'number' ? frame[name] : null;
}

// A bed's tile at `now` (view ms): its readings, whether they are current
// and why not, the frame's age, its alarms and its highest priority.
export function bedTile(ward, name, now) {
  const bed = ward.beds.get(name) || {bed: name, state: null, never: null, expected: true};
  const state = bed.state;
  const busUp = !!(ward.view && ward.view.bus.up) && !ward.lost;
  let notCurrent = null;
  if (!busUp) notCurrent = ward.lost ? 'the view is lost' : 'the bus is lost';
  else if (bed.never) notCurrent = 'never heard';
  else if (!state) notCurrent = 'not heard yet';
  else if (bed.silent_since) notCurrent = 'silent on the bus';
  else if (state.ended) notCurrent = 'watch ended';
  else if (state.away_since) notCurrent = 'line away';
  else if (state.overdue_since) notCurrent = 'frame overdue';
  else if (!state.last_frame) notCurrent = 'no frame yet';
  const readings = ((state && state.readings) || []).map((r) => ({
    name: r.name, words: r.words, unit: r.unit, value: readingValue(state, r.name),
  }));
  let age = null;
  if (state && state.last_frame && state.last_frame.time && bed.heard) {
    // The frame's age when the station put its state, by the station's
    // clock, and the time since, by the view's.
    const atPut = (Date.parse(state.now) - Date.parse(state.last_frame.time)) / 1000;
    age = Math.max(0, atPut) + Math.max(0, (now - Date.parse(bed.heard)) / 1000);
  }
  const alarms = bedAlarms(ward, bed, busUp);
  const priority = alarms.length ? alarms[0].priority : null;
  return {name, label: (state && state.name) || name, readings, current: notCurrent === null,
    notCurrent, age, alarms, priority, page: state && state.page, heard: bed.heard};
}

function byPriorityThenTime(a, b) {
  return RANK[a.priority] - RANK[b.priority] || (a.since < b.since ? -1 : a.since > b.since ? 1 : 0) ||
      (a.bed < b.bed ? -1 : a.bed > b.bed ? 1 : 0);
}

function bedAlarms(ward, bed, busUp) {
  const out = [];
  if (bed.never) {
    out.push({bed: bed.bed, key: `${bed.bed}/never_heard`, name: 'never_heard', technical: true,
      own: true, priority: VIEW_ALARMS.never_heard.priority, words: VIEW_ALARMS.never_heard.words,
      since: bed.never});
  }
  if (bed.silent_since && busUp) {
    out.push({bed: bed.bed, key: `${bed.bed}/station_silent`, name: 'station_silent',
      technical: true, own: true, priority: VIEW_ALARMS.station_silent.priority,
      words: VIEW_ALARMS.station_silent.words, since: bed.silent_since});
  }
  const state = bed.state;
  if (state && !state.ended && Array.isArray(state.alarms_on)) {
    const words = new Map((state.readings || []).map((r) => [r.name, r.words]));
    for (const a of state.alarms_on) {
      if (!RANK.hasOwnProperty(a.priority)) continue;
      const value = readingValue(state, a.name);
      const unit = (state.units || {})[a.name];
      const said = a.technical ? (STATION_WORDS[a.name] || a.name) :
        `${words.get(a.name) || a.name}${value === null ? '' : ` ${value}${unit ? ` ${unit}` : ''}`}`;
      out.push({bed: bed.bed, key: `${bed.bed}/${a.name}/${a.since}`, name: a.name,
        technical: !!a.technical, own: false, priority: a.priority, words: said,
        since: a.since || ''});
    }
  }
  return out.sort(byPriorityThenTime);
}

// Every alarm on in the ward, by priority then by the time it began (the
// oldest first), the view's loss of its bus first of its priority.
export function wardAlarms(ward, now) {
  const out = [];
  const busUp = !!(ward.view && ward.view.bus.up) && !ward.lost;
  if (ward.view && !busUp) {
    out.push({bed: '', key: 'view/bus_lost', name: 'bus_lost', technical: true, own: true,
      priority: 'high', words: ward.lost ? 'the connection to the view is lost' :
        VIEW_ALARMS.bus_lost.words, since: ward.view.bus.since});
  }
  for (const name of ward.order) {
    for (const a of bedTile(ward, name, now).alarms) out.push(a);
  }
  return out.sort((a, b) => (a.bed === '' && b.bed !== '' && a.priority === b.priority ? -1 :
    b.bed === '' && a.bed !== '' && a.priority === b.priority ? 1 : byPriorityThenTime(a, b)));
}

// The beds in their places; on a phone, the alarming ones first, by
// their highest priority, the rest in their places after.
export function bedOrder(ward, now, alarmingFirst) {
  const names = ward.order.slice();
  if (!alarmingFirst) return names;
  const rank = (n) => {
    const p = bedTile(ward, n, now).priority;
    return p === null ? 3 : RANK[p];
  };
  return names.map((n, i) => [rank(n), i, n]).sort((a, b) => a[0] - b[0] || a[1] - b[1])
      .map((x) => x[2]);
}

// "12 s", "3 min", "2 h": a frame's age, as a tile has room for.
export function ageWords(s) {
  if (s === null || !Number.isFinite(s)) return '';
  if (s < 60) return `${Math.floor(s)} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  return `${Math.floor(s / 3600)} h`;
}
