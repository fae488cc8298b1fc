// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// The temperature-compensation page: reads the three values from tempcomp_get, sets a
// new value through tempcomp_set and reads back. No framework; replies parsed strictly.
// Every message says what the device holds after the action, as read back from it.
'use strict';

const GET_URL = '/cgi-bin/tempcomp_get';
const SET_URL = '/cgi-bin/tempcomp_set';
const SETTINGS_URL = 'settings.json';
const SETTING = 'EMDTempComp';
// The web server refuses a setting request without this header (another site's page
// cannot add it), see deploy/lighttpd.conf.in.
const PAGE_HEADER = { 'X-Requested-With': 'tempcomp' };
// The slowest save: up to 15 s for the device's lock, then up to 5 s for the agent's reply.
const LOCK_WAIT_S = 15;
const AGENT_WAIT_S = 5;
const SAVE_WAIT_S = LOCK_WAIT_S + AGENT_WAIT_S;
// The page's own limit is above that, so a slow save is never cut short by the page.
const SET_TIMEOUT_MS = (SAVE_WAIT_S + 5) * 1000;
const GET_TIMEOUT_MS = 10000;
const INT32_MIN = -2147483648;
const INT32_MAX = 2147483647;
// The device stores value * 100 in 32 bits: beyond these the scaled copy wraps.
const SCALE_MIN = Math.ceil(INT32_MIN / 100);
const SCALE_MAX = Math.floor(INT32_MAX / 100);

// A decimal as the programs print it ("%d"): no plus sign, no leading zeros, no "-0".
const INT = '(0|-?[1-9][0-9]{0,9})';
const READ_BACK = new RegExp(`^${INT}\\n${INT}\\n${INT}\\n$`);
// The setting program writes this line before its reply when the agent did not answer.
const NO_ANSWER_LINE = 'recvfrom()failed mib.\r\n';
const SET_REPLY = new RegExp(`^(${SETTING})\\n\\((ACK|NAK)\\n${INT}\\n0\\n$`);

// What the integrator may set (settings.json beside the page); these when it sets nothing.
const DEFAULTS = {
  device: '',
  label: 'Temperature compensation',
  unit: '',
  min: SCALE_MIN,
  max: SCALE_MAX,
  reading: 'value',   // 'value': the value as set; 'divided': value / divisor
};

class PageError extends Error {
  // kind: network | timeout | http | reply | signin
  constructor(kind, message, detail) {
    super(message);
    this.kind = kind;
    this.detail = detail || '';
  }
}

function toInt32(text) {
  const n = Number(text);
  return Number.isInteger(n) && n >= INT32_MIN && n <= INT32_MAX ? n : null;
}

// Three lines: divisor, scaled value, value. Null when the reply is anything else.
function parseReadBack(body) {
  const m = READ_BACK.exec(body);
  if (!m) return null;
  const [divisor, scaled, value] = m.slice(1).map(toInt32);
  if (divisor === null || scaled === null || value === null) return null;
  return { divisor, scaled, value };
}

// Four lines: name, "(ACK" or "(NAK", value, 0; possibly after the no-answer line.
function parseSetReply(body) {
  let noAnswer = false;
  if (body.startsWith(NO_ANSWER_LINE)) {
    noAnswer = true;
    body = body.slice(NO_ANSWER_LINE.length);
  }
  const m = SET_REPLY.exec(body);
  if (!m) return null;
  const value = toInt32(m[3]);
  if (value === null) return null;
  return { accepted: m[2] === 'ACK', value, noAnswer };
}

// The typed value as a number, or null when it is not a whole number. The minus sign
// (U+2212) that some keyboards give counts as a minus.
function parseInput(text) {
  const m = /^\s*([+\-\u2212]?)([0-9]+)\s*$/.exec(text);
  if (!m) return null;
  const digits = m[2].replace(/^0+(?=[0-9])/, '');
  if (digits.length > 10) return { outside: true };
  const n = toInt32((m[1] && m[1] !== '+' ? '-' : '') + digits);
  if (n === null) return { outside: true };
  return { n: n === 0 ? 0 : n };
}

function wholeOr(v, fallback) {
  return Number.isInteger(v) ? v : fallback;
}

