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

// The typed text as a raw value: PLACES decimal places of the reading's unit (0: a whole
// number), the divisor 10^PLACES. Null when it is no such number; { outside } when the
// raw value does not fit 32 bits. The minus sign (U+2212) that some keyboards give, and a
// decimal comma, count too.
function parseInput(text, places) {
  const m = /^\s*([+\-\u2212]?)([0-9]*)(?:[.,]([0-9]*))?\s*$/.exec(text);
  if (!m || (!m[2] && !m[3])) return null;
  let frac = (m[3] || '').replace(/0+$/, '');
  if (m[3] !== undefined && !places) return null;
  if (frac.length > places) return { finer: true };
  frac = frac.padEnd(places, '0');
  const digits = (m[2] + frac).replace(/^0+(?=[0-9])/, '');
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
  age: $('age'),
  value: $('value'),
  scaled: $('scaled'),
  divisor: $('divisor'),
  raw: $('raw'),
  form: $('set-form'),
  label: $('new-value-label'),
  hint: $('new-value-hint'),
  input: $('new-value'),
  error: $('new-value-error'),
  sign: $('sign'),
  set: $('set'),
  refresh: $('refresh'),
  signOut: $('sign-out'),
  status: $('status'),
  more: $('more'),
  work: $('work'),
  signedOut: $('signed-out'),
};
ui.busyRegions = [ui.form, $('values')];
let settings = { ...DEFAULTS };
let busy = false;
// What the page last read from the device, or null when it could not; and when.
let device = null;
let readAt = null;
// The last value this page saw confirmed saved (what a restart would bring back), or null.
let lastSaved = null;
// A value this page set that was not confirmed saved, until a save is confirmed.
let unconfirmed = null;
let signedOut = false;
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

// Decimal places the operator types in: those of a divided reading whose divisor is a
// power of ten; else 0 (whole raw numbers).
function places() {
  if (settings.reading !== 'divided' || !device || !device.divisor) return 0;
  const d = String(Math.abs(device.divisor));
  return /^10*$/.test(d) ? d.length - 1 : 0;
}
// The operator types in the reading's unit: a divided reading with such a divisor.
function typedDivided() {
  return settings.reading === 'divided' && device && device.divisor && /^10*$/.test(String(Math.abs(device.divisor)));
}

function reading(v) {
  // A divisor of 0: the device is not set up, its numbers mean nothing yet.
  if (!v || v.divisor === 0) return '–';
  const unit = settings.unit ? ` ${settings.unit}` : '';
  if (settings.reading === 'divided') return `${divided(v.value, v.divisor)}${unit}`;
  return `${v.value}${unit}`;
}

// A value in the operator's terms: "2.5 °C" (divided) or "25 °C"; the raw number is in
// the raw numbers' box and the details.
function inTerms(value) {
  const divisor = device && device.divisor ? device.divisor : 1;
  return reading({ value, divisor: settings.reading === 'divided' ? divisor : 1 });
}

function showValues(v) {
  ui.reading.textContent = reading(v);
  ui.value.textContent = v ? String(v.value) : '–';
  ui.scaled.textContent = v ? String(v.scaled) : '–';
  ui.divisor.textContent = v ? String(v.divisor) : '–';
  showAge();
  applyInputTerms();
}

// How old the reading is, in words; kept current while the page is open.
function showAge() {
  if (!readAt || !device) {
    ui.age.textContent = '';
    return;
  }
  const s = Math.round((Date.now() - readAt) / 1000);
  const ago = s < 10 ? 'just now' : s < 60 ? `${s} seconds ago` : s < 120 ? 'a minute ago'
    : s < 3600 ? `${Math.floor(s / 60)} minutes ago` : 'over an hour ago';
  ui.age.textContent = `Read ${ago}, at ${clock(readAt)}.`;
}

// The outcome of an action where the eye is: the status, its buttons and the field's
// error inside what the screen shows (above an on-screen keyboard too).
function reveal() {
  const vv = window.visualViewport;
  const top = vv ? vv.offsetTop : 0;
  const height = vv ? vv.height : window.innerHeight;
  const els = [ui.error, ui.status, ui.more].filter((e) => !e.hidden && e.getClientRects().length);
  if (!els.length) return;
  const first = Math.min(...els.map((e) => e.getBoundingClientRect().top));
  const last = Math.max(...els.map((e) => e.getBoundingClientRect().bottom));
  const margin = 8;
  let by = 0;
  if (last > top + height - margin) by = last - (top + height - margin);
  // Never so far that the start of the outcome goes off the top.
  by = Math.min(by, first - top - margin);
  if (first < top + margin) by = first - top - margin;
  if (by) window.scrollBy({ left: 0, top: by, behavior: 'instant' });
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
  if (state !== 'busy') reveal();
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
    readAt = Date.now();
    showValues(v);
    return { v };
  } catch (e) {
    device = null;
    readAt = null;
    showValues(null);
    return { e };
  }
}

