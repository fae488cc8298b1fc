// The temperature-compensation page in Debian's Chromium, headless, against the demo's
// set-up (lighttpd + the programs + agent_sim), started by tests/web/browser_test.sh.
// usage: node page.test.js accepted|refused SCREENSHOT_DIR
// Environment: TEMPCOMP_URL, TEMPCOMP_USER, TEMPCOMP_PASSWORD (from scripts/web-stack.sh);
// CHROMIUM: the browser (default: chromium on PATH).
'use strict';
const { chromium } = require('playwright-core');
const { execFileSync } = require('child_process');
const path = require('path');
const fs = require('fs');
const crypto = require('crypto');

const scenario = process.argv[2];
const shots = process.argv[3];
const url = process.env.TEMPCOMP_URL;
const SET_PATH = '/cgi-bin/tempcomp_set';
const GET_PATH = '/cgi-bin/tempcomp_get';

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

async function values(page) {
  return {
    value: await page.textContent('#value'),
    scaled: await page.textContent('#scaled'),
    divisor: await page.textContent('#divisor'),
  };
}

// Waits for the page's status to leave "busy" and returns its state and text.
async function outcome(page) {
  await page.waitForFunction(() => {
    const s = document.getElementById('status');
    return !s.hidden && s.dataset.state && s.dataset.state !== 'busy';
  });
  return {
    state: await page.getAttribute('#status', 'data-state'),
    text: await page.textContent('#status'),
  };
}

async function setValue(page, typed) {
  await page.fill('#new-value', typed);
  await page.click('#set');
  return outcome(page);
}

async function accepted(page, setRequests) {
  // Loaded: the three values from tempcomp_get.
  await page.waitForFunction(() => /^-?\d+$/.test(document.getElementById('divisor').textContent));
  const first = await values(page);
  checkEq('page loads and shows the divisor from the device', '10', first.divisor);
  check('page shows the value and the scaled value', /^-?\d+$/.test(first.value) && /^-?\d+$/.test(first.scaled),
    JSON.stringify(first));

  // Values the device cannot take are refused before anything is sent.
  for (const typed of ['2147483648', '-2147483649', '99999999999', '12.5', '1e3', 'abc', '', '0x10', '- 5']) {
    const r = await setValue(page, typed);
    check(`input ${JSON.stringify(typed)}: refused on the page`, r.state === 'error' && /whole number/.test(r.text), r.text);
  }
  checkEq('refused inputs sent no request', 0, setRequests.length);
  checkEq('refused input marked invalid', 'true', await page.getAttribute('#new-value', 'aria-invalid'));

  // A save: the button stays disabled until the answer (agent_sim delays it), then the
  // page shows ACK and the values read back.
  await page.fill('#new-value', '42');
  await page.click('#set');
  await page.waitForFunction(() => document.getElementById('status').dataset.state === 'busy');
  check('Set is disabled while the request is under way', await page.isDisabled('#set'));
  let r = await outcome(page);
  check('set 42: shown as accepted', r.state === 'ok' && r.text.includes('Accepted (ACK)'), r.text);
  checkEq('set 42: read back', JSON.stringify({ value: '42', scaled: '420', divisor: '10' }),
    JSON.stringify(await values(page)));
  check('Set is enabled again', !(await page.isDisabled('#set')));
  checkEq('one request sent', 1, setRequests.length);
  const sent = setRequests[0];
  checkEq('request carries the exact query form', `${SET_PATH}?name=EMDTempComp&?params=42`, sent.target);
  checkEq("request carries the page's header", 'tempcomp', sent.header);
  await page.screenshot({ path: path.join(shots, 'accepted.png'), fullPage: true });

  // The typed value is sent as the program's own decimal; the extremes of the range pass.
  r = await setValue(page, ' +007 ');
  checkEq('" +007 " sent as 7', `${SET_PATH}?name=EMDTempComp&?params=7`, setRequests[1] && setRequests[1].target);
  check('7: accepted', r.state === 'ok', r.text);
  r = await setValue(page, '-2147483648');
  check('-2147483648: accepted', r.state === 'ok', r.text);
  // -2147483648 * 100 wraps to 0 in the device's 32-bit arithmetic.
  checkEq('-2147483648: read back', JSON.stringify({ value: '-2147483648', scaled: '0', divisor: '10' }),
    JSON.stringify(await values(page)));

  // Failures of the web server or the programs are shown, not swallowed.
  const faults = [
    { what: 'malformed read-back', route: GET_PATH, reply: { body: '10\n250\n' }, expect: /Unexpected reply from tempcomp_get/ },
    { what: 'read-back with markup', route: GET_PATH, reply: { body: '10\n<b>1</b>\n1\n' }, expect: /Unexpected reply/ },
    { what: 'unreachable program', route: GET_PATH, reply: 'abort', expect: /Cannot reach tempcomp_get/ },
    { what: 'program failure (500)', route: GET_PATH, reply: { status: 500, body: '' }, expect: /HTTP 500/ },
  ];
  for (const f of faults) {
    const pattern = `**${f.route}*`;
    await page.route(pattern, (route) => (f.reply === 'abort' ? route.abort() : route.fulfill(f.reply)));
    await page.click('#refresh');
    const o = await outcome(page);
    check(`${f.what}: message shown`, o.state === 'error' && f.expect.test(o.text), o.text);
    checkEq(`${f.what}: no stale values`, '–', await page.textContent('#value'));
    await page.unroute(pattern);
  }
  // Replies of the setting program that the page must tell apart.
  const setFaults = [
    { what: 'socket failure reply', body: 'creat sock failed.\r\n', state: 'error', expect: /Unexpected reply from tempcomp_set/ },
    { what: 'reply for another value', body: 'EMDTempComp\n(ACK\n5\n0\n', state: 'error', expect: /Unexpected reply/ },
    { what: 'agent silent', body: 'recvfrom()failed mib.\r\nEMDTempComp\n(NAK\n43\n0\n', state: 'refused', expect: /did not answer within 5 seconds/ },
  ];
  for (const f of setFaults) {
    const pattern = `**${SET_PATH}*`;
    await page.route(pattern, (route) => route.fulfill({ body: f.body, contentType: 'text/html;charset=UTF-8' }));
    const o = await setValue(page, '43');
    check(`${f.what}: shown as ${f.state}`, o.state === f.state && f.expect.test(o.text), o.text);
    await page.unroute(pattern);
  }
  // Back to normal: a refresh clears the error and shows the device's values again.
  await page.click('#refresh');
  await page.waitForFunction(() => document.getElementById('value').textContent !== '–');
  checkEq('refresh after faults: values shown', '-2147483648', await page.textContent('#value'));
}

