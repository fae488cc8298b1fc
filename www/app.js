// The temperature-compensation page: reads the three values from tempcomp_get, sets a
// new value through tempcomp_set and reads back. No framework; replies parsed strictly.
'use strict';

const GET_URL = '/cgi-bin/tempcomp_get';
const SET_URL = '/cgi-bin/tempcomp_set';
const SETTING = 'EMDTempComp';
// The web server refuses a setting request without this header (another site's page
// cannot add it), see deploy/lighttpd.conf.in.
const PAGE_HEADER = { 'X-Requested-With': 'tempcomp' };
// A save waits up to 5 s for the agent, and the device's lock up to 15 s more.
const TIMEOUT_MS = 25000;
const INT32_MIN = -2147483648;
const INT32_MAX = 2147483647;

// A decimal as the programs print it ("%d"): no plus sign, no leading zeros, no "-0".
const INT = '(0|-?[1-9][0-9]{0,9})';
const READ_BACK = new RegExp(`^${INT}\\n${INT}\\n${INT}\\n$`);
// The setting program writes this line before its reply when the agent did not answer.
const NO_ANSWER_LINE = 'recvfrom()failed mib.\r\n';
const SET_REPLY = new RegExp(`^(${SETTING})\\n\\((ACK|NAK)\\n${INT}\\n0\\n$`);

class PageError extends Error {
  constructor(message, detail) {
    super(message);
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

// The typed value as the decimal to send, or null when it is not a whole number in the
// signed 32-bit range (the program would silently saturate or cut it).
function parseInput(text) {
  const m = /^\s*([+-]?)([0-9]+)\s*$/.exec(text);
  if (!m) return null;
  const digits = m[2].replace(/^0+(?=[0-9])/, '');
  if (digits.length > 10) return null;
  const n = toInt32((m[1] === '-' ? '-' : '') + digits);
  return n === null ? null : String(n);
}

// Shows a reply in a message: line ends visible, cut to a readable length.
function showReply(body) {
  const shown = body.length > 200 ? `${body.slice(0, 200)}…` : body;
  return `Reply: ${JSON.stringify(shown)}`;
}

async function request(url, program, headers) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), TIMEOUT_MS);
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
      throw new PageError(`No answer from ${program} within ${TIMEOUT_MS / 1000} s.`);
    }
    throw new PageError(`Cannot reach ${program}: the device's web server does not answer.`, String(e.message || e));
  } finally {
    clearTimeout(timer);
  }
  let body;
  try {
    body = await response.text();
  } catch (e) {
    throw new PageError(`The reply from ${program} broke off.`, String(e.message || e));
  }
  if (response.status !== 200) {
    const why = {
      401: 'sign-in needed; reload the page to sign in',
      403: 'refused by the web server',
      404: 'the program is not installed',
    }[response.status] || 'the program failed';
    throw new PageError(`${program}: HTTP ${response.status} (${why}).`);
  }
  return body;
}

// --- page

const $ = (id) => document.getElementById(id);
const ui = {
  value: $('value'),
  scaled: $('scaled'),
  divisor: $('divisor'),
  form: $('set-form'),
  input: $('new-value'),
  set: $('set'),
  refresh: $('refresh'),
  status: $('status'),
};
// What a read or a save is about to change.
ui.busyRegions = [ui.form, $('values')];
let busy = false;
// Each read or set (and each refused input) gets the next number, on the status as
// data-action, so a test or a script can tell the outcome of its own action from an earlier one.
let actions = 0;

function beginAction() {
  actions += 1;
  ui.status.dataset.action = String(actions);
}

function setBusy(on) {
  busy = on;
  ui.set.disabled = on;
  ui.refresh.disabled = on;
  for (const region of ui.busyRegions) region.setAttribute('aria-busy', on ? 'true' : 'false');
}

// state: ok | refused | error | busy. Lines after the first are shown smaller.
function showStatus(state, message, ...details) {
  ui.status.hidden = false;
  ui.status.className = `status ${state}`;
  ui.status.dataset.state = state;
  ui.status.textContent = message;
  for (const d of details.filter(Boolean)) {
    const line = document.createElement('span');
    line.className = 'detail';
    line.textContent = d;
    ui.status.appendChild(line);
  }
}

function showValues(v) {
  ui.value.textContent = v ? String(v.value) : '–';
  ui.scaled.textContent = v ? String(v.scaled) : '–';
  ui.divisor.textContent = v ? String(v.divisor) : '–';
}

async function readBack() {
  const body = await request(GET_URL, 'tempcomp_get');
  const v = parseReadBack(body);
  if (!v) throw new PageError('Unexpected reply from tempcomp_get.', showReply(body));
  showValues(v);
  return v;
}

// Reads back and reports a failure as the page's status; true when the values are shown.
async function refresh(before) {
  try {
    await readBack();
    return true;
  } catch (e) {
    showValues(null);
    const lead = before ? `${before.message} ` : '';
    showStatus('error', `${lead}Reading the values failed: ${e.message}`, e.detail);
    return false;
  }
}

async function onSet(event) {
  event.preventDefault();
  if (busy) return;
  beginAction();
  const value = parseInput(ui.input.value);
  if (value === null) {
    ui.input.setAttribute('aria-invalid', 'true');
    showStatus('error', `Enter a whole number from ${INT32_MIN} to ${INT32_MAX}.`);
    ui.input.focus();
    return;
  }
  ui.input.removeAttribute('aria-invalid');
  setBusy(true);
  showStatus('busy', `Saving ${value}…`);
  try {
    // The second "?" as %3F: web servers that normalise queries mishandle it raw, and the
    // program decodes the query before it reads it, so it gets the same bytes.
    const url = `${SET_URL}?name=${SETTING}&%3Fparams=${encodeURIComponent(value)}`;
    const body = await request(url, 'tempcomp_set', PAGE_HEADER);
    const reply = parseSetReply(body);
    if (!reply || String(reply.value) !== value) {
      throw new PageError('Unexpected reply from tempcomp_set.', showReply(body));
    }
    const outcome = reply.accepted
      ? { state: 'ok', message: `Accepted (ACK): the device saved ${value}.` }
      : {
          state: 'refused',
          message: `Refused (NAK): the device did not save ${value}.`,
          detail: reply.noAnswer
            ? 'The agent daemon did not answer within 5 seconds.'
            : 'The agent daemon refused to save the configuration.',
        };
    if (await refresh(outcome)) {
      showStatus(outcome.state, outcome.message, outcome.detail, 'Values read back from the device.');
    }
  } catch (e) {
    // Show what the device holds now, whatever happened to the request.
    if (await refresh({ message: e.message })) showStatus('error', e.message, e.detail);
  } finally {
    setBusy(false);
  }
}

// The time of a read, so that one read's outcome can be told from the one before.
function clock() {
  return new Date().toLocaleTimeString('en-GB', { hour12: false });
}

async function onRefresh() {
  if (busy) return;
  beginAction();
  setBusy(true);
  showStatus('busy', 'Reading the values from the device…');
  try {
    if (await refresh(null)) showStatus('ok', `Values read from the device at ${clock()}.`);
  } finally {
    setBusy(false);
  }
}

ui.form.addEventListener('submit', onSet);
ui.refresh.addEventListener('click', onRefresh);
ui.input.addEventListener('input', () => ui.input.removeAttribute('aria-invalid'));
onRefresh();