// Until a save is confirmed, every status after an unconfirmed one says so.
function unconfirmedLines() {
  if (unconfirmed === null) return null;
  return [`The device did not confirm saving ${inTerms(unconfirmed)}: it may not be saving changes.`,
    'Save again; until a save is confirmed, changes may be lost when the device restarts.'];
}

function retryUnconfirmed() {
  const value = unconfirmed;
  return { id: 'retry', label: `Try saving ${inTerms(value)} again`, run: () => save(value, { undo: false }) };
}

// The status after a read that was not part of a save. PREVIOUS: the value shown before.
function showRead(r, previous) {
  if (r.e) {
    showStatus('fault', readFailure(r.e), { details: [r.e.detail] });
  } else if (r.v.divisor === 0) {
    showStatus('fault', FAULT_LINES, { details: ['tempcomp_get: divisor 0 (temp_comp_divisor)'] });
  } else {
    const moved = previous !== undefined && previous !== null && previous !== r.v.value
      ? ` It was ${inTerms(previous)} at the reading before: it was changed elsewhere.` : '';
    const read = `Read from the device at ${clock(readAt)}: ${inTerms(r.v.value)}.${moved}`;
    const warn = unconfirmedLines();
    if (warn) {
      showStatus('unconfirmed', [read, ...warn], { actions: [retryUnconfirmed()] });
    } else {
      showStatus('ok', [read]);
    }
  }
}

// The time of a read, so that one read's outcome can be told from the one before.
function clock(t) {
  return new Date(t === undefined ? Date.now() : t).toLocaleTimeString('en-GB', { hour12: false });
}

// The accepted range in the operator's terms, e.g. "from -50.0 to 50.0 °C, in steps of 0.1".
function rangeText() {
  const unit = settings.unit ? ` ${settings.unit}` : '';
  if (typedDivided()) {
    const p = places();
    const step = p ? `, in steps of ${divided(1, 10 ** p)}` : '';
    return `from ${divided(settings.min, device.divisor)} to ${divided(settings.max, device.divisor)}${unit}${step}`;
  }
  return `from ${settings.min} to ${settings.max}${settings.reading === 'value' ? unit : ''}`;
}
const whole = () => (typedDivided() && places() ? 'a number' : 'a whole number');

// The typed text as a value to send, or a reason it cannot be sent.
function check(text) {
  const p = parseInput(text, places());
  const shown = text.trim().length > 24 ? `${text.trim().slice(0, 24)}…` : text.trim();
  const enter = `Enter ${whole()} ${rangeText()}`;
  if (p === null) {
    const example = Math.max(settings.min, Math.min(typedDivided() ? 10 ** places() * 2 + 5 : 25, settings.max));
    const ex = typedDivided() ? divided(example, device.divisor) : String(example);
    return { error: `${enter}, for example ${ex}.` };
  }
  if (p.finer) return { error: `${shown} has more decimal places than the device keeps. ${enter}.` };
  if (p.outside || p.n > SCALE_MAX || p.n < SCALE_MIN) {
    return { error: `${shown} is more than the device can store. ${enter}.` };
  }
  if (p.n < settings.min || p.n > settings.max) {
    return { error: `${inTerms(p.n)} is outside the range that is allowed here. ${enter}.` };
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
    const warn = unconfirmedLines();
    showStatus('invalid', [`Not sent: ${c.error}`, warn && warn[0]], { actions: warn ? [retryUnconfirmed()] : [] });
    ui.input.focus();
    return;
  }
  clearFieldError();
  await save(c.value, { undo: true });
}

// Saves VALUE and reads back. how.undo: offer to take this change back when it is saved;
// how.expect: save only if the device still holds this (what this page set), else ask.
async function save(value, how) {
  const focusBack = document.activeElement && ui.more.contains(document.activeElement) ? ui.set : null;
  setBusy(true);
  try {
    await saveHeld(value, how);
  } finally {
    setBusy(false);
    if (focusBack && !ui.more.contains(document.activeElement)) {
      const first = ui.more.querySelector('button');
      (how.expect !== undefined && first ? first : focusBack).focus();
    }
  }
}

