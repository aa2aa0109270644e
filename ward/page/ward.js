// The ward's page: the view's stream (/events) into the model
// (ward_model.js), the model onto the page (ward_tiles.js) and into the
// sound (ward_sound.js), the person's choices back.  A screen that
// reconnects is sent what changed (the browser sends the last id it had).
import {makeWard, takeMessage, viewNow} from './ward_model.js';
import {makeSound, pauseAudio, playDue, soundNow} from './ward_sound.js';
import {$, fitAlarmList, fitWall, showWard} from './ward_tiles.js';
import {openBed} from './ward_bed.js';

const TICK_MS = 250;
const query = new URLSearchParams(location.search);
const ward = makeWard();
const sound = makeSound();
let audio = null;
let alarms = [];
const phone = window.matchMedia('(max-width: 700px)');
const choices = {onlyAlarming: false, alarmingFirst: phone.matches};

if (query.has('kiosk')) document.body.classList.add('kiosk');
if (query.has('dark') || (!query.has('light') &&
    window.matchMedia('(prefers-color-scheme: dark)').matches)) {
  document.body.classList.add('dark');
}

function timeWords(ms) {
  return new Date(ms).toLocaleTimeString([], {hour12: false});
}

// The audio pause is this screen's, on this screen's clock.
function showSound() {
  const s = soundNow(sound, alarms, Date.now());
  $('sound').textContent = sound.on ? 'Sound on' : 'Turn sound on';
  $('sound').setAttribute('aria-pressed', sound.on ? 'true' : 'false');
  $('pause').setAttribute('aria-pressed', s.paused ? 'true' : 'false');
  $('paused').hidden = !s.paused;
  $('paused-until').textContent = s.paused ? timeWords(s.pausedUntil) : '';
  $('pause').textContent = s.paused ? 'Audio paused: end pause' : 'Audio pause (2 min)';
  playDue(sound, audio, s.priority);
}

function draw() {
  const now = viewNow(ward);
  alarms = showWard(ward, now, choices);
  if (document.body.classList.contains('kiosk')) {
    fitWall();
    fitAlarmList();
  }
  showSound();
}

function listen() {
  const stream = new EventSource('/events');
  stream.onopen = () => {
    ward.lost = false;
    draw();
  };
  stream.onerror = () => {
    ward.lost = stream.readyState !== EventSource.OPEN;
    draw();
  };
  stream.onmessage = (message) => {
    let item;
    try {
      item = JSON.parse(message.data);
    } catch (e) {
      return;
    }
    takeMessage(ward, item);
    draw();
  };
}

function wireChoices() {
  $('sound').addEventListener('click', () => {
    if (audio === null) audio = new AudioContext();
    audio.resume();
    sound.on = true;
    draw();
  });
  $('pause').addEventListener('click', () => {
    pauseAudio(sound, alarms, Date.now());
    draw();
  });
  $('only-alarming').addEventListener('change', (e) => {
    choices.onlyAlarming = e.target.checked;
    draw();
  });
  phone.addEventListener('change', () => {
    choices.alarmingFirst = phone.matches;
    draw();
  });
  const open = (e) => {
    const tile = e.target.closest('.tile');
    if (tile && !document.body.classList.contains('kiosk')) openBed(ward, tile.dataset.bed);
  };
  $('tiles').addEventListener('click', open);
  $('tiles').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') open(e);
  });
  $('bed-close').addEventListener('click', () => {
    $('bed').hidden = true;
  });
}

// For whoever inspects the page (its browser tests, its benchmark).
window.wardPage = {ward, sound, choices, draw, get alarms() { return alarms; },
  get audioTime() { return audio === null ? null : audio.currentTime; }};

wireChoices();
setInterval(draw, TICK_MS);
listen();