async function refused(page, setRequests) {
  await page.waitForFunction(() => /^-?\d+$/.test(document.getElementById('divisor').textContent));
  const r = await setValue(page, '17');
  check('agent refuses: shown as refused', r.state === 'refused' && r.text.includes('Refused (NAK)'), r.text);
  // The device keeps the new value in memory even when the save is refused.
  checkEq('refused: read back', JSON.stringify({ value: '17', scaled: '170', divisor: '10' }),
    JSON.stringify(await values(page)));
  checkEq('one request sent', 1, setRequests.length);
  await page.screenshot({ path: path.join(shots, 'refused.png'), fullPage: true });
}

// The server's self-signed certificate is trusted by its key alone (SHA-256 of the
// SubjectPublicKeyInfo); every other TLS error still fails the page.
function trustServerKey() {
  const pem = process.env.TEMPCOMP_TLS_CERT;
  if (!pem) return [];
  const spki = new crypto.X509Certificate(fs.readFileSync(pem)).publicKey.export({ type: 'spki', format: 'der' });
  return [`--ignore-certificate-errors-spki-list=${crypto.createHash('sha256').update(spki).digest('base64')}`];
}

(async () => {
  const run = { accepted, refused }[scenario];
  if (!run || !shots || !url) {
    console.error('usage: node page.test.js accepted|refused SCREENSHOT_DIR (inside scripts/web-stack.sh)');
    process.exit(2);
  }
  fs.mkdirSync(shots, { recursive: true });
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    // The sandbox needs an unprivileged user; as root Chromium refuses to start with it.
    chromiumSandbox: process.getuid() !== 0,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...trustServerKey()],
  });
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
    const setRequests = [];
    page.on('request', (req) => {
      const u = new URL(req.url());
      if (u.pathname === SET_PATH) {
        setRequests.push({ target: u.pathname + u.search, header: req.headers()['x-requested-with'] });
      }
    });
    const response = await page.goto(url);
    checkEq('page: HTTP 200 once signed in', 200, response.status());
    await run(page, setRequests);
    checkEq('no script errors or blocked resources on the page', '[]', JSON.stringify(errors));
  } finally {
    await browser.close();
  }
  console.log(`${scenario}: ${failures} failed`);
  process.exit(failures ? 1 : 0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
