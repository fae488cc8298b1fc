// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers

// The temperature-compensation page in Debian's Chromium, headless, against the demo's
// set-up (lighttpd + the programs + agent_sim), started by tests/web/browser_test.sh.
// usage: node page.test.js accepted|refused|stopped|locked|settings|operators SCREENSHOT_DIR
// Environment: TEMPCOMP_URL, TEMPCOMP_USER, TEMPCOMP_PASSWORD, TEMPCOMP_TLS_CERT,
// TEMPCOMP_RUN_DIR, TEMPCOMP_AGENT_PID (from tests/web/web-stack.sh); TEMPCOMP_BIN: the
// programs (to read the segments apart from the page); CHROMIUM: the browser (default:
// chromium on PATH). Screenshots: SCENARIO-STATE-WIDTH-SCHEME.png in SCREENSHOT_DIR.
//
// Every wait is for the effect of the test's own action: the page numbers each action
// (load, Refresh, Set) on the status as data-action, so a wait is for "action N+1 ended",
// never for a state the page may already be in. Busy states are checked while the test
// holds the request that the click started, so they cannot be missed.
'use strict';
const { chromium } = require('playwright-core');
const { execFileSync } = require('child_process');
const crypto = require('crypto');
const path = require('path');
const fs = require('fs');
const os = require('os');

const scenario = process.argv[2];
const shots = process.argv[3];
const url = process.env.TEMPCOMP_URL;
const SET_PATH = '/cgi-bin/tempcomp_set';
const GET_PATH = '/cgi-bin/tempcomp_get';
const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];
const BROWSER_ARGS = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

let failures = 0;
function check(what, ok, detail) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${ok || detail === undefined ? '' : `\n    ${detail}`}`);
  if (!ok) failures += 1;
}
function checkEq(what, expected, actual) {
  check(what, expected === actual, `expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  } catch (e) {
    throw new Error('chromium not found on PATH (scripts/install-deps.sh web installs it)');
  }
}

// The base64 SHA-256 of the certificate's public key: Chromium then trusts this one key
// and still checks everything else of the connection.
function spkiHash(pemFile) {
  const spki = new crypto.X509Certificate(fs.readFileSync(pemFile)).publicKey.export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(spki).digest('base64');
}

const pathIs = (p) => (u) => new URL(u).pathname === p;
const onPath = (p) => (r) => new URL(r.url()).pathname === p;

async function values(page) {
  return JSON.stringify({
    value: await page.textContent('#value'),
    scaled: await page.textContent('#scaled'),
    divisor: await page.textContent('#divisor'),
  });
}
const shown = (value, scaled, divisor) => JSON.stringify({ value, scaled, divisor });

// --- the device's own state, read apart from the page

// The segments, as the reading program prints them when run here directly (same IPC
// namespace as the server): { divisor, scaled, value }. Where the programs are not at hand
// (TEMPCOMP_BIN unset: the device image runs its own ARM ones), a fetch of the reading
// program from the page's origin, apart from the page's own script.
let apiPage = null;
async function segments() {
  let out;
  if (process.env.TEMPCOMP_BIN) {
    out = execFileSync(path.join(process.env.TEMPCOMP_BIN, 'tempcomp_get'), { encoding: 'utf8', env: {} });
  } else {
    out = await apiPage.evaluate(async (p) => (await fetch(p, { cache: 'no-store', headers: { 'X-Test-Read': '1' } })).text(), GET_PATH);
  }
  const [divisor, scaled, value] = out.split('\n').filter((l) => /^-?\d+$/.test(l)).map(Number);
  return { divisor, scaled, value };
}
const runFile = (name) => path.join(process.env.TEMPCOMP_RUN_DIR, name);
// The value the agent last saved to its file (what a restart would bring back).
function savedValue() {
  const conf = process.env.TEMPCOMP_AGENT_CONF || runFile('agent_sim.conf');
  const m = /^temp_comp=(-?\d+)$/m.exec(fs.readFileSync(conf, 'utf8'));
  return m ? Number(m[1]) : null;
}
// The agent's request lines ("result=ACK temp_comp=42 ...") so far.
function agentRequests() {
  return fs.readFileSync(runFile('agent.log'), 'utf8').split('\n').filter((l) => l.includes(' request '));
}
// Waits for the agent's log to hold `times` lines matching `re` (the effect of a signal
// or a request the test caused), using the file's change events.
async function agentLogged(re, times = 1) {
  const count = () => fs.readFileSync(runFile('agent.log'), 'utf8').split('\n').filter((l) => re.test(l)).length;
  if (count() >= times) return;
  await new Promise((resolve, reject) => {
    const w = fs.watch(runFile('agent.log'), () => {
      if (count() >= times) { w.close(); clearTimeout(t); resolve(); }
    });
    const t = setTimeout(() => { w.close(); reject(new Error(`agent log never showed ${re}`)); }, 30000);
    if (count() >= times) { w.close(); clearTimeout(t); resolve(); }
  });
}

async function actionNumber(page) {
  return Number((await page.getAttribute('#status', 'data-action')) || 0);
}

// Waits until the page's action number N has ended; returns its status.
async function ended(page, n, timeout) {
  await page.waitForFunction((want) => {
    const s = document.getElementById('status');
    return Number(s.dataset.action) === want && s.dataset.state !== 'busy';
  }, n, { timeout: timeout || 20000 });
  return status(page);
}
async function status(page) {
  return {
    state: await page.getAttribute('#status', 'data-state'),
    text: await page.$eval('#status', (e) => [...e.querySelectorAll('.line')].map((l) => l.textContent).join(' ')),
    details: await page.$eval('#more', (e) => e.textContent),
    actions: await page.$$eval('#more button', (bs) => bs.map((b) => b.textContent)),
  };
}

// Runs DO and waits for the end of the action it started.
async function act(page, doIt, timeout) {
  const n = (await actionNumber(page)) + 1;
  await doIt();
  return ended(page, n, timeout);
}
const setValue = (page, typed, timeout) => act(page, async () => {
  await page.fill('#new-value', typed);
  await page.click('#set');
}, timeout);
// Enter in the field: reaches the page even while Set is marked aria-disabled.
const enterValue = (page, typed) => act(page, async () => {
  await page.fill('#new-value', typed);
  await page.press('#new-value', 'Enter');
});
const refreshNow = (page) => act(page, () => page.click('#refresh'));

// Holds the next request to PATHNAME in the browser until release(); arrived resolves
// once the page has sent it.
async function hold(page, pathname) {
  let release;
  const released = new Promise((r) => { release = r; });
  let arrive;
  const arrived = new Promise((r) => { arrive = r; });
  let sent;
  const continued = new Promise((r) => { sent = r; });
  const match = pathIs(pathname);
  const handler = async (route) => {
    arrive();
    await released;
    await route.continue();
    sent();
  };
  await page.route(match, handler, { times: 1 });
  return {
    arrived,
    // Unrouting a pending handler would let the request go on its own first.
    release: async () => { release(); await continued; await page.unroute(match, handler); },
  };
}

const ariaState = async (page) => JSON.stringify({
  set: await page.getAttribute('#set', 'aria-disabled'),
  refresh: await page.getAttribute('#refresh', 'aria-disabled'),
  readOnly: await page.$eval('#new-value', (e) => e.readOnly),
  busy: `${await page.getAttribute('#set-form', 'aria-busy')} ${await page.getAttribute('#values', 'aria-busy')}`,
});
const BUSY = JSON.stringify({ set: 'true', refresh: 'true', readOnly: true, busy: 'true true' });
const IDLE = JSON.stringify({ set: 'false', refresh: 'false', readOnly: false, busy: 'false false' });
const HELD = JSON.stringify({ set: 'true', refresh: 'false', readOnly: false, busy: 'false false' });

// Words the operator should never have to read in the status itself.
const JARGON = /ACK|NAK|EMDTempComp|tempcomp_|agent daemon|Failed to fetch|HTTP \d|recvfrom|semaphore/;
function plain(what, r) {
  check(`${what}: message in plain words (protocol words only in the details)`, !JARGON.test(r.text), r.text);
}