// The integrator's settings, checked: anything missing or malformed keeps its default.
function settingsFrom(raw) {
  const s = { ...DEFAULTS };
  if (!raw || typeof raw !== 'object') return s;
  for (const key of ['device', 'label', 'unit']) {
    if (typeof raw[key] === 'string' && raw[key].length <= 200) s[key] = raw[key].trim();
  }
  if (!s.label) s.label = DEFAULTS.label;
  if (raw.reading === 'divided') s.reading = 'divided';
  // The sensible range never reaches beyond what the device stores without wrapping.
  s.min = Math.max(SCALE_MIN, wholeOr(raw.min, SCALE_MIN));
  s.max = Math.min(SCALE_MAX, wholeOr(raw.max, SCALE_MAX));
  if (s.min > s.max) {
    s.min = SCALE_MIN;
    s.max = SCALE_MAX;
  }
  return s;
}

// value / divisor as a decimal without float noise: exact for divisors that are powers
// of ten, else to three places.
function divided(value, divisor) {
  const neg = (value < 0) !== (divisor < 0) && value !== 0;
  const a = Math.abs(value);
  const d = Math.abs(divisor);
  const places = /^10*$/.test(String(d)) ? String(d).length - 1 : -1;
  let text;
  if (places >= 0) {
    const digits = String(a).padStart(places + 1, '0');
    text = places ? `${digits.slice(0, -places)}.${digits.slice(-places)}` : digits;
  } else {
    text = String(Math.round((a / d) * 1000) / 1000);
  }
  return (neg ? '-' : '') + text;
}

async function request(url, program, timeoutMs, headers) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  let response;
  try {
    response = await fetch(url, {
      method: 'GET',
      headers: headers || {},
      cache: 'no-store',
      credentials: 'same-origin',
      signal: abort.signal,
    });
  } catch (e) {
    if (abort.signal.aborted) {
      throw new PageError('timeout', `The device's web server did not answer within ${timeoutMs / 1000} seconds.`,
        `${program}: no answer within ${timeoutMs / 1000} s`);
    }
    throw new PageError('network', 'The page cannot reach the device.',
      `${program}: ${String(e.message || e)}`);
  } finally {
    clearTimeout(timer);
  }
  let body;
  try {
    body = await response.text();
  } catch (e) {
    throw new PageError('network', 'The connection to the device broke off.', `${program}: ${String(e.message || e)}`);
  }
  if (response.status === 401) {
    throw new PageError('signin', 'You are signed out.', `${program}: HTTP 401`);
  }
  if (response.status !== 200) {
    const why = { 403: 'refused by the web server', 404: 'the program is not installed' }[response.status]
      || 'the program failed';
    throw new PageError('http', 'The device could not answer.', `${program}: HTTP ${response.status} (${why})`);
  }
  return { body, program };
}

// Shows a reply in the details: line ends visible, cut to a readable length.
function showReply(program, body) {
  const shown = body.length > 200 ? `${body.slice(0, 200)}…` : body;
  return `${program} replied ${JSON.stringify(shown)}`;
}

// --- page

const $ = (id) => document.getElementById(id);
const ui = {
  title: $('title'),
  device: $('device'),
  reading: $('reading'),
  value: $('value'),
  scaled: $('scaled'),
  divisor: $('divisor'),
  form: $('set-form'),
  label: $('new-value-label'),
  hint: $('new-value-hint'),
  input: $('new-value'),
  error: $('new-value-error'),
  sign: $('sign'),
  set: $('set'),
  refresh: $('refresh'),
  status: $('status'),
  more: $('more'),
};
ui.busyRegions = [ui.form, $('values')];
let settings = { ...DEFAULTS };
let busy = false;
// What the page last read from the device, or null when it could not.
let device = null;
// Each read or set (and each refused input) gets the next number, on the status as
// data-action, so a test or a script can tell the outcome of its own action from an earlier one.
let actions = 0;

function beginAction() {
  actions += 1;
  ui.status.dataset.action = String(actions);
}

// A fault of the device (divisor 0, values unreadable) holds setting back.
function faulty() {
  return !device || device.divisor === 0;
}

function updateControls() {
  const held = busy || faulty();
  ui.set.setAttribute('aria-disabled', held ? 'true' : 'false');
  ui.refresh.setAttribute('aria-disabled', busy ? 'true' : 'false');
  ui.sign.setAttribute('aria-disabled', busy ? 'true' : 'false');
  for (const b of ui.more.querySelectorAll('button')) b.setAttribute('aria-disabled', busy ? 'true' : 'false');
  ui.input.readOnly = busy;
  for (const region of ui.busyRegions) region.setAttribute('aria-busy', busy ? 'true' : 'false');
}

