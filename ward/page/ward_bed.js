// One bed opened from its tile: its readings over the records the ward's
// stream keeps (72 hours unless the ward keeps other), its events, and the
// link to its own station's page.
import {$} from './ward_tiles.js';

const WIDTH = 600;
const HEIGHT = 80;

// A reading's frames as an SVG polyline's points.
export function linePoints(frames, name, width = WIDTH, height = HEIGHT) {
  const values = frames.map((f) => [Date.parse(f.time), f[name]])
      .filter(([t, v]) => Number.isFinite(t) && typeof v === 'number');
  if (values.length === 0) return {points: '', low: null, high: null};
  const t0 = values[0][0];
  const t1 = Math.max(values[values.length - 1][0], t0 + 1);
  let low = Math.min(...values.map((x) => x[1]));
  let high = Math.max(...values.map((x) => x[1]));
  if (high === low) high = low + 1;
  const points = values.map(([t, v]) => `${((t - t0) / (t1 - t0) * width).toFixed(1)},` +
      `${(height - (v - low) / (high - low) * height).toFixed(1)}`).join(' ');
  return {points, low, high: high === low + 1 && values.every((x) => x[1] === low) ? low : high};
}

export async function openBed(ward, name) {
  const panel = $('bed');
  const bed = ward.beds.get(name);
  const state = bed && bed.state;
  $('bed-name').textContent = `Bed ${name}${state && state.name ? ` · ${state.name}` : ''}`;
  const link = $('bed-page');
  link.hidden = !(state && state.page);
  if (state && state.page) link.href = state.page;
  $('bed-plots').replaceChildren();
  $('bed-events').replaceChildren();
  $('bed-said').textContent = 'Reading the bed\'s records from the bus…';
  panel.hidden = false;
  let kept;
  try {
    const answer = await fetch(`/bed.json?bed=${encodeURIComponent(name)}`, {cache: 'no-store'});
    if (!answer.ok) {
      $('bed-said').textContent = `The bed's records cannot be had: ${await answer.text()}`;
      return;
    }
    kept = await answer.json();
  } catch (e) {
    $('bed-said').textContent = 'The bed\'s records cannot be had: the view is not there.';
    return;
  }
  const frames = kept.records.filter((r) => r.frame !== undefined && r.event === undefined);
  const events = kept.records.filter((r) => r.event !== undefined);
  $('bed-said').textContent = `${frames.length} frames and ${events.length} events kept on the bus` +
      `${kept.cut ? ` (the oldest ${kept.cut} left out)` : ''}.`;
  for (const r of (state && state.readings) || []) {
    const {points, low, high} = linePoints(frames, r.name);
    const figure = document.createElement('figure');
    figure.innerHTML = `<figcaption></figcaption><svg viewBox="0 0 ${WIDTH} ${HEIGHT}" ` +
        `preserveAspectRatio="none"><polyline fill="none" stroke="currentColor"/></svg>`;
    figure.querySelector('figcaption').textContent =
        `${r.words}${r.unit ? ` (${r.unit})` : ''}${low === null ? ': no frame' : `: ${low} to ${high}`}`;
    figure.querySelector('polyline').setAttribute('points', points);
    figure.dataset.reading = r.name;
    $('bed-plots').append(figure);
  }
  $('bed-events').replaceChildren(...events.slice(-200).reverse().map((e) => {
    const item = document.createElement('li');
    item.textContent = `${e.time || ''}  ${e.event}${e.alarm ? ` ${e.alarm} ${e.change}` : ''}` +
        `${e.priority ? ` (${e.priority})` : ''}`;
    return item;
  }));
}