// axe-core on the page as it is now. Its source is evaluated through the browser's
// debugging protocol, which the page's Content-Security-Policy does not govern, so the
// policy stays in force for the page's own files (checked at the end of every run).
const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
async function axeCheck(page, when) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE_SOURCE);
  const violations = await page.evaluate(async (tags) => {
    const r = await window.axe.run(document, { runOnly: { type: 'tag', values: tags } });
    return r.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => `${n.target.join(" ")} ${n.failureSummary}`).join(", ")}`);
  }, AXE_TAGS);
  checkEq(`axe, ${when}: no WCAG 2.0/2.1 A or AA violation`, '[]', JSON.stringify(violations));
}

// axe in light and dark, and screenshots of the state at 360 and 1280 px in both.
const taken = [];
async function capture(page, state) {
  const size = page.viewportSize();
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.$eval('#more details', (d) => { d.open = true; }).catch(() => {});
    await axeCheck(page, `${state}, ${scheme}`);
    // The scheme is followed: a dark background in dark, a light one in light.
    const bg = await page.$eval('body', (b) => getComputedStyle(b).backgroundColor.match(/\d+/g).slice(0, 3).map(Number));
    const light = (bg[0] + bg[1] + bg[2]) / 3 > 128;
    checkEq(`${state}, ${scheme}: the page's background follows the scheme`, scheme === 'light', light);
    // The field's edge is what shows where to type: 3:1 against the card (axe checks text only).
    const edge = await page.$eval('#new-value', (input) => {
      const lum = (c) => {
        const [r, g, b] = c.match(/[\d.]+/g).slice(0, 3).map((v) => {
          const x = Number(v) / 255;
          return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const a = lum(getComputedStyle(input).borderTopColor);
      const b = lum(getComputedStyle(input.closest('.card')).backgroundColor);
      return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    });
    check(`${state}, ${scheme}: the field's edge stands out from the card (3:1)`, edge >= 3, edge.toFixed(2));
    for (const width of [360, 1280]) {
      await page.setViewportSize({ width, height: 800 });
      const file = `${scenario}-${state}-${width}-${scheme}.png`;
      await page.screenshot({ path: path.join(shots, file), fullPage: true });
      taken.push(file);
    }
  }
  // No digit run is split over two lines at the narrow width.
  await page.setViewportSize({ width: 360, height: 800 });
  const broken = await page.$$eval('.number', (els) => els.filter((e) => {
    const r = e.getClientRects();
    return r.length > 1;
  }).map((e) => e.id));
  checkEq(`${state}: no number broken over lines at 360 px`, '[]', JSON.stringify(broken));
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize(size);
}

async function loaded(page) {
  const r = await ended(page, 1);
  check('page load reads the values', r.state === 'ok' && /^Read from the device at \d\d:\d\d:\d\d: /.test(r.text),
    JSON.stringify(r));
  return r;
}

async function accepted(page, requests) {
  await loaded(page);
  // No settings.json here: the defaults.
  checkEq('default title and heading', 'Temperature compensation Temperature compensation',
    `${await page.title()} ${await page.textContent('h1')}`);
  checkEq('no device line without a device name', true, await page.$eval('#device', (e) => e.hidden));
  const start = await segments();
  checkEq('page shows the divisor from the device', String(start.divisor), await page.textContent('#divisor'));
  checkEq('page shows the value the device holds', shown(String(start.value), String(start.scaled), '10'), await values(page));
  await capture(page, 'loaded');

  // Keyboard: Tab from the top reaches Refresh, the field, the sign key and Set in order.
  await page.focus('body');
  const order = [];
  for (let i = 0; i < 5; i += 1) {
    await page.keyboard.press('Tab');
    order.push(await page.evaluate(() => document.activeElement.id));
  }
  checkEq('Tab order', JSON.stringify(['refresh', 'raw-summary', 'new-value', 'sign', 'set']), JSON.stringify(order));

  // Values the device cannot take, or that are no number, are refused before anything is
  // sent; the message is tied to the field.
  const sentBefore = requests.length;
  const refusedInputs = [
    { typed: '21474837', expect: /^21474837 is more than the device can store\. Enter a whole number from -21474836 to 21474836\.$/ },     // 2147483700 wraps
    { typed: '-21474837', expect: /more than the device can store/ },
    { typed: '30000000', expect: /more than the device can store/ },
    { typed: '2147483647', expect: /more than the device can store/ },
    { typed: '99999999999', expect: /more than the device can store/ },
    { typed: '123456789012345678901234567890', expect: /^123456789012345678901234… is more than/ },
    { typed: '12.5', expect: /^Enter a whole number from -21474836 to 21474836/ },
    { typed: '1e3', expect: /whole number/ },
    { typed: 'abc', expect: /whole number/ },
    { typed: '', expect: /whole number/ },
    { typed: '0x10', expect: /whole number/ },
    { typed: '- 5', expect: /whole number/ },
  ];
  for (const c of refusedInputs) {
    const r = await setValue(page, c.typed);
    const err = await page.textContent('#new-value-error');
    check(`input ${JSON.stringify(c.typed)}: refused on the page, said at the field`,
      r.state === 'invalid' && c.expect.test(err) && r.text.startsWith('Not sent:'), `${r.text} | ${err}`);
  }
  checkEq('refused inputs sent no request', sentBefore, requests.length);
  checkEq('refused input: field marked invalid and described by its error',
    JSON.stringify(['true', 'new-value-hint new-value-error']),
    JSON.stringify([await page.getAttribute('#new-value', 'aria-invalid'), await page.getAttribute('#new-value', 'aria-describedby')]));
  checkEq('refused input: focus on the field', 'new-value', await page.evaluate(() => document.activeElement.id));
  await capture(page, 'invalid');
  checkEq('the edge values still store without wrapping', 'ok', (await setValue(page, '21474836')).state);
  checkEq('21474836: the device holds the unwrapped scaled copy', JSON.stringify({ divisor: 10, scaled: 214748360, value: 21474836 }),
    JSON.stringify(await segments()));
  checkEq('-21474836 is taken too', 'ok', (await setValue(page, '-21474836')).state);
  // The longest numbers at 180 px (a 360 px phone at 200 % zoom): never broken inside their digits.
  await page.setViewportSize({ width: 180, height: 640 });
  checkEq('longest numbers at 180 px: each on one line', '[]', JSON.stringify(await page.$$eval('.number',
    (els) => els.filter((e) => e.getClientRects().length > 1).map((e) => e.id))));
  await page.setViewportSize({ width: 720, height: 640 });
  checkEq('typing fixes the field: invalid mark and error gone, the hint still describes it', JSON.stringify([null, true, 'new-value-hint']),
    JSON.stringify([await page.getAttribute('#new-value', 'aria-invalid'), await page.$eval('#new-value-error', (e) => e.hidden),
      await page.getAttribute('#new-value', 'aria-describedby')]));

  // A save by keyboard (Enter in the field), held in the browser until the busy state is
  // checked: the field is read-only, the old value stays until the device confirms.
  await refreshNow(page);
  await setValue(page, '25');
  let held = await hold(page, SET_PATH);
  let n = (await actionNumber(page)) + 1;
  const setSent = requests.length;
  await page.fill('#new-value', '42');
  await page.focus('#new-value');
  await page.keyboard.press('Enter');
  await held.arrived;
  let s = await status(page);
  check('set under way: says what it saves, the old value and the longest wait',
    s.state === 'busy' && /^Saving 42… Until the device confirms, the page shows 25, read just before\. This can take up to 20 seconds\.$/.test(s.text), s.text);
  checkEq('set under way: controls marked, field read-only', BUSY, await ariaState(page));
  checkEq('set under way: the old value still shown', shown('25', '250', '10'), await values(page));
  await page.keyboard.type('9');
  checkEq('set under way: typing does not change the field', '42', await page.inputValue('#new-value'));
  // Enter again, or Set pressed again: the save under way stays the only one.
  await page.keyboard.press('Enter');
  await page.click('#set', { force: true });
  checkEq('set under way: Enter or Set again starts nothing', n, await actionNumber(page));
  // Forced: Playwright waits for aria-disabled controls to be enabled; an operator does not.
  await page.click('#sign', { force: true });
  checkEq('set under way: the sign key does not change the field either', '42', await page.inputValue('#new-value'));
  await capture(page, 'busy');
  await page.focus('#new-value');
  const setResponse = page.waitForResponse(onPath(SET_PATH));
  await held.release();
  let r = await ended(page, n);
  checkEq('set 42: answered 200', 200, (await setResponse).status());
  check('set 42: "changed from 25 to 42"', r.state === 'ok' && r.text === 'Saved. Temperature compensation changed from 25 to 42.', r.text);
  plain('saved', r);
  checkEq('set 42: read back', shown('42', '420', '10'), await values(page));
  checkEq('set 42: the device holds it', JSON.stringify({ divisor: 10, scaled: 420, value: 42 }), JSON.stringify(await segments()));
  checkEq('set 42: the agent saved it to its file', 42, savedValue());
  check('set 42: the agent logged the save', / result=ACK temp_comp=42 temp_comp_scaled=420 /.test(agentRequests().pop()), agentRequests().pop());
  checkEq('set ended: controls back', IDLE, await ariaState(page));
  checkEq('set ended: focus stays on the field that started it', 'new-value', await page.evaluate(() => document.activeElement.id));
  checkEq('set 42: announced in the status region', 'Saved. Temperature compensation changed from 25 to 42.',
    await page.getByRole('status').textContent());
  checkEq('status region is polite', 'polite', await page.getAttribute('#status', 'aria-live'));
  const sent = requests.slice(setSent).map((q) => q.target);
  checkEq('set 42: a read ("before"), one setting request, then one read', JSON.stringify([GET_PATH, `${SET_PATH}?name=EMDTempComp&%3Fparams=42`, GET_PATH]),
    JSON.stringify(sent));
  checkEq("setting request carries the page's header", 'tempcomp', requests[setSent + 1] && requests[setSent + 1].header);
  checkEq('undo offered', JSON.stringify(['Undo (back to 25)']), JSON.stringify(r.actions));
  await capture(page, 'saved');

  // Undo by keyboard: Tab from the field reaches it after the sign key and Set.
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  checkEq('Tab reaches Undo', 'undo', await page.evaluate(() => document.activeElement.id));
  r = await act(page, () => page.keyboard.press('Enter'));
  check('undo: "changed from 42 to 25", no second undo', r.state === 'ok'
    && r.text === 'Saved. Temperature compensation changed from 42 to 25.' && r.actions.length === 0, JSON.stringify(r));
  checkEq('undo: the device holds 25 and saved it', '25 25', `${(await segments()).value} ${savedValue()}`);
  checkEq('undo ended: focus on Set (Undo is gone)', 'set', await page.evaluate(() => document.activeElement.id));

  // Refresh by keyboard: the same busy state, and focus stays on Refresh.
  held = await hold(page, GET_PATH);
  n = (await actionNumber(page)) + 1;
  await page.focus('#refresh');
  await page.keyboard.press('Enter');
  await held.arrived;
  s = await status(page);
  check('read under way: shown', s.state === 'busy' && s.text === 'Reading the values from the device…', s.text);
  checkEq('read under way: Refresh and Set marked, field editable', JSON.stringify({ set: 'true', refresh: 'true', readOnly: true, busy: 'true true' }),
    await ariaState(page));
  await held.release();
  r = await ended(page, n);
  check('refresh: shown as read', r.state === 'ok' && /^Read from the device at \d\d:\d\d:\d\d: 25\.$/.test(r.text), r.text);
  checkEq('refresh ended: focus stays on Refresh', 'refresh', await page.evaluate(() => document.activeElement.id));

  // The typed value is sent as the program's own decimal; the phone minus key works.
  let from = requests.length;
  r = await setValue(page, ' +007 ');
  checkEq('" +007 " sent as 7', `${SET_PATH}?name=EMDTempComp&%3Fparams=7`, requests[from + 1] && requests[from + 1].target);
  await page.fill('#new-value', '12');
  await page.click('#sign');
  checkEq('the sign key makes 12 negative', '-12', await page.inputValue('#new-value'));
  from = requests.length;
  r = await act(page, () => page.click('#set'));
  checkEq('-12 sent', `${SET_PATH}?name=EMDTempComp&%3Fparams=-12`, requests[from + 1] && requests[from + 1].target);
  checkEq('-12: the device holds it', -12, (await segments()).value);
  r = await setValue(page, '\u22123');
  checkEq('a typographic minus counts as minus', 'Saved. Temperature compensation changed from -12 to -3.', r.text);
  // The sign key on that minus (a phone keypad's): it goes, not a second one in front.
  await page.click('#sign');
  checkEq('the sign key takes a typographic minus off', '3', await page.inputValue('#new-value'));
  // Leading zeros count for nothing, however many digits they make (the device keeps -3).
  r = await setValue(page, '000000000025');
  checkEq('000000000025 is 25', 'Saved. Temperature compensation changed from -3 to 25.', r.text);
  r = await setValue(page, '-000000000003');
  checkEq('-000000000003 is -3', 'Saved. Temperature compensation changed from 25 to -3.', r.text);

  // Failures of the web server or the programs: the device's values cannot be read, and
  // changing is held back until they can.
  const faults = [
    { what: 'malformed read-back', reply: { body: '10\n250\n' }, expect: /^The device's values cannot be read/, detail: /tempcomp_get replied "10\\n250\\n"/ },
    { what: 'read-back with markup', reply: { body: '10\n<b>1</b>\n1\n' }, expect: /cannot be read/, detail: /<b>1<\/b>/ },
    { what: 'unreachable server', reply: 'abort', expect: /^The page cannot reach the device\. Check the network connection/, detail: /tempcomp_get: / },
    { what: 'program failure (500)', reply: { status: 500, body: '' }, expect: /cannot be read: the device may be starting up or faulty/, detail: /HTTP 500/ },
    { what: 'sign-in lost (401)', reply: { status: 401, body: '' }, expect: /^You are signed out\. Reload the page/, detail: /HTTP 401/ },
    { what: 'program missing (404)', reply: { status: 404, body: '' }, expect: /cannot be read/, detail: /HTTP 404 \(the program is not installed\)/ },
    { what: 'refused by the server (403)', reply: { status: 403, body: '' }, expect: /cannot be read/, detail: /HTTP 403 \(refused by the web server\)/ },
    // A long reply (an error page, say) is cut in the details, not shown whole.
    { what: 'a 5000-byte read-back', reply: { body: 'x'.repeat(5000) }, expect: /cannot be read/, detail: /tempcomp_get replied "x{200}…"$/ },
    // The programs print "%d": a "-0" is no reply of theirs.
    { what: 'negative zero in the read-back', reply: { body: '10\n-0\n-0\n' }, expect: /cannot be read/, detail: /tempcomp_get replied "10\\n-0\\n-0\\n"/ },
  ];
  for (const f of faults) {
    const match = pathIs(GET_PATH);
    const handler = (route) => (f.reply === 'abort' ? route.abort() : route.fulfill(f.reply));
    await page.route(match, handler);
    const answered = f.reply === 'abort'
      ? page.waitForEvent('requestfailed', onPath(GET_PATH)).then(() => 'failed')
      : page.waitForResponse(onPath(GET_PATH)).then((x) => x.status());
    const o = await refreshNow(page);
    checkEq(`${f.what}: the read got the planted answer`, f.reply === 'abort' ? 'failed' : (f.reply.status || 200), await answered);
    check(`${f.what}: message shown`, o.state === 'fault' && f.expect.test(o.text), o.text);
    check(`${f.what}: technical words in the details`, f.detail.test(o.details), o.details);
    plain(f.what, o);
    checkEq(`${f.what}: no stale values`, shown('–', '–', '–'), await values(page));
    checkEq(`${f.what}: Set held back`, HELD, await ariaState(page));
    if (f.what === 'unreachable server') {
      const before = requests.length;
      const h = await enterValue(page, '5');
      check('Set while values unknown: held back, nothing sent', h.state === 'fault' && /held back/.test(h.text)
        && requests.length === before, h.text);
      await capture(page, 'unreadable');
    }
    await page.unroute(match, handler);
  }
  // A device fault that clears while the page is away: returned to, the page reads again
  // and says so, though the value is the one it held before the fault.
  const notReady = pathIs(GET_PATH);
  await page.route(notReady, (route) => route.fulfill({ body: '0\n-30\n-3\n', contentType: 'text/html;charset=UTF-8' }));
  checkEq('divisor 0 planted: a device fault', 'fault', (await refreshNow(page)).state);
  await page.unroute(notReady);
  const reread = page.waitForResponse(onPath(GET_PATH));
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await reread;
  await page.waitForFunction(() => document.getElementById('set-form').getAttribute('aria-busy') === 'false');
  s = await status(page);
  check('returned to once the fault cleared: the fault gives way to the reading', s.state === 'ok' && /: -3\.$/.test(s.text), s.text);
  checkEq('returned to once the fault cleared: Set usable again', IDLE, await ariaState(page));
  // Replies of the setting program that the page must tell apart; the read-back after
  // each is the real one, and decides what the message claims.
  r = await refreshNow(page);
  const setFaults = [
    { what: 'socket failure reply', body: 'creat sock failed.\r\n', state: 'error',
      expect: /^The device gave an answer the page does not understand\. It is not known whether the device saved 43\. The device still uses -3\./,
      detail: /tempcomp_set replied "creat sock failed\.\\r\\n"/ },
    { what: 'reply for another value', body: 'EMDTempComp\n(ACK\n5\n0\n', state: 'error', expect: /does not understand/ },
    { what: 'ACK but another value read back', body: 'EMDTempComp\n(ACK\n43\n0\n', state: 'notsaved',
      expect: /^The device confirmed saving 43, but now reports -3\./ },
  ];
  for (const f of setFaults) {
    const match = pathIs(SET_PATH);
    const handler = (route) => route.fulfill({ body: f.body, contentType: 'text/html;charset=UTF-8' });
    await page.route(match, handler);
    const readBack = page.waitForResponse(onPath(GET_PATH));
    const o = await setValue(page, '43');
    checkEq(`${f.what}: values read back after it`, 200, (await readBack).status());
    check(`${f.what}: shown as ${f.state}`, o.state === f.state && f.expect.test(o.text), o.text);
    if (f.detail) check(`${f.what}: the details name the setting program and its reply`, f.detail.test(o.details), o.details);
    plain(f.what, o);
    checkEq(`${f.what}: the device's values shown`, shown('-3', '-30', '10'), await values(page));
    await page.unroute(match, handler);
  }
  // The read just before a save finds the device unreadable or not ready: nothing is sent.
  for (const [what, reply, expect] of [
    ['unreadable', { status: 500, body: '' }, /^44 was not sent\. The device's values cannot be read/],
    ['not ready', { body: '0\n-30\n-3\n', contentType: 'text/html;charset=UTF-8' }, /^The device is not ready/],
  ]) {
    await page.route(pathIs(GET_PATH), (route) => route.fulfill(reply), { times: 1 });
    const from = requests.length;
    const o = await setValue(page, '44');
    check(`"before" read ${what}: nothing sent, said so`, o.state === 'fault' && expect.test(o.text)
      && JSON.stringify(requests.slice(from).map((q) => q.target)) === JSON.stringify([GET_PATH]),
    `${o.text} ${JSON.stringify(requests.slice(from))}`);
    await refreshNow(page);
  }
  // A server gone during a save: the page says it does not know, then what the device holds.
  const gone = pathIs(SET_PATH);
  await page.route(gone, (route) => route.abort());
  r = await setValue(page, '44');
  check('server gone during a save: two sentences, then what the device holds',
    r.state === 'error' && r.text === 'The page cannot reach the device. It is not known whether the device saved 44. The device still uses -3. Check the value above; try again if it is not the one you want.',
    r.text);
  await page.unroute(gone);
  await capture(page, 'lost');
  r = await refreshNow(page);
  check('refresh after faults: shown as read', r.state === 'ok', r.text);
  // The save is answered but the read just after it fails: the page cannot tell.
  let reads = 0;
  await page.route(pathIs(GET_PATH), (route) => (++reads === 2 ? route.fulfill({ status: 500, body: '' }) : route.continue()),
    { times: 2 });
  // Waited for as the page's own end of the save: a page stuck at "Saving" fails the check.
  const failedRead = page.waitForResponse((x) => new URL(x.url()).pathname === GET_PATH && x.status() === 500);
  await page.fill('#new-value', '44');
  await page.click('#set');
  await failedRead;
  await page.waitForFunction(() => document.getElementById('set-form').getAttribute('aria-busy') === 'false');
  r = await status(page);
  checkEq('read-back after a save fails: says it cannot tell', "fault After trying to save 44, the device's values cannot be read, "
    + 'so the page cannot tell whether it took it. Wait a moment and press Refresh. If this stays, restart the device.',
  `${r.state} ${r.text}`);
  checkEq('read-back after a save fails: no stale values, Set held back', `${shown('–', '–', '–')} ${HELD}`,
    `${await values(page)} ${await ariaState(page)}`);
  r = await refreshNow(page);
  // The device took the value but its reply was lost (set here from a second page, the
  // reply garbled): in use, not known saved, so later statuses warn as after a NAK.
  const side = await page.context().newPage();
  await side.goto(new URL(GET_PATH, url).href);
  const lost = pathIs(SET_PATH);
  await page.route(lost, async (route) => {
    await side.evaluate(async (u) => (await fetch(u, { headers: { 'X-Requested-With': 'tempcomp' } })).text(),
      `${SET_PATH}?name=EMDTempComp&%3Fparams=45`);
    await route.fulfill({ body: 'creat sock failed.\r\n', contentType: 'text/html;charset=UTF-8' });
  });
  r = await setValue(page, '45');
  check('reply lost, the device took it: not known saved, now uses it', r.state === 'error'
    && /It is not known whether the device saved 45\. The device now uses 45\./.test(r.text), r.text);
  await page.unroute(lost);
  await side.close();
  r = await refreshNow(page);
  check('reply lost: a Refresh still warns that 45 may not be saved', r.state === 'unconfirmed'
    && /: 45\. The device did not confirm saving 45/.test(r.text), r.text);
  // Another operator saves 25 meanwhile (sent past the page's script), then this page sets
  // 25: nothing changed, and not "now confirmed" either (what was not confirmed was 45).
  await page.evaluate(async (u) => (await fetch(u, { headers: { 'X-Requested-With': 'tempcomp' } })).text(),
    `${SET_PATH}?name=EMDTempComp&%3Fparams=25`);
  r = await setValue(page, '25');
  check('a confirmed save ends that warning; 25 was already there', r.state === 'ok'
    && /^Saved\. Temperature compensation was already 25: nothing changed\. It had been changed elsewhere to 25/.test(r.text), r.text);
}

async function refused(page, requests) {
  await loaded(page);
  const savedBefore = savedValue();
  const from = requests.length;
  const r = await setValue(page, '17');
  check('agent refuses: the device uses 17, not saved, may be lost at restart', r.state === 'unconfirmed'
    && r.text === 'The device now uses 17, but refused to save it. It may go back to an earlier value when the device restarts. Try saving again.', r.text);
  plain('refused', r);
  check('refused: details name the refusal', /NAK: the agent daemon refused/.test(r.details), r.details);
  // The claim against the device: 17 in memory, the file still holds the old value.
  checkEq('refused: the device holds 17 in memory', 17, (await segments()).value);
  checkEq('refused: the saved file still holds the old value', savedBefore, savedValue());
  check('refused: the agent logged a NAK', / result=NAK /.test(agentRequests().pop()), agentRequests().pop());
  checkEq('refused: read back', shown('17', '170', '10'), await values(page));
  checkEq('refused: a read, one setting request, then one read',
    JSON.stringify([GET_PATH, `${SET_PATH}?name=EMDTempComp&%3Fparams=17`, GET_PATH]), JSON.stringify(requests.slice(from).map((q) => q.target)));
  checkEq('refused: retry offered', JSON.stringify(['Try saving 17 again']), JSON.stringify(r.actions));
  await capture(page, 'refused');
  const n = requests.length;
  const again = await act(page, () => page.click('#retry'));
  checkEq('retry sends the same value again', `${SET_PATH}?name=EMDTempComp&%3Fparams=17`, requests[n + 1] && requests[n + 1].target);
  checkEq('retry: still unconfirmed, said again', 'unconfirmed', again.state);
  checkEq('retry ended: focus on Set', 'set', await page.evaluate(() => document.activeElement.id));
}

// The agent paused (no answer), then resumed, then stopped.
async function stopped(page, requests) {
  await loaded(page);
  const agent = Number(process.env.TEMPCOMP_AGENT_PID);
  const savedBefore = savedValue();
  process.kill(agent, 'SIGSTOP');
  const t0 = Date.now();
  let r = await setValue(page, '26');
  const took = (Date.now() - t0) / 1000;
  check('paused agent: the device uses 26 but did not confirm saving it', r.state === 'unconfirmed'
    && r.text === 'The device now uses 26, but did not confirm saving it. It may go back to an earlier value when the device restarts. Try saving again.', r.text);
  plain('paused', r);
  check('paused agent: the wait was the 5 s the device gives its agent', took >= 4.5 && took < 15, String(took));
  check('paused agent: details say the agent did not answer', /did not answer within 5 s/.test(r.details), r.details);
  checkEq('paused agent: 26 in memory, not in the file', `26 ${savedBefore}`, `${(await segments()).value} ${savedValue()}`);
  checkEq('paused agent: retry offered', JSON.stringify(['Try saving 26 again']), JSON.stringify(r.actions));
  await capture(page, 'unconfirmed');
  // Resumed, the agent takes the request that waited and saves what memory holds.
  const acks = agentRequests().length;
  process.kill(agent, 'SIGCONT');
  await agentLogged(/ result=ACK temp_comp=26 /);
  check('resumed agent saved 26 after all, as "may be lost" allowed', agentRequests().length > acks && savedValue() === 26, String(savedValue()));
  // The page never saw that save confirmed: a Refresh keeps warning, never a green "all well".
  r = await refreshNow(page);
  check('after an unconfirmed save, a Refresh still says changes may not be saved', r.state === 'unconfirmed'
    && /: 26\. The device did not confirm saving 26: it may not be saving changes\./.test(r.text), r.text);
  checkEq('the warning offers to save again', JSON.stringify(['Try saving 26 again']), JSON.stringify(r.actions));
  await capture(page, 'still-unconfirmed');
  r = await setValue(page, 'x');
  check('a refused entry keeps the warning', /^Not sent: .* The device did not confirm saving 26/.test(r.text), r.text);
  r = await act(page, () => page.click('#retry'));
  checkEq('a confirmed save ends the warning', 'ok Saved. Temperature compensation stays 26, now confirmed saved.', `${r.state} ${r.text}`);
  r = await refreshNow(page);
  checkEq('then a Refresh is all well', 'ok', r.state);
  // Now a value the page saw confirmed saved is the one a restart may bring back.
  process.kill(agent, 'SIGSTOP');
  r = await setValue(page, '29');
  checkEq('paused again: names the value it saw saved', 'The device now uses 29, but did not confirm saving it. It may go back to 26 when the device restarts. Try saving again.', r.text);
  process.kill(agent, 'SIGCONT');
  await agentLogged(/ result=ACK temp_comp=29 /);
  // A change refused outright while 29 is still unconfirmed: the warning stays.
  const refusing = pathIs(SET_PATH);
  await page.route(refusing, (route) => route.fulfill({ body: 'EMDTempComp\n(NAK\n30\n0\n', contentType: 'text/html;charset=UTF-8' }));
  r = await setValue(page, '30');
  checkEq('refused while unconfirmed: still warns', 'unconfirmed The device did not take 30; it still uses 29. It refused the change. Try again in a moment. '
    + 'Save again; until a save is confirmed, changes may be lost when the device restarts.', `${r.state} ${r.text}`);
  await page.unroute(refusing);

  // Stopped: its segments and semaphores go (--remove-ipc); the programs find none set up.
  process.kill(agent, 'SIGTERM');
  await agentLogged(/^agent_sim: stopped by SIGTERM, segments and semaphores removed/);
  r = await refreshNow(page);
  check('stopped agent: a device fault, with what to do', r.state === 'fault'
    && /^The device is not ready: it reports a divisor of 0/.test(r.text) && /Restart the device/.test(r.text), r.text);
  plain('stopped', r);
  checkEq('stopped agent: the page shows the zeros as raw numbers only', JSON.stringify(['–', '0']),
    JSON.stringify([await page.textContent('#reading'), await page.textContent('#divisor')]));
  checkEq('stopped agent: the device really reports divisor 0', 0, (await segments()).divisor);
  checkEq('stopped agent: Set held back', HELD, await ariaState(page));
  const before = requests.length;
  r = await enterValue(page, '27');
  check('Set while not ready: held back with the reason', r.state === 'fault' && /held back/.test(r.text), r.text);
  checkEq('Set while not ready: no request', before, requests.length);
  await capture(page, 'fault');
}

// Another writer holds the device's lock longer than the setting program waits.
async function locked(page) {
  await loaded(page);
  const agent = Number(process.env.TEMPCOMP_AGENT_PID);
  const start = (await segments()).value;
  const requestsBefore = agentRequests().length;
  process.kill(agent, 'SIGUSR1');
  await agentLogged(/^agent_sim: holding semaphore 3/);
  const t0 = Date.now();
  const r = await setValue(page, '31', 30000);
  const took = (Date.now() - t0) / 1000;
  check('lock held: the page waited the full 15 s, not cut short', took >= 14.5, String(took));
  check('lock held: the device did not take it, and still holds the old value', r.state === 'notsaved'
    && r.text === `The device did not take 31; it still uses ${start}. It stayed busy with another change for 15 seconds. Try again in a moment.`, r.text);
  plain('lock held', r);
  checkEq('lock held: the device still holds the old value', start, (await segments()).value);
  checkEq('lock held: no save request reached the agent', requestsBefore, agentRequests().length);
  await capture(page, 'notsaved');
  await agentLogged(/^agent_sim: released semaphore 3/);
  const again = await act(page, () => page.click('#retry'));
  check('after the lock is free, retry saves', again.state === 'ok' && again.text.endsWith(`changed from ${start} to 31.`), again.text);
  checkEq('retry: saved to the file', 31, savedValue());
}

// Where the outcome of the last action is on screen: each of the status, its buttons and
// the field's error, against what the window shows (innerHeight, and the visual viewport).
async function outcomeInView(page) {
  return page.evaluate(() => {
    const h = Math.min(window.innerHeight, window.visualViewport ? window.visualViewport.height : Infinity);
    const els = [document.getElementById('status'), ...document.querySelectorAll('#more button'),
      document.getElementById('new-value-error')].filter((e) => !e.hidden && e.getClientRects().length);
    const out = els.filter((e) => {
      const r = e.getBoundingClientRect();
      return r.top < 0 || r.bottom > h;
    }).map((e) => `${e.id || e.className} ${Math.round(e.getBoundingClientRect().top)}..${Math.round(e.getBoundingClientRect().bottom)} of ${h}`);
    return { shown: els.length, out };
  });
}

// The controls a finger must hit, smaller than 44 x 44 CSS px.
async function smallTargets(page) {
  return page.$$eval('button, input, summary, a', (els) => els.filter((e) => e.getClientRects().length).map((e) => {
    const r = e.getBoundingClientRect();
    return r.width < 44 || r.height < 44 ? `${e.id || e.textContent} ${Math.round(r.width)}x${Math.round(r.height)}` : '';
  }).filter(Boolean));
}

// The integrator's settings.json: label, unit, range, reading, device name; every text
// holds ";", a quote and a backslash, which must neither break the file nor reach the
// page as markup.
async function settings(page) {
  const r = await loaded(page);
  checkEq('title names the setting and the device', 'Air offset; "NTC" \\ probe – Monitor "7" <b>; \\x', await page.title());
  checkEq('heading is the label, case kept', 'Air offset; "NTC" \\ probe', await page.textContent('h1'));
  checkEq('the field is named by the label, case kept', 'New value for Air offset; "NTC" \\ probe (°C;"\\)', await page.textContent('#new-value-label'));
  checkEq('device named, as text', 'Device: Monitor "7" <b>; \\x', await page.textContent('#device'));
  checkEq('no markup from the settings', 0, await page.$$eval('header b', (b) => b.length));
  checkEq('reading in the unit, value ÷ divisor', '2.5 °C;"\\', await page.textContent('#reading'));
  check('loaded status in those terms', r.text.endsWith(': 2.5 °C;"\\.'), r.text);
  checkEq('the field names the range in the unit, with its step', 'A number from -50.0 to 50.0 °C;"\\, in steps of 0.1.',
    await page.textContent('#new-value-hint'));
  checkEq('the field offers a decimal keypad', 'decimal', await page.getAttribute('#new-value', 'inputmode'));
  // The range holds: the settings were read in spite of the characters in them.
  const refusals = [
    ['50.1', 'Not sent: 50.1 °C;"\\ is outside the range that is allowed here. Enter a number from -50.0 to 50.0 °C;"\\, in steps of 0.1.'],
    ['-50.1', /^Not sent: -50\.1 °C;"\\ is outside the range/],
    ['600', /^Not sent: 600\.0 °C;"\\ is outside the range/],
    ['2.55', 'Not sent: 2.55 has more decimal places than the device keeps. Enter a number from -50.0 to 50.0 °C;"\\, in steps of 0.1.'],
    ['abc', 'Not sent: Enter a number from -50.0 to 50.0 °C;"\\, in steps of 0.1, for example 2.5.'],
  ];
  for (const [typed, want] of refusals) {
    const o = await setValue(page, typed);
    check(`${typed}: refused with what would be accepted`, o.state === 'invalid'
      && (typeof want === 'string' ? o.text === want : want.test(o.text)), o.text);
  }
  let o = await setValue(page, '3.5');
  checkEq('3.5 typed in the unit: saved in the operator\'s terms', 'Saved. Air offset; "NTC" \\ probe changed from 2.5 °C;"\\ to 3.5 °C;"\\.', o.text);
  checkEq('3.5 is raw 35 on the device', 35, (await segments()).value);
  checkEq('undo named in the unit, no raw number in it', JSON.stringify(['Undo (back to 2.5 °C;"\\)']), JSON.stringify(o.actions));
  o = await setValue(page, '-0,5');
  checkEq('a decimal comma counts: -0,5 is raw -5', -5, (await segments()).value);
  o = await setValue(page, '.5');
  checkEq('no leading 0: .5 is raw 5', 5, (await segments()).value);
  o = await setValue(page, '2.5');
  checkEq('2.5 is saved as 25', JSON.stringify({ divisor: 10, scaled: 250, value: 25 }), JSON.stringify(await segments()));
  checkEq('2.5: shown so', '2.5 °C;"\\', await page.textContent('#reading'));
  o = await setValue(page, '2.50');
  checkEq('the value it already holds: "nothing changed", no undo', 'Saved. Air offset; "NTC" \\ probe was already 2.5 °C;"\\: nothing changed. []',
    `${o.text} ${JSON.stringify(o.actions)}`);
  await capture(page, 'settings');
  await phone(page);
  await partialSettings(page);
}

// A settings.json written by hand (an installed page has no configure step to check it):
// what is missing or malformed keeps its default, the rest is used; readings at the ends
// of the 32-bit range and with a divisor that is no power of ten. GET: the read-back the
// device gives, where not the real one.
async function partialSettings(page) {
  const label80 = `Offset ${'°'.repeat(73)}`;
  const whole = 'A whole number, at most 21474836 either side of zero: the most the device can store.';
  const cases = [
    ['no label, a unit', '{"unit": "°C"}', null, { h1: 'Temperature compensation', field: 'New value for Temperature compensation (°C)', reading: '25 °C' }],
    ['a label that is no text', '{"label": ["Air"], "unit": "°C"}', null, { h1: 'Temperature compensation', reading: '25 °C' }],
    ['an 80-character label', JSON.stringify({ label: label80 }), null, { h1: label80 }],
    // Hand-written texts up to 200 characters are used, longer ones are not.
    ['a 200-character label', JSON.stringify({ label: 'x'.repeat(200) }), null, { h1: 'x'.repeat(200) }],
    ['a 201-character label and device name', JSON.stringify({ label: 'x'.repeat(201), device: 'y'.repeat(201) }), null,
      { title: 'Temperature compensation', h1: 'Temperature compensation' }],
    ['a blank label', '{"label": "   ", "device": " M7 "}', null, { title: 'Temperature compensation – M7' }],
    ['a range that is no whole number', '{"min": 2.5, "max": "500"}', null, { hint: whole }],
    ['min above max', '{"min": 500, "max": -500}', null, { hint: whole }],
    ['a range beyond what the device stores', '{"min": -30000000, "max": 30000000}', null, { hint: whole }],
    ['only min', '{"min": -500}', null, { hint: 'A whole number from -500 to 21474836.', sign: false }],
    ['min 0: no negatives, no sign key', '{"min": 0}', null, { hint: 'A whole number from 0 to 21474836.', sign: true }],
    ['one value allowed', '{"min": 7, "max": 7}', null, { hint: 'A whole number from 7 to 7.' }],
    ['a range below the usual example', '{"min": -200, "max": -100}', null,
      { refusal: 'Enter a whole number from -200 to -100, for example -100.' }],
    ['divisor 3, a unit and a range: typed raw, so no unit in the range', '{"reading": "divided", "unit": "°C", "min": -500, "max": 500}',
      '3\n200\n2\n', { reading: '0.667 °C', field: 'New value for Temperature compensation',
        hint: "A whole number from -500 to 500. A raw number: the reading above is it divided by the device's divisor, in °C." }],
    ['not JSON', '{"label": "Air offset"', null, { h1: 'Temperature compensation', hint: whole }],
    ['divisor 3', '{"reading": "divided"}', '3\n200\n2\n', { reading: '0.667' }],
    ['divisor 3, below zero', '{"reading": "divided"}', '3\n-100\n-1\n', { reading: '-0.333' }],
    ['-0.5', '{"reading": "divided"}', '10\n-50\n-5\n', { reading: '-0.5' }],
    ['the most negative value', '{"reading": "divided"}', '100\n0\n-2147483648\n', { reading: '-21474836.48' }],
    ['the 32-bit ends as values', '{}', '2147483647\n-2147483648\n2147483647\n', { reading: '2147483647', divisor: '2147483647', scaled: '-2147483648' }],
  ];
  const shows = {
    title: () => page.title(),
    h1: () => page.textContent('h1'),
    field: () => page.textContent('#new-value-label'),
    hint: () => page.textContent('#new-value-hint'),
    reading: () => page.textContent('#reading'),
    divisor: () => page.textContent('#divisor'),
    scaled: () => page.textContent('#scaled'),
    sign: () => page.$eval('#sign', (e) => e.hidden),
    refusal: async () => { await setValue(page, 'abc'); return page.textContent('#new-value-error'); },
  };
  const read = pathIs(GET_PATH);
  for (const [what, json, get, want] of cases) {
    await page.route('**/settings.json', (route) => route.fulfill({ body: json, contentType: 'application/json' }));
    if (get) await page.route(read, (route) => route.fulfill({ body: get, contentType: 'text/html;charset=UTF-8' }));
    await page.reload();
    const r = await ended(page, 1);
    const got = {};
    for (const k of Object.keys(want)) got[k] = await shows[k]();
    check(`settings.json ${what}: read as ${JSON.stringify(want)}`, r.state === 'ok' && JSON.stringify(got) === JSON.stringify(want),
      `${r.state} ${r.text} ${JSON.stringify(got)}`);
    await page.unroute('**/settings.json');
    if (get) await page.unroute(read);
  }
}

// A phone: 360 x 640, touch. After each action its outcome is in view, with the full
// screen and with an on-screen keyboard taking 260 px (the page asks for the keyboard to
// shrink its viewport, so 360 x 380 is what it then has).
async function phone(desktop) {
  const context = await desktop.context().browser().newContext({
    httpCredentials: { username: process.env.TEMPCOMP_USER, password: process.env.TEMPCOMP_PASSWORD },
    viewport: { width: 360, height: 640 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2,
  });
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  await page.goto(url);
  await loaded(page);
  checkEq('phone: raw numbers folded away', false, await page.$eval('#raw', (d) => d.open));
  checkEq('phone: every control at least 44 x 44 px', '[]', JSON.stringify(await smallTargets(page)));
  // The 32-bit ends as raw numbers, opened: every digit in view, none cut off in its box.
  const ends = pathIs(GET_PATH);
  await page.route(ends, (route) => route.fulfill({ body: '-2147483648\n-2147483648\n-2147483648\n',
    contentType: 'text/html;charset=UTF-8' }), { times: 1 });
  await act(page, () => page.tap('#refresh'));
  await page.$eval('#raw', (d) => { d.open = true; });
  checkEq('phone: the 32-bit ends in the raw numbers shown whole', JSON.stringify(['-2147483648', []]),
    JSON.stringify([await page.textContent('#scaled'), await page.$$eval('.raw div', (ds) => ds
      .filter((d) => d.scrollWidth > d.clientWidth).map((d) => d.querySelector('dd').id))]));
  await page.$eval('#raw', (d) => { d.open = false; });
  await act(page, () => page.tap('#refresh'));
  const tap = (typed, target) => act(page, async () => {
    await page.fill('#new-value', typed);
    await page.tap(target || '#set');
  });
  for (const height of [640, 380]) {
    await page.setViewportSize({ width: 360, height });
    const steps = [
      ['refused input', () => tap('99.9'), 'invalid', 'new-value-error'],
      ['saved', () => tap('4.5'), 'ok', 'undo'],
      ['undone', () => act(page, () => page.tap('#undo')), 'ok', null],
      ['refresh', () => act(page, () => page.tap('#refresh')), 'ok', null],
    ];
    for (const [what, run, state, shownId] of steps) {
      // Scrolled to the top first: the page must bring the outcome into view itself.
      await page.evaluate(() => window.scrollTo(0, 0));
      const o = await run();
      checkEq(`phone ${height} px, ${what}: outcome`, state, o.state);
      const v = await outcomeInView(page);
      check(`phone ${height} px, ${what}: status${shownId ? ` and ${shownId}` : ''} in view`, v.out.length === 0 && v.shown >= 1
        && (!shownId || await page.isVisible(`#${shownId}`)), JSON.stringify(v));
      if (height === 380) {
        await axeCheck(page, `phone with keyboard, ${what}`);
        await page.screenshot({ path: path.join(shots, `${scenario}-phone-${what.replace(/ /g, '-')}-keyboard.png`) });
        taken.push(`${scenario}-phone-${what.replace(/ /g, '-')}-keyboard.png`);
      }
    }
  }
  // A save the device does not take: the retry button too.
  const notTaken = pathIs(SET_PATH);
  await page.route(notTaken, (route) => route.fulfill({ body: 'EMDTempComp\n(NAK\n33\n0\n', contentType: 'text/html;charset=UTF-8' }));
  await page.evaluate(() => window.scrollTo(0, 0));
  const o = await tap('3.3');
  checkEq('phone, not taken: one retry, named like every retry', JSON.stringify(['Try saving 3.3 °C;"\\ again']), JSON.stringify(o.actions));
  const v = await outcomeInView(page);
  check('phone 380 px, not taken: status and retry in view', v.out.length === 0 && v.shown >= 2, JSON.stringify(v));
  await page.unroute(notTaken);
  // A 30-digit entry and its refusal stay inside the card and the screen.
  await tap('123456789012345678901234567890');
  const wide = await page.evaluate(() => {
    const card = document.querySelector('.card').getBoundingClientRect();
    const over = [...document.querySelectorAll('.card *')].filter((e) => e.getBoundingClientRect().right > card.right + 0.5);
    return { page: document.documentElement.scrollWidth, over: over.map((e) => e.id || e.className) };
  });
  checkEq('phone: a 30-digit entry overflows neither the card nor the screen', JSON.stringify({ page: 360, over: [] }), JSON.stringify(wide));
  await axeCheck(page, 'phone, 30-digit entry refused');
  await page.screenshot({ path: path.join(shots, `${scenario}-phone-long-entry.png`), fullPage: true });
  taken.push(`${scenario}-phone-long-entry.png`);
  // The longest texts the settings take (80 characters for the label and the device name,
  // 16 for the unit), with no place to break a line: wrapped inside the card all the same.
  await page.route('**/settings.json', (route) => route.fulfill({ contentType: 'application/json',
    body: JSON.stringify({ label: 'L'.repeat(80), device: 'D'.repeat(80), unit: 'U'.repeat(16) }) }));
  await page.reload();
  await loaded(page);
  // Refused by Enter (a tap could miss a Set button pushed off the screen).
  await act(page, async () => {
    await page.fill('#new-value', 'abc');
    await page.press('#new-value', 'Enter');
  });
  const longest = await page.evaluate(() => {
    const box = document.querySelector('.card');
    const card = box.getBoundingClientRect();
    // The reading keeps its number whole and scrolls in its own box: what it holds is not over.
    const scrolls = (e) => e !== box && (getComputedStyle(e).overflowX !== 'visible' || scrolls(e.parentElement));
    const over = [...box.querySelectorAll('*')].filter((e) => !scrolls(e.parentElement)
      && (e.getBoundingClientRect().right > card.right + 0.5
        || getComputedStyle(e).overflowX === 'visible' && e.scrollWidth > e.clientWidth + 0.5));
    return { page: document.documentElement.scrollWidth, over: over.map((e) => e.id || e.className || e.tagName) };
  });
  checkEq('phone: the longest label, device name and unit overflow neither the card nor the screen',
    JSON.stringify({ page: 360, over: [] }), JSON.stringify(longest));
  await page.unroute('**/settings.json');
  await context.close();
}

// Two pages on one device: each says what the device held right before its own save,
// Undo checks that nobody changed it since, and a page read again when it is returned to.
async function operators(a) {
  await loaded(a);
  const context = await a.context().browser().newContext({
    httpCredentials: { username: process.env.TEMPCOMP_USER, password: process.env.TEMPCOMP_PASSWORD },
    viewport: { width: 720, height: 640 },
  });
  const b = await context.newPage();
  b.setDefaultTimeout(20000);
  await b.goto(url);
  await loaded(b);
  check('the reading says how old it is', /^Read just now, at \d\d:\d\d:\d\d\.$/.test(await b.textContent('#age')), await b.textContent('#age'));
  // Returned to with nothing changed: read again, the status and its buttons stay.
  const quiet = await actionNumber(b);
  const reread = b.waitForResponse(onPath(GET_PATH));
  await b.evaluate(() => window.dispatchEvent(new Event('focus')));
  await reread;
  await b.waitForFunction(() => document.getElementById('set-form').getAttribute('aria-busy') === 'false');
  checkEq('page B focus, nothing changed: read again, status kept', `${quiet} ok`,
    `${await actionNumber(b)} ${await b.getAttribute('#status', 'data-state')}`);
  let r = await setValue(a, '50');
  checkEq('page A: 25 to 50', 'Saved. Temperature compensation changed from 25 to 50.', r.text);
  checkEq('page B still shows its older reading', '25', await b.textContent('#reading'));
  r = await setValue(b, '60');
  checkEq('page B: "before" is what the device held right before its save, not its old reading',
    'Saved. Temperature compensation changed from 50 to 60. It had been changed elsewhere to 50 since the page last read it.', r.text);
  checkEq('page B: undo goes back to that', JSON.stringify(['Undo (back to 50)']), JSON.stringify(r.actions));
  await capture(b, 'stale-before');
  // A's Undo finds 60 where A left 50: nothing is sent, the page asks.
  const agentBefore = agentRequests().length;
  r = await act(a, () => a.click('#undo'));
  check('page A undo after B\'s change: says who changed what, asks', r.state === 'notsaved'
    && r.text === 'Someone else changed it: the device now holds 60, not 50 as this page set it. Undo would replace 60 with 25.', r.text);
  checkEq('page A undo: nothing sent, the device keeps 60', `${agentBefore} 60`, `${agentRequests().length} ${(await segments()).value}`);
  checkEq('page A: asks before replacing', JSON.stringify(['Replace 60 with 25']), JSON.stringify(r.actions));
  checkEq('page A: focus on the question', 'replace', await a.evaluate(() => document.activeElement.id));
  await capture(a, 'changed-elsewhere');
  // Changed again before A answers: Replace checks again, and asks again.
  await setValue(b, '61');
  r = await act(a, () => a.click('#replace'));
  check('page A replace after a second change: asks again', r.state === 'notsaved'
    && /^Someone else changed it: the device now holds 61, not 60 as this page set it\./.test(r.text)
    && JSON.stringify(r.actions) === JSON.stringify(['Replace 61 with 25']), JSON.stringify(r));
  checkEq('page A: the device keeps 61 until asked', 61, (await segments()).value);
  r = await act(a, () => a.click('#replace'));
  checkEq('page A replaces when asked', 'Saved. Temperature compensation changed from 61 to 25.', r.text);
  checkEq('the device holds 25', 25, (await segments()).value);
  // B is returned to (focus, then the tab shown again): it reads the device again.
  for (const [what, event, target] of [['focus', 'focus', 'window'], ['shown again', 'visibilitychange', 'document']]) {
    await setValue(a, what === 'focus' ? '26' : '27');
    const want = what === 'focus' ? '26' : '27';
    const n = (await actionNumber(b)) + 1;
    const read = b.waitForResponse(onPath(GET_PATH));
    await b.evaluate(([e, t]) => (t === 'window' ? window : document).dispatchEvent(new Event(e)), [event, target]);
    await read;
    r = await ended(b, n);
    check(`page B ${what}: read again, says it changed elsewhere`, r.state === 'ok'
      && new RegExp(`: ${want}\\. It was \\d+ at the reading before: it was changed elsewhere\\.$`).test(r.text), r.text);
    checkEq(`page B ${what}: shows ${want}`, want, await b.textContent('#reading'));
  }
  // Returned to while the device cannot be read: the status says so, not the last reading.
  await b.route(pathIs(GET_PATH), (route) => route.fulfill({ status: 500, body: '' }), { times: 1 });
  const failedRead = b.waitForResponse((x) => new URL(x.url()).pathname === GET_PATH && x.status() === 500);
  await b.evaluate(() => window.dispatchEvent(new Event('focus')));
  await failedRead;
  await b.waitForFunction(() => document.getElementById('set-form').getAttribute('aria-busy') === 'false');
  r = await status(b);
  check('page B returned to, the read fails: says the values cannot be read', r.state === 'fault'
    && /^The device's values cannot be read/.test(r.text) && /HTTP 500/.test(r.details), JSON.stringify(r));
  checkEq('page B returned to, the read fails: no stale values, Set held back', `${shown('–', '–', '–')} ${HELD}`,
    `${await values(b)} ${await ariaState(b)}`);
  await refreshNow(b);

  // Sign-out: a request with a made-up login gets a 401, then the page forgets the values.
  const refused = b.waitForResponse((x) => new URL(x.url()).search === '?signed-out');
  await b.click('#sign-out');
  await b.waitForSelector('#signed-out', { state: 'visible' });
  checkEq('sign-out: the made-up login is refused', 401, (await refused).status());
  checkEq('sign-out: values and controls gone, a way back', 'false true',
    `${await b.isVisible('#work')} ${await b.isVisible('a[href="./"]')}`);
  checkEq('sign-out: focus on the way back', 'Sign in again', await b.evaluate(() => document.activeElement.textContent));
  // Returned to once signed out: no read. The page starts a read within the event, so
  // a marker fetched after it arrives after any read the event started.
  const after = [];
  b.on('request', (q) => after.push(new URL(q.url()).pathname + new URL(q.url()).search));
  await b.evaluate(() => window.dispatchEvent(new Event('focus')));
  const marker = b.waitForRequest((q) => new URL(q.url()).search === '?after-sign-out');
  await b.evaluate(() => fetch('settings.json?after-sign-out').catch(() => {}));
  await marker;
  checkEq('signed out, returned to: nothing read, no values', JSON.stringify(['/settings.json?after-sign-out', '–']),
    JSON.stringify([...after, await b.textContent('#value')]));
  await capture(b, 'signed-out');
  await context.close();

  // A page left open: the reading's age keeps up with the clock, in whole minutes.
  const idle = await a.context().browser().newContext({
    httpCredentials: { username: process.env.TEMPCOMP_USER, password: process.env.TEMPCOMP_PASSWORD },
  });
  await idle.clock.install();
  const c = await idle.newPage();
  await c.goto(url);
  await loaded(c);
  const readAt = / at (\d\d:\d\d:\d\d)\.$/.exec(await c.textContent('#age'));
  await idle.clock.pauseAt(await c.evaluate(() => Date.now() + 500));
  for (const [after, want] of [['00:45', /^Read 4[56] seconds ago, at /], ['01:45', /^Read 2 minutes ago, at /],
    ['56:00', /^Read 58 minutes ago, at /], ['02:00', /^Read over an hour ago, at /]]) {
    await idle.clock.fastForward(after);
    const age = await c.textContent('#age');
    check(`page left open, ${after} later: ${want}`, want.test(age), age);
    check(`page left open, ${after} later: still the time of the read`, !!readAt && age.endsWith(` at ${readAt[1]}.`), age);
  }
  await idle.close();

  // The page's own limits: a save the server holds is waited for 25 s, the slowest save
  // (20 s) never cut short; then the page says what it knows and names the program. A read
  // is given 10 s. Under a fake clock, with the requests held in the browser.
  const slow = await a.context().browser().newContext({
    httpCredentials: { username: process.env.TEMPCOMP_USER, password: process.env.TEMPCOMP_PASSWORD },
  });
  await slow.clock.install();
  const d = await slow.newPage();
  await d.goto(url);
  await loaded(d);
  const start = (await segments()).value;
  let arrived;
  const setHeld = new Promise((res) => { arrived = res; });
  await d.route(pathIs(SET_PATH), () => arrived());   // never answered
  let n = (await actionNumber(d)) + 1;
  await d.fill('#new-value', '62');
  await d.click('#set');
  await setHeld;
  await slow.clock.fastForward('00:24');
  checkEq('save held 24 s: the page still waits', 'busy', await d.getAttribute('#status', 'data-state'));
  await slow.clock.fastForward('00:02');
  r = await ended(d, n);
  check('save held 26 s: given up after 25 s, says what the device holds', r.state === 'error'
    && r.text === `The device's web server did not answer within 25 seconds. It is not known whether the device saved 62. The device still uses ${start}. Check the value above; try again if it is not the one you want.`, r.text);
  check('save timed out: the details name the setting program', /tempcomp_set: no answer within 25 s/.test(r.details), r.details);
  let readArrived;
  const readHeld = new Promise((res) => { readArrived = res; });
  await d.route(pathIs(GET_PATH), () => readArrived());
  n = (await actionNumber(d)) + 1;
  await d.click('#refresh');
  await readHeld;
  await slow.clock.fastForward('00:11');
  r = await ended(d, n);
  check('read held 11 s: given up after 10 s, what to do', r.state === 'fault'
    && r.text === "The device's web server did not answer within 10 seconds. The device may be overloaded. Wait a moment, then press Refresh.", r.text);
  check('read timed out: the details name the reading program', /tempcomp_get: no answer within 10 s/.test(r.details), r.details);
  await slow.close();

  // A refused login: the server's page says what to do, and shows nothing of the device.
  const stranger = await a.context().browser().newContext({ httpCredentials: { username: process.env.TEMPCOMP_USER, password: 'wrong' } });
  const p = await stranger.newPage();
  const res = await p.goto(url);
  checkEq('wrong password: 401', 401, res.status());
  const text = await p.innerText('body');
  check('wrong password: the page says what to do', /^Sign-in needed/.test(text) && /ask whoever looks after the device/.test(text), text);
  check('wrong password: nothing of the device on it', !/temperature|tempcomp|value/i.test(text), text);
  await axeCheck(p, 'refused login');
  await p.screenshot({ path: path.join(shots, `${scenario}-refused-login.png`), fullPage: true });
  taken.push(`${scenario}-refused-login.png`);
  await stranger.close();
}


// A browser that does not know the device's key refuses the page: the trust above comes
// from that one key, not from TLS errors being ignored.
async function untrusted(browserOptions) {
  const browser = await chromium.launch({ ...browserOptions, args: BROWSER_ARGS });
  try {
    const page = await browser.newPage();
    let error = '';
    try {
      await page.goto(url);
    } catch (e) {
      error = String(e.message);
    }
    check('without the key the browser refuses the certificate', /net::ERR_CERT_AUTHORITY_INVALID/.test(error), error);
  } finally {
    await browser.close();
  }
}

(async () => {
  const run = { accepted, refused, stopped, locked, settings, operators }[scenario];
  if (!run || !shots || !url) {
    console.error('usage: node page.test.js accepted|refused|stopped|locked|settings|operators SCREENSHOT_DIR (inside tests/web/web-stack.sh)');
    process.exit(2);
  }
  fs.mkdirSync(shots, { recursive: true });
  const https = url.startsWith('https:');
  const args = [...BROWSER_ARGS];
  if (https) {
    if (!process.env.TEMPCOMP_TLS_CERT) throw new Error('TEMPCOMP_URL is https but TEMPCOMP_TLS_CERT is not set');
    args.push(`--ignore-certificate-errors-spki-list=${spkiHash(process.env.TEMPCOMP_TLS_CERT)}`);
  }
  // Chromium keeps its crash database under XDG_CONFIG_HOME whatever its profile folder
  // is; a folder of this run's own keeps the test from writing into the user's home.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tempcomp-browser-'));
  process.on('exit', () => fs.rmSync(home, { recursive: true, force: true }));
  const browserOptions = {
    env: { ...process.env, XDG_CONFIG_HOME: home, XDG_CACHE_HOME: home },
    executablePath: chromiumPath(),
    // The sandbox needs an unprivileged user; as root Chromium refuses to start with it.
    chromiumSandbox: process.getuid() !== 0,
  };
  const browser = await chromium.launch({ ...browserOptions, args });
  try {
    const context = await browser.newContext({
      httpCredentials: { username: process.env.TEMPCOMP_USER, password: process.env.TEMPCOMP_PASSWORD },
      viewport: { width: 720, height: 640 },
    });
    const page = await context.newPage();
    apiPage = page;
    page.setDefaultTimeout(20000);
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    // The server's Content-Security-Policy must let the page's own files work.
    page.on('console', (m) => {
      if (m.type() === 'error' && /Content Security Policy|Refused to/.test(m.text())) errors.push(m.text());
    });
    const requests = [];
    page.on('request', (req) => {
      const u = new URL(req.url());
      if ((u.pathname === SET_PATH || u.pathname === GET_PATH) && !req.headers()['x-test-read']) {
        requests.push({ target: u.pathname + u.search, header: req.headers()['x-requested-with'] });
      }
    });
    const response = await page.goto(url);
    checkEq('page: HTTP 200 once signed in', 200, response.status());
    // The policy under which the page must work (and axe is evaluated around, not injected).
    const csp = (await response.allHeaders())['content-security-policy'] || '';
    check("page is served under a Content-Security-Policy of 'self'", /(^|;)\s*default-src 'self'/.test(csp), csp);
    if (https) {
      const tls = await response.securityDetails();
      check('page came over TLS 1.2 or later', !!tls && /^TLS 1\.[23]$/.test(tls.protocol), JSON.stringify(tls));
    }
    await run(page, requests);
    if (scenario === 'accepted') {
      // Without JavaScript: the note says why, and no control pretends to work.
      const bare = await browser.newContext({
        javaScriptEnabled: false,
        httpCredentials: { username: process.env.TEMPCOMP_USER, password: process.env.TEMPCOMP_PASSWORD },
      });
      const p = await bare.newPage();
      await p.goto(url);
      check('without JavaScript: the note says the page needs it',
        /needs JavaScript/.test(await p.innerText('main')), await p.innerText('main'));
      checkEq('without JavaScript: no endless loading line, no form, no Refresh', 'false false false',
        `${await p.isVisible('#status')} ${await p.isVisible('#set-form')} ${await p.isVisible('#refresh')}`);
      await bare.close();
    }
    console.log(`screenshots in ${shots}: ${taken.join(' ')}`);
    checkEq('no script errors or blocked resources on the page', '[]', JSON.stringify(errors));
  } finally {
    await browser.close();
  }
  if (https && scenario === 'refused') await untrusted(browserOptions);
  console.log(`${scenario}: ${failures} failed`);
  process.exit(failures ? 1 : 0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
