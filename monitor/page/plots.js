// The plots (dygraphs): the readings and the intervals over the span shown,
// the earlier watches shaded, each watch's bounds and the moment chosen
// marked; the span's summary from the store.
import {READINGS, axisTime, summaryText} from './words.js';
import {clock, labelOf, plotWindow, unitOf, wordsOf} from './model.js';
import {$} from './view.js';

// Drawn at most every quarter of a second, however many records come.
const DRAW_AFTER_MS = 250;
// The summary asked at most once a second, always for the span shown last.
const SUMMARY_EVERY_MS = 1000;

const plots = {readings: null, intervals: null, drawDue: false,
  summary: {wanted: null, asked: null, busy: false}};

export function currentPlots() {
  return plots.readings ? plots : null;
}

// A chosen moment or span is not the live view: said, with the way back.
function showNotLive(watch) {
  const at = (ms) => clock(watch, new Date(ms).toISOString());
  const chosen = watch.moment ? `the moment chosen, ${at(watch.moment)}` :
    watch.zoom ? `the span drawn, ${at(watch.zoom[0])} to ${at(watch.zoom[1])}` : null;
  $('not-live').hidden = chosen === null;
  if (chosen !== null) $('not-live-what').textContent = `Showing ${chosen}: not the live view.`;
  for (const b of document.querySelectorAll('#window button')) {
    b.classList.toggle('chosen', chosen === null && b === watch.windowButton);
  }
}

async function askSummary() {
  const summary = plots.summary;
  if (summary.busy || summary.wanted === summary.asked) return;
  summary.busy = true;
  const asked = summary.wanted;
  try {
    const answer = await fetch(`/summary.json?${asked}`, {cache: 'no-store'});
    if (answer.ok) {
      const m = await answer.json();
      $('span-box').hidden = false;
      $('span-summary').textContent = summaryText(m, (name) => unitOf(summary.watch, name),
          wordsOf(summary.watch));
    }
    summary.asked = asked;
  } catch (e) {
    // The stream says when the connection is lost.
  }
  setTimeout(() => {
    summary.busy = false;
    askSummary();
  }, SUMMARY_EVERY_MS);
}

// The summary of the span on screen, from the store.
function summarise(watch, from, to) {
  if (!watch.state || !watch.state.store) return;
  plots.summary.watch = watch;
  plots.summary.wanted = `from=${from.toISOString()}&to=${to.toISOString()}`;
  askSummary();
}

// The moment chosen in a list, as a line across the plot; each kept
// watch's beginning and end as a thin one; each earlier watch shaded.
function marker(watch) {
  return (context, area, g) => {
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
  };
}

export function drawPlots(watch) {
  plots.drawDue = false;
  showNotLive(watch);
  if (watch.readings.length === 0) return;
  const frames = watch.readings.frames;
  $('plotted').textContent = `${frames} frame${frames === 1 ? '' : 's'} plotted, from ` +
      `${clock(watch, watch.readings.first()[0])} to ${clock(watch, watch.readings.last()[0])}`;
  const dateWindow = plotWindow(watch);
  // Only the rows the view shows are handed to the plots: a short view of a
  // long watch costs what it shows.
  const from = dateWindow ? dateWindow[0] : -Infinity;
  // The kept watch's frames of the span on screen, from the store.
  const shownFrom = new Date(dateWindow ? dateWindow[0] : watch.readings.first()[0].getTime());
  const shownTo = new Date(dateWindow ? dateWindow[1] : watch.readings.last()[0].getTime() + 1);
  $('export').href = `/export.csv?from=${shownFrom.toISOString()}&to=${shownTo.toISOString()}`;
  summarise(watch, shownFrom, shownTo);
  const readings = watch.readings.rows(from);
  const intervals = watch.intervals.rows(from);
  const labels = ['time', ...READINGS.map((name) => labelOf(watch, name))];
  // A span drawn on a plot is the span shown (its summary, its export) until
  // a button or a double click gives the view back.
  function zoomed(zoomFrom, zoomTo) {
    watch.zoom = this.isZoomed('x') ? [zoomFrom, zoomTo] : null;
    if (watch.zoom) watch.moment = null;
    drawSoon(watch);
  }
  const common = {dateWindow, drawPoints: true, legend: 'always', connectSeparatedPoints: false,
    underlayCallback: marker(watch), zoomCallback: zoomed,
    axes: {x: {axisLabelFormatter: axisTime, axisLabelWidth: 72,
      valueFormatter: (ms) => clock(watch, new Date(ms).toISOString())}}};
  if (!plots.readings) {
    plots.readings = new Dygraph($('readings-plot'), readings, {
      ...common, labels, labelsDiv: $('readings-legend'),
    });
  } else {
    plots.readings.updateOptions({file: readings, dateWindow, labels});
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

export function drawSoon(watch) {
  if (plots.drawDue) return;
  plots.drawDue = true;
  setTimeout(() => drawPlots(watch), DRAW_AFTER_MS);
}

// Another watch began: the plots of the one before are let go.
export function forgetPlots() {
  if (!plots.readings) return;
  plots.readings.destroy();
  if (plots.intervals) plots.intervals.destroy();
  plots.readings = null;
  plots.intervals = null;
}

export function chooseWindow(watch, button) {
  watch.windowButton = button;
  watch.windowS = button.dataset.window === 'all' ? null : Number(button.dataset.window);
  watch.moment = null;
  watch.zoom = null;
  if (plots.readings) {
    // A span drawn is dygraph's own zoom: given back with the view.
    plots.readings.resetZoom();
    if (plots.intervals) plots.intervals.resetZoom();
  }
  drawPlots(watch);
}

// A review, or an ended watch whose view nobody chose, is seen whole at
// first, once both its state and its frames are here, whichever came first.
export function seeReviewWhole(watch) {
  const over = (watch.state && watch.state.review) || (watch.ended && !watch.windowChosen);
  if (over && !watch.seenWhole && watch.readings.length > 0) {
    watch.seenWhole = true;
    chooseWindow(watch, document.querySelector('#window button[data-window="all"]'));
  }
}

// A moment chosen in a list: the plots around it, the moment marked.
export function showMoment(watch, iso) {
  watch.moment = Date.parse(iso);
  watch.zoom = null;
  drawPlots(watch);
}

