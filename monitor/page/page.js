// The watch's page: every record of the watch comes as a Server-Sent Event
// (/events), the state now from /state.  The page keeps what it is sent and
// draws from that; a page that reconnects is sent what it missed (the
// browser sends the id of the last record it had), a page opened late the
// watch so far.
//
// The wiring: the stream and /state into the record model (model.js), the
// model onto the page (view.js) and the plots (plots.js), the person's
// choices back.
import {announce, clock, makeWatch, monitorNow, takeMessage} from './model.js';
import {$, makeTiles, redrawNow, showConnection, showState, showTaken, showTick,
  shownKind} from './view.js';
import {chooseWindow, currentPlots, drawPlots, drawSoon, forgetPlots, seeReviewWhole,
  showMoment} from './plots.js';

const STATE_EVERY_MS = 5000;
const STATE_SOON_MS = 200;
// While a frame is overdue, the monitor's count of the frames missed grows:
// asked for twice a second.
const COUNT_EVERY_MS = 500;
const watch = makeWatch();
let stateDue = false;

function takeState(s) {
  watch.state = s;
  seeReviewWhole(watch);
  watch.clockOffset = Date.parse(s.now) - Date.now();
  showState(watch);
}

async function fetchState() {
  try {
    const answer = await fetch('/state', {cache: 'no-store'});
    if (answer.ok) takeState(await answer.json());
  } catch (e) {
    // The stream says when the connection is lost.
  }
}

function fetchStateSoon() {
  if (stateDue) return;
  stateDue = true;
  setTimeout(() => {
    stateDue = false;
    fetchState();
  }, STATE_SOON_MS);
}

// Records are taken as they come and the page drawn once for all that came
// together: a page opened on a full history is drawn in one pass.
function takeAll(messages) {
  for (const {message, earlier} of messages) {
    if (takeMessage(watch, message.lastEventId, message.data, earlier)) fetchState();
  }
  if (watch.cleared) forgetPlots();
  seeReviewWhole(watch);
  showTaken(watch);
  drawSoon(watch);
  fetchStateSoon();
}

function listen() {
  const stream = new EventSource('/events');
  stream.onopen = () => {
    watch.lost = false;
    showConnection(watch);
    redrawNow(watch);
  };
  stream.onerror = () => {
    // The browser tries again by itself, with the last id it had: for a
    // watch that goes on, or a new one on the same address.  An ended watch
    // or a review, whose stream ends once it is given, has nothing more to
    // lose.  While it is lost, nothing the page shows is known now.
    const lost = stream.readyState !== EventSource.OPEN && watch.ended === null &&
        !(watch.state && watch.state.review);
    if (lost && !watch.lost) {
      announce(watch, 'The connection to the monitor is lost: nothing shown is known now.');
    }
    watch.lost = lost;
    showConnection(watch);
    redrawNow(watch);
  };
  const waiting = [];
  const taking = (earlier) => (message) => {
    waiting.push({message, earlier});
    if (waiting.length === 1) setTimeout(() => takeAll(waiting.splice(0)), 0);
  };
  stream.onmessage = taking(false);
  stream.addEventListener('earlier', taking(true));
}

function wireChoices() {
  watch.windowButton = document.querySelector('#window button.chosen');
  for (const button of document.querySelectorAll('#window button')) {
    button.addEventListener('click', () => {
      watch.windowChosen = true;
      chooseWindow(watch, button);
    });
  }
  $('live').addEventListener('click', () => chooseWindow(watch, watch.windowButton));
  for (const [select, list] of [['event-kind', 'events'], ['alarm-kind', 'alarm-list']]) {
    $(select).addEventListener('change', () => {
      for (const item of $(list).children) item.hidden = !shownKind($(list), item.dataset.kind);
    });
    const choose = (event) => {
      const item = event.target.closest('li');
      if (item) showMoment(watch, item.dataset.time);
    };
    $(list).addEventListener('click', choose);
    $(list).addEventListener('keydown', (event) => {
      if (event.key === 'Enter') choose(event);
    });
  }
}

// For whoever inspects the page (its browser tests, its benchmark): the
// model, the plots, a redraw and the clock the page reads by.
window.statusPage = {
  watch,
  get plots() { return currentPlots(); },
  draw: () => drawPlots(watch),
  clock: (iso) => clock(watch, iso),
  monitorNow: () => monitorNow(watch),
};

makeTiles(watch);
wireChoices();
setInterval(() => showTick(watch), 1000);
setInterval(fetchState, STATE_EVERY_MS);
setInterval(() => {
  if (watch.overdue && !watch.ended && !watch.lost) fetchState();
}, COUNT_EVERY_MS);
setInterval(() => drawSoon(watch), STATE_EVERY_MS);
fetchState();
listen();