// Buttons are never disabled while an action runs, so keyboard focus stays on the one
// that started it; they are marked aria-disabled and ignore presses instead.
function setBusy(on) {
  busy = on;
  updateControls();
}

function reading(v) {
  // A divisor of 0: the device is not set up, its numbers mean nothing yet.
  if (!v || v.divisor === 0) return '–';
  const unit = settings.unit ? ` ${settings.unit}` : '';
  if (settings.reading === 'divided') return `${divided(v.value, v.divisor)}${unit}`;
  return `${v.value}${unit}`;
}

// A value in the operator's terms: "2.5 °C" (raw 25) or "25 °C".
function inTerms(value) {
  const divisor = device && device.divisor ? device.divisor : null;
  if (settings.reading === 'divided' && divisor) {
    return `${reading({ value, divisor })} (raw ${value})`;
  }
  return reading({ value, divisor: 1 });
}

function showValues(v) {
  ui.reading.textContent = reading(v);
  ui.value.textContent = v ? String(v.value) : '–';
  ui.scaled.textContent = v ? String(v.scaled) : '–';
  ui.divisor.textContent = v ? String(v.divisor) : '–';
}

// state: ok | unconfirmed | notsaved | fault | error | busy | invalid. Each line its own
// sentence block; details (protocol words) and actions go below the announced status.
function showStatus(state, lines, opts) {
  const o = opts || {};
  ui.status.className = `status ${state}`;
  ui.status.dataset.state = state;
  ui.status.replaceChildren(...lines.filter(Boolean).map((text) => {
    const p = document.createElement('span');
    p.className = 'line';
    p.textContent = text;
    return p;
  }));
  const more = [];
  for (const a of o.actions || []) {
    const b = document.createElement('button');
    b.type = 'button';
    b.id = a.id;
    b.className = 'secondary';
    b.textContent = a.label;
    b.addEventListener('click', () => {
      if (busy) return;
      beginAction();
      a.run();
    });
    more.push(b);
  }
  const details = (o.details || []).filter(Boolean);
  if (details.length) {
    const d = document.createElement('details');
    const s = document.createElement('summary');
    s.textContent = 'Technical details';
    const p = document.createElement('p');
    p.className = 'technical';
    p.textContent = details.join('\n');
    d.append(s, p);
    more.push(d);
  }
  ui.more.replaceChildren(...more);
  updateControls();
}

function showFieldError(text) {
  ui.error.textContent = text;
  ui.error.hidden = false;
  ui.input.setAttribute('aria-invalid', 'true');
  ui.input.setAttribute('aria-describedby', 'new-value-hint new-value-error');
}

function clearFieldError() {
  ui.error.hidden = true;
  ui.error.textContent = '';
  ui.input.removeAttribute('aria-invalid');
  ui.input.setAttribute('aria-describedby', 'new-value-hint');
}

// What the operator is told when a read failed, and what to do.
function readFailure(e) {
  const what = {
    network: [e.message, 'Check the network connection to the device, then press Refresh.'],
    timeout: [e.message, 'The device may be overloaded. Wait a moment, then press Refresh.'],
    signin: [e.message, 'Reload the page to sign in again.'],
  }[e.kind] || ["The device's values cannot be read: the device may be starting up or faulty.",
    'Wait a moment and press Refresh. If this stays, restart the device.'];
  return what;
}

const FAULT_LINES = [
  'The device is not ready: it reports a divisor of 0, so the service that keeps its settings has not set it up (it may be stopped).',
  'Changing the value is held back until then. Restart the device or that service, then press Refresh.',
];

// Reads the values; returns them, or the error, never throws.
async function readDevice() {
  try {
    const { body, program } = await request(GET_URL, 'tempcomp_get', GET_TIMEOUT_MS);
    const v = parseReadBack(body);
    if (!v) throw new PageError('reply', 'The device sent values the page cannot read.', showReply(program, body));
    device = v;
    showValues(v);
    return { v };
  } catch (e) {
    device = null;
    showValues(null);
    return { e };
  }
}

