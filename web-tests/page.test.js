// The temperature-compensation page in Debian's Chromium, headless, against the demo's
// set-up (lighttpd + the programs + agent_sim), started by tests/web/browser_test.sh.
// usage: node page.test.js accepted|refused SCREENSHOT_DIR
// Environment: TEMPCOMP_URL, TEMPCOMP_USER, TEMPCOMP_PASSWORD, TEMPCOMP_TLS_CERT (from
// scripts/web-stack.sh); CHROMIUM: the browser (default: chromium on PATH).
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

async function actionNumber(page) {
  return Number((await page.getAttribute('#status', 'data-action')) || 0);
}

// Waits until the page's action number N has ended; returns its status.
async function ended(page, n) {
  await page.waitForFunction((want) => {
    const s = document.getElementById('status');
    return Number(s.dataset.action) === want && s.dataset.state !== 'busy';
  }, n);
  return {
    state: await page.getAttribute('#status', 'data-state'),
    text: await page.textContent('#status'),
  };
}

// Runs the click DO and waits for the end of the action it started.
async function act(page, doIt) {
  const n = (await actionNumber(page)) + 1;
  await doIt();
  return ended(page, n);
}
const setValue = (page, typed) => act(page, async () => {
  await page.fill('#new-value', typed);
  await page.click('#set');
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

async function busyChecks(page, what, message) {
  const s = await page.$eval('#status', (e) => ({ state: e.dataset.state, text: e.textContent, hidden: e.hidden }));
  check(`${what}: status shows the request under way`, s.state === 'busy' && !s.hidden && message.test(s.text),
    JSON.stringify(s));
  check(`${what}: Set and Refresh disabled`, (await page.isDisabled('#set')) && (await page.isDisabled('#refresh')));
  checkEq(`${what}: form and values marked aria-busy`, 'true true',
    `${await page.getAttribute('#set-form', 'aria-busy')} ${await page.getAttribute('#values', 'aria-busy')}`);
}

async function idleChecks(page, what) {
  check(`${what}: Set and Refresh enabled again`, !(await page.isDisabled('#set')) && !(await page.isDisabled('#refresh')));
  checkEq(`${what}: aria-busy cleared`, 'false false',
    `${await page.getAttribute('#set-form', 'aria-busy')} ${await page.getAttribute('#values', 'aria-busy')}`);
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

async function loaded(page) {
  const r = await ended(page, 1);
  check('page load reads the values', r.state === 'ok' && /^Values read from the device at \d\d:\d\d:\d\d\.$/.test(r.text),
    JSON.stringify(r));
  return r;
}

async function accepted(page, requests) {
  await loaded(page);
  checkEq('page shows the divisor from the device', '10', await page.textContent('#divisor'));
  check('page shows the value and the scaled value',
    /^-?\d+$/.test(await page.textContent('#value')) && /^-?\d+$/.test(await page.textContent('#scaled')),
    await values(page));
  await axeCheck(page, 'loaded');

  // Values the device cannot take are refused before anything is sent.
  const sentBefore = requests.length;
  for (const typed of ['2147483648', '-2147483649', '99999999999', '12.5', '1e3', 'abc', '', '0x10', '- 5']) {
    const r = await setValue(page, typed);
    check(`input ${JSON.stringify(typed)}: refused on the page`, r.state === 'error' && /whole number/.test(r.text), r.text);
  }
  checkEq('refused inputs sent no request', sentBefore, requests.length);
  checkEq('refused input marked invalid', 'true', await page.getAttribute('#new-value', 'aria-invalid'));
  await axeCheck(page, 'input refused');

  // A save, held in the browser until the busy state is checked; then ACK and the values
  // read back.
  let held = await hold(page, SET_PATH);
  let n = (await actionNumber(page)) + 1;
  const setSent = requests.length;
  await page.fill('#new-value', '42');
  await page.click('#set');
  await held.arrived;
  await busyChecks(page, 'set under way', /^Saving 42…$/);
  checkEq('set under way: input no longer marked invalid', null, await page.getAttribute('#new-value', 'aria-invalid'));
  await axeCheck(page, 'busy');
  await page.screenshot({ path: path.join(shots, 'busy.png'), fullPage: true });
  const setResponse = page.waitForResponse(onPath(SET_PATH));
  await held.release();
  let r = await ended(page, n);
  checkEq('set 42: answered 200', 200, (await setResponse).status());
  check('set 42: shown as accepted', r.state === 'ok' && r.text.includes('Accepted (ACK): the device saved 42.'), r.text);
  checkEq('set 42: read back', shown('42', '420', '10'), await values(page));
  await idleChecks(page, 'set ended');
  const sent = requests.slice(setSent).map((q) => q.target);
  checkEq('set 42: one setting request, then one read', JSON.stringify([`${SET_PATH}?name=EMDTempComp&%3Fparams=42`, GET_PATH]),
    JSON.stringify(sent));
  checkEq("setting request carries the page's header", 'tempcomp', requests[setSent] && requests[setSent].header);
  await axeCheck(page, 'accepted');
  await page.screenshot({ path: path.join(shots, 'accepted.png'), fullPage: true });

  // Refresh: the same busy state while the read is under way, and its own outcome after.
  held = await hold(page, GET_PATH);
  n = (await actionNumber(page)) + 1;
  await page.click('#refresh');
  await held.arrived;
  await busyChecks(page, 'read under way', /^Reading the values from the device…$/);
  await held.release();
  r = await ended(page, n);
  check('refresh: shown as read', r.state === 'ok' && /^Values read from the device at /.test(r.text), r.text);
  checkEq('refresh: values', shown('42', '420', '10'), await values(page));
  await idleChecks(page, 'read ended');

  // The typed value is sent as the program's own decimal; the extremes of the range pass.
  let from = requests.length;
  r = await setValue(page, ' +007 ');
  checkEq('" +007 " sent as 7', `${SET_PATH}?name=EMDTempComp&%3Fparams=7`, requests[from] && requests[from].target);
  check('7: accepted', r.state === 'ok' && r.text.includes('saved 7.'), r.text);
  from = requests.length;
  r = await setValue(page, '-2147483648');
  checkEq('-2147483648 sent as is', `${SET_PATH}?name=EMDTempComp&%3Fparams=-2147483648`, requests[from] && requests[from].target);
  check('-2147483648: accepted', r.state === 'ok' && r.text.includes('saved -2147483648.'), r.text);
  // -2147483648 * 100 wraps to 0 in the device's 32-bit arithmetic.
  checkEq('-2147483648: read back', shown('-2147483648', '0', '10'), await values(page));

  // Failures of the web server or the programs are shown, not swallowed; each row checks
  // that its own read was the one answered.
  const faults = [
    { what: 'malformed read-back', reply: { body: '10\n250\n' }, expect: /Unexpected reply from tempcomp_get/ },
    { what: 'read-back with markup', reply: { body: '10\n<b>1</b>\n1\n' }, expect: /Unexpected reply from tempcomp_get.*<b>1<\/b>/ },
    { what: 'unreachable program', reply: 'abort', expect: /Cannot reach tempcomp_get/ },
    { what: 'program failure (500)', reply: { status: 500, body: '' }, expect: /HTTP 500 \(the program failed\)/ },
    { what: 'sign-in lost (401)', reply: { status: 401, body: '' }, expect: /HTTP 401 \(sign-in needed/ },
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
    check(`${f.what}: message shown`, o.state === 'error' && f.expect.test(o.text), o.text);
    checkEq(`${f.what}: no stale values`, shown('–', '–', '–'), await values(page));
    await page.unroute(match, handler);
  }
  await axeCheck(page, 'read failed');
  // Replies of the setting program that the page must tell apart; the read-back after
  // each is the real one.
  const setFaults = [
    { what: 'socket failure reply', body: 'creat sock failed.\r\n', state: 'error', expect: /^Unexpected reply from tempcomp_set\.Reply: "creat sock failed/ },
    { what: 'reply for another value', body: 'EMDTempComp\n(ACK\n5\n0\n', state: 'error', expect: /^Unexpected reply from tempcomp_set/ },
    { what: 'agent silent', body: 'recvfrom()failed mib.\r\nEMDTempComp\n(NAK\n43\n0\n', state: 'refused', expect: /^Refused \(NAK\).*did not answer within 5 seconds/ },
    { what: 'agent refused', body: 'EMDTempComp\n(NAK\n43\n0\n', state: 'refused', expect: /^Refused \(NAK\).*refused to save/ },
  ];
  for (const f of setFaults) {
    const match = pathIs(SET_PATH);
    const handler = (route) => route.fulfill({ body: f.body, contentType: 'text/html;charset=UTF-8' });
    await page.route(match, handler);
    const readBack = page.waitForResponse(onPath(GET_PATH));
    const o = await setValue(page, '43');
    checkEq(`${f.what}: values read back after it`, 200, (await readBack).status());
    check(`${f.what}: shown as ${f.state}`, o.state === f.state && f.expect.test(o.text), o.text);
    checkEq(`${f.what}: the device's values shown`, shown('-2147483648', '0', '10'), await values(page));
    await page.unroute(match, handler);
  }
  await axeCheck(page, 'set failed');
  // Back to normal: a refresh clears the error and shows the device's values again.
  r = await refreshNow(page);
  check('refresh after faults: shown as read', r.state === 'ok', r.text);
  checkEq('refresh after faults: values shown', shown('-2147483648', '0', '10'), await values(page));
}

async function refused(page, requests) {
  await loaded(page);
  const from = requests.length;
  const r = await setValue(page, '17');
  check('agent refuses: shown as refused', r.state === 'refused' && r.text.includes('Refused (NAK): the device did not save 17.')
    && r.text.includes('refused to save'), r.text);
  // The device keeps the new value in memory even when the save is refused.
  checkEq('refused: read back', shown('17', '170', '10'), await values(page));
  checkEq('refused: one setting request, then one read',
    JSON.stringify([`${SET_PATH}?name=EMDTempComp&%3Fparams=17`, GET_PATH]), JSON.stringify(requests.slice(from).map((q) => q.target)));
  await axeCheck(page, 'refused');
  await page.screenshot({ path: path.join(shots, 'refused.png'), fullPage: true });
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
  const run = { accepted, refused }[scenario];
  if (!run || !shots || !url) {
    console.error('usage: node page.test.js accepted|refused SCREENSHOT_DIR (inside scripts/web-stack.sh)');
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
      if (u.pathname === SET_PATH || u.pathname === GET_PATH) {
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