async function saveHeld(value, how) {
  // "Before" is what the device holds now, read just before sending: another page or
  // operator may have changed it since this page last read it.
  showStatus('busy', ['Checking what the device holds…']);
  const shownBefore = device ? device.value : null;
  const b = await readDevice();
  if (b.e) {
    showStatus('fault', [`${inTerms(value)} was not sent. ${readFailure(b.e)[0]}`, ...readFailure(b.e).slice(1)],
      { details: [b.e.detail] });
    return;
  }
  if (b.v.divisor === 0) {
    showRead(b);
    return;
  }
  const before = b.v.value;
  const wasUnconfirmed = unconfirmed === value;
  if (how.expect !== undefined && before !== how.expect) {
    showStatus('notsaved', [`Someone else changed it: the device now holds ${inTerms(before)}, not ${inTerms(how.expect)} as this page set it.`,
      `Undo would replace ${inTerms(before)} with ${inTerms(value)}.`],
    { actions: [{ id: 'replace', label: `Replace ${inTerms(before)} with ${inTerms(value)}`, run: () => save(value, { undo: false, expect: before }) }] });
    return;
  }
  const elsewhere = shownBefore !== null && shownBefore !== before
    ? `It had been changed elsewhere to ${inTerms(before)} since the page last read it.` : '';
  showStatus('busy', [`Saving ${inTerms(value)}…`,
    `Until the device confirms, the page shows ${inTerms(before)}, read just before. This can take up to ${SAVE_WAIT_S} seconds.`]);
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
      details = [`tempcomp_set ${value} answered (${reply.accepted ? 'ACK' : 'NAK'} after ${((Date.now() - started) / 1000).toFixed(1)} s`
        + (reply.noAnswer ? ', after "recvfrom()failed mib.": the agent daemon did not answer within 5 s)' : ')')];
    }
  } catch (e) {
    failure = e;
  }
  const seconds = (Date.now() - started) / 1000;
  // What the device holds now decides every message below.
  const r = await readDevice();
  if (r.e) {
    const lead = failure ? `${failure.message} ` : '';
    showStatus('fault', [`${lead}After trying to save ${inTerms(value)}, the device's values cannot be read, so the page cannot tell whether it took it.`,
      ...readFailure(r.e).slice(1)], { details: [failure && failure.detail, ...details, r.e.detail] });
    return;
  }
  const now = r.v.value;
  const holds = now === value;
  const retry = { id: 'retry', label: `Try saving ${inTerms(value)} again`, run: () => save(value, how) };
  if (failure) {
    // In use but not known to be saved: warned about like an unconfirmed save.
    if (holds && r.v.divisor !== 0) unconfirmed = value;
    showStatus('error', [`${failure.message} It is not known whether the device saved ${inTerms(value)}.`,
      holds ? `The device now uses ${inTerms(now)}.` : `The device still uses ${inTerms(now)}.`,
      r.v.divisor === 0 ? FAULT_LINES[0] : 'Check the value above; try again if it is not the one you want.'],
    { details: [failure.detail] });
    return;
  }
  if (r.v.divisor === 0) {
    showStatus('fault', [`${inTerms(value)} was not set.`, ...FAULT_LINES], { details });
    return;
  }
  if (reply.accepted && holds) {
    lastSaved = value;
    unconfirmed = null;
    const step = how.undo && before !== value ? { from: before, to: value } : null;
    let what = `Saved. ${settings.label} changed from ${inTerms(before)} to ${inTerms(value)}.`;
    if (before === value) {
      what = wasUnconfirmed ? `Saved. ${settings.label} stays ${inTerms(value)}, now confirmed saved.`
        : `Saved. ${settings.label} was already ${inTerms(value)}: nothing changed.`;
    }
    showStatus('ok', [what, elsewhere], {
      details,
      actions: step ? [{ id: 'undo', label: `Undo (back to ${inTerms(step.from)})`, run: () => save(step.from, { undo: false, expect: step.to }) }] : [],
    });
    return;
  }
  if (reply.accepted) {
    showStatus('notsaved', [`The device confirmed saving ${inTerms(value)}, but now reports ${inTerms(now)}.`,
      'Another change may have come in at the same time. Check the value before changing it again.'], { details });
    return;
  }
  if (holds) {
    // In effect in the device's memory, not confirmed as saved to its file. Only a value
    // this page saw confirmed saved is named as the one a restart may bring back.
    unconfirmed = value;
    const why = reply.noAnswer ? 'did not confirm saving it' : 'refused to save it';
    details.push(reply.noAnswer ? '' : 'NAK: the agent daemon refused to save the configuration');
    const back = lastSaved !== null && lastSaved !== value ? inTerms(lastSaved) : 'an earlier value';
    showStatus('unconfirmed', [`The device now uses ${inTerms(value)}, but ${why}.`,
      `It may go back to ${back} when the device restarts. Try saving again.`],
    { details, actions: [retry] });
    return;
  }
  // NAK and the old value still there: the change was not stored at all.
  const busyLock = seconds >= LOCK_WAIT_S - 1;
  const warn = unconfirmedLines();
  showStatus(warn ? 'unconfirmed' : 'notsaved', [`The device did not take ${inTerms(value)}; it still uses ${inTerms(now)}.`,
    busyLock
      ? `It stayed busy with another change for ${LOCK_WAIT_S} seconds. Try again in a moment.`
      : 'It refused the change. Try again in a moment.', ...(warn ? warn.slice(1) : [])],
  { details: [...details, busyLock ? `NAK: the device's lock (semaphore 248) was not free within ${LOCK_WAIT_S} s` : 'NAK: nothing stored'],
    actions: [retry] });
}