// The status after a read that was not part of a save.
function showRead(r) {
  if (r.e) {
    showStatus('fault', readFailure(r.e), { details: [r.e.detail] });
  } else if (r.v.divisor === 0) {
    showStatus('fault', FAULT_LINES, { details: ['tempcomp_get: divisor 0 (temp_comp_divisor)'] });
  } else {
    showStatus('ok', [`Read from the device at ${clock()}: ${inTerms(r.v.value)}.`]);
  }
}

// The time of a read, so that one read's outcome can be told from the one before.
function clock() {
  return new Date().toLocaleTimeString('en-GB', { hour12: false });
}

// The typed text as a value to send, or a reason it cannot be sent.
function check(text) {
  const p = parseInput(text);
  const range = `from ${settings.min} to ${settings.max}`;
  if (p === null) return { error: `Enter a whole number ${range}, for example ${Math.max(settings.min, Math.min(25, settings.max))}.` };
  if (p.outside || p.n > SCALE_MAX || p.n < SCALE_MIN) {
    return {
      error: `${p.outside ? text.trim() : p.n} is too far from zero for the device: it keeps value × 100 in 32 bits, `
        + `which would overflow. Enter a whole number ${range}.`,
    };
  }
  if (p.n < settings.min || p.n > settings.max) {
    return { error: `${p.n} is outside the sensible range. Enter a whole number ${range}.` };
  }
  return { value: p.n };
}

async function onSet(event) {
  event.preventDefault();
  if (busy) return;
  beginAction();
  if (faulty()) {
    ui.input.focus();
    if (device) showStatus('fault', FAULT_LINES, { details: ['tempcomp_get: divisor 0 (temp_comp_divisor)'] });
    else showStatus('fault', ['Changing the value is held back: the device\'s values could not be read.',
      'Press Refresh; once the values show, try again.']);
    return;
  }
  const c = check(ui.input.value);
  if (c.error) {
    showFieldError(c.error);
    showStatus('invalid', [`Not sent: ${c.error}`]);
    ui.input.focus();
    return;
  }
  clearFieldError();
  await save(c.value, { undo: true });
}

// Saves VALUE and reads back. undo: offer to take this change back when it is saved.
async function save(value, how) {
  const before = device ? device.value : null;
  const focusBack = document.activeElement && ui.more.contains(document.activeElement) ? ui.set : null;
  setBusy(true);
  showStatus('busy', [`Saving ${inTerms(value)}…`,
    `The device keeps showing ${before === null ? 'its old value' : inTerms(before)} until it confirms. This can take up to ${SAVE_WAIT_S} seconds.`]);
  const started = Date.now();
  let reply = null;
  let failure = null;
  let details = [];
  try {
    // The second "?" as %3F: web servers that normalise queries mishandle it raw, and the
    // program decodes the query before it reads it, so it gets the same bytes.
    const url = `${SET_URL}?name=${SETTING}&%3Fparams=${encodeURIComponent(String(value))}`;
    const { body, program } = await request(url, 'tempcomp_set', SET_TIMEOUT_MS, PAGE_HEADER);
    reply = parseSetReply(body);
    if (!reply || reply.value !== value) {
      reply = null;
      failure = new PageError('reply', 'The device gave an answer the page does not understand.', showReply(program, body));
    } else {
      details = [`tempcomp_set answered (${reply.accepted ? 'ACK' : 'NAK'} after ${((Date.now() - started) / 1000).toFixed(1)} s`
        + (reply.noAnswer ? ', after "recvfrom()failed mib.": the agent daemon did not answer within 5 s)' : ')')];
    }
  } catch (e) {
    failure = e;
  }
  const seconds = (Date.now() - started) / 1000;
  // What the device holds now decides every message below.
  const r = await readDevice();
  try {
    if (r.e) {
      const lead = failure ? `${failure.message} ` : '';
      showStatus('fault', [`${lead}After trying to save ${value}, the device's values cannot be read, so the page cannot tell whether it took it.`,
        ...readFailure(r.e).slice(1)], { details: [failure && failure.detail, ...details, r.e.detail] });
      return;
    }
    const now = r.v.value;
    const holds = now === value;
    const changed = before === null ? `changed to ${inTerms(value)}` : `changed from ${inTerms(before)} to ${inTerms(value)}`;
    if (failure) {
      showStatus('error', [`${failure.message} It is not known whether the device saved ${value}.`,
        holds ? `The device now uses ${inTerms(now)}.` : `The device still uses ${inTerms(now)}.`,
        r.v.divisor === 0 ? FAULT_LINES[0] : 'Check the value above; try again if it is not the one you want.'],
      { details: [failure.detail] });
      return;
    }
    if (r.v.divisor === 0) {
      showStatus('fault', [`${value} was not set.`, ...FAULT_LINES], { details });
      return;
    }
    if (reply.accepted && holds) {
      const step = how.undo && before !== null && before !== value ? { from: before, to: value } : null;
      showStatus('ok', [`Saved. ${settings.label} ${changed}.`], {
        details,
        actions: step ? [{ id: 'undo', label: `Undo (back to ${inTerms(step.from)})`, run: () => save(step.from, { undo: false }) }] : [],
      });
      return;
    }
    if (reply.accepted) {
      showStatus('notsaved', [`The device confirmed saving ${value}, but now reports ${inTerms(now)}.`,
        'Another change may have come in at the same time. Check the value before changing it again.'], { details });
      return;
    }
    if (holds) {
      // In effect in the device's memory, not confirmed as saved to its file.
      const why = reply.noAnswer ? 'did not confirm saving it' : 'refused to save it';
      details.push(reply.noAnswer ? '' : 'NAK: the agent daemon refused to save the configuration');
      showStatus('unconfirmed', [`The device now uses ${inTerms(value)}, but ${why}.`,
        `It may go back to ${before === null || before === value ? 'its saved value' : inTerms(before)} when the device restarts. Try saving again.`],
      { details, actions: [{ id: 'retry', label: `Try saving ${value} again`, run: () => save(value, how) }] });
      return;
    }
    // NAK and the old value still there: the change was not stored at all.
    const busyLock = seconds >= LOCK_WAIT_S - 1;
    showStatus('notsaved', [`The device did not take ${value}; it still uses ${inTerms(now)}.`,
      busyLock
        ? `It stayed busy with another change for ${LOCK_WAIT_S} seconds. Try again in a moment.`
        : 'It refused the change. Try again in a moment.'],
    { details: [...details, busyLock ? `NAK: the device's lock (semaphore 248) was not free within ${LOCK_WAIT_S} s` : 'NAK: nothing stored'],
      actions: [{ id: 'retry', label: `Try ${value} again`, run: () => save(value, how) }] });
  } finally {
    setBusy(false);
    if (focusBack) focusBack.focus();
  }
}