async function onRefresh() {
  if (busy) return;
  beginAction();
  setBusy(true);
  const previous = device ? device.value : null;
  showStatus('busy', ['Reading the values from the device…']);
  const r = await readDevice();
  setBusy(false);
  showRead(r, previous);
}

// Back to the page (another tab, another window, the phone woken up): read again, as
// another operator may have changed the value meanwhile. The status (and its Undo) stays
// unless the reading brings news.
async function onReturn() {
  // Focus and visibility often come together: the second finds the first's read busy.
  if (busy || signedOut || document.visibilityState !== 'visible') return;
  const previous = device ? device.value : null;
  const wasFaulty = faulty();
  setBusy(true);
  const r = await readDevice();
  setBusy(false);
  if (r.e || wasFaulty || r.v.divisor === 0 || r.v.value !== previous) {
    beginAction();
    showRead(r, previous);
  }
}

function onSign() {
  if (busy) return;
  const t = ui.input.value.trim();
  ui.input.value = /^[-\u2212]/.test(t) ? t.slice(1) : `-${t}`;
  ui.input.dispatchEvent(new Event('input'));
}

// Digest login has no sign-out: the browser keeps the login it was given. A request with
// a made-up user gets a 401 with a fresh nonce, which makes browsers that replace their
// remembered login with the last one tried forget the real one. Then the page forgets
// the values and says how to sign in again.
async function onSignOut() {
  if (busy) return;
  beginAction();
  setBusy(true);
  await new Promise((resolve) => {
    const x = new XMLHttpRequest();
    x.open('GET', `${GET_URL}?signed-out`, true, 'signed-out', String(Math.random()).slice(2));
    x.onloadend = resolve;
    x.timeout = GET_TIMEOUT_MS;
    x.send();
  });
  signedOut = true;
  device = null;
  readAt = null;
  showValues(null);
  setBusy(false);
  ui.work.hidden = true;
  ui.signedOut.hidden = false;
  ui.signedOut.querySelector('a').focus();
}

// The field's words: the label as the integrator wrote it, the range in the reading's
// unit when the operator types in it.
function applyInputTerms() {
  const divided = typedDivided();
  const unit = settings.unit && (divided || settings.reading === 'value') ? ` (${settings.unit})` : '';
  ui.label.textContent = `New value for ${settings.label}${unit}`;
  const defaultRange = settings.min === SCALE_MIN && settings.max === SCALE_MAX && !divided;
  const terms = settings.reading === 'divided' && !divided
    ? ` A raw number: the reading above is it divided by the device's divisor${settings.unit ? `, in ${settings.unit}` : ''}.` : '';
  ui.hint.textContent = defaultRange
    ? `A whole number, at most ${SCALE_MAX} either side of zero: the most the device can store.`
    : `${whole()[0].toUpperCase()}${whole().slice(1)} ${rangeText()}.${terms}`;
  ui.input.inputMode = divided && places() ? 'decimal' : 'numeric';
  ui.sign.hidden = settings.min >= 0;
}

function applySettings() {
  ui.title.textContent = settings.label;
  document.title = settings.device ? `${settings.label} – ${settings.device}` : settings.label;
  ui.device.hidden = !settings.device;
  ui.device.textContent = settings.device ? `Device: ${settings.device}` : '';
  applyInputTerms();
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
ui.signOut.addEventListener('click', onSignOut);
ui.input.addEventListener('input', clearFieldError);
document.addEventListener('visibilitychange', onReturn);
window.addEventListener('focus', onReturn);
setInterval(showAge, 15000);
// Raw numbers open where there is room; folded on a phone.
ui.raw.open = window.matchMedia('(min-width: 40rem)').matches;
for (const b of [ui.set, ui.refresh, ui.sign, ui.signOut]) b.disabled = false;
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