async function onRefresh() {
  if (busy) return;
  beginAction();
  setBusy(true);
  showStatus('busy', ['Reading the values from the device…']);
  const r = await readDevice();
  setBusy(false);
  showRead(r);
}

function onSign() {
  if (busy) return;
  const t = ui.input.value.trim();
  ui.input.value = /^[-\u2212]/.test(t) ? t.slice(1) : `-${t}`;
  ui.input.dispatchEvent(new Event('input'));
}

function applySettings() {
  ui.title.textContent = settings.label;
  document.title = settings.device ? `${settings.label} – ${settings.device}` : settings.label;
  ui.device.hidden = !settings.device;
  ui.device.textContent = settings.device ? `Device: ${settings.device}` : '';
  ui.label.textContent = `New ${settings.label.toLowerCase()}${settings.unit && settings.reading === 'value' ? ` (${settings.unit})` : ''}, a whole number`;
  const terms = settings.reading === 'divided'
    ? ` A raw number: the reading above is it divided by the device's divisor${settings.unit ? `, in ${settings.unit}` : ''}.` : '';
  ui.hint.textContent = `From ${settings.min} to ${settings.max}.${terms}`;
  ui.sign.hidden = settings.min >= 0;
}

async function loadSettings() {
  try {
    const { body } = await request(SETTINGS_URL, 'settings', GET_TIMEOUT_MS);
    settings = settingsFrom(JSON.parse(body));
  } catch (e) {
    settings = settingsFrom(null);   // none installed: the defaults
  }
  applySettings();
}

ui.form.addEventListener('submit', onSet);
ui.refresh.addEventListener('click', onRefresh);
ui.sign.addEventListener('click', onSign);
ui.input.addEventListener('input', clearFieldError);
for (const b of [ui.set, ui.refresh, ui.sign]) b.disabled = false;
ui.status.classList.remove('needs-js');
(async () => {
  beginAction();
  setBusy(true);
  showStatus('busy', ['Reading the values from the device…']);
  await loadSettings();
  const r = await readDevice();
  setBusy(false);
  showRead(r);
})();
