#!/usr/bin/env node
// The numbers the page prints in the operator's terms (www/app.js, divided(): value over
// divisor, "2.5" for 25 / 10), across the whole range the device can hold: below one, at
// zero, negative value or divisor, divisors that are powers of ten and others, and the
// 32-bit ends. The page's own function, taken from app.js and run in node's V8 (the engine
// of the browser test's Chromium), so each case needs no device state.
// usage: node page_numbers_test.js APP_JS

// SPDX-License-Identifier: Apache-2.0
// SPDX-FileCopyrightText: 2026 tempcomp maintainers
'use strict';

const fs = require('fs');
const vm = require('vm');

const source = fs.readFileSync(process.argv[2], 'utf8');
// The function's text: from its name to the brace that closes its body.
function extract(name) {
  const start = source.indexOf(`function ${name}(`);
  if (start < 0) throw new Error(`no function ${name} in ${process.argv[2]}`);
  let depth = 0;
  for (let i = source.indexOf('{', start); i < source.length; i++) {
    if (source[i] === '{') depth++;
    if (source[i] === '}' && --depth === 0) return source.slice(start, i + 1);
  }
  throw new Error(`function ${name} does not end`);
}
const divided = vm.runInNewContext(`${extract('divided')}; divided`, {});

// [value, divisor, what the page shows]
const cases = [
  [25, 10, '2.5'], [5, 10, '0.5'], [-5, 10, '-0.5'], [0, 10, '0.0'], [-1, 10, '-0.1'],
  [5, 100, '0.05'], [-5, 100, '-0.05'], [100, 100, '1.00'], [1, 1000, '0.001'], [123456, 1000, '123.456'],
  [25, 1, '25'], [-25, 1, '-25'], [0, 1, '0'],
  [25, -10, '-2.5'], [-25, -10, '2.5'], [0, -10, '0.0'],
  [7, 3, '2.333'], [-7, 3, '-2.333'], [1, 3, '0.333'], [2, 2000000, '0'],
  [2147483647, 10, '214748364.7'], [-2147483648, 10, '-214748364.8'],
  [2147483647, 1, '2147483647'], [-2147483648, 1, '-2147483648'],
  [21474836, 100, '214748.36'], [-21474836, 100, '-214748.36'],
  [1, 1000000000, '0.000000001'], [2147483647, 1000000000, '2.147483647'],
  [1, 2147483647, '0'], [-2147483648, -1, '2147483648'],
];
let failures = 0;
for (const [value, divisor, want] of cases) {
  const got = divided(value, divisor);
  if (got === want) {
    console.log(`ok   ${value} / ${divisor}: ${got}`);
  } else {
    console.log(`FAIL ${value} / ${divisor}: expected ${JSON.stringify(want)}, got ${JSON.stringify(got)}`);
    failures++;
  }
}
console.log(`page numbers: ${failures ? `${failures} failed` : 'ok'}`);
process.exit(failures ? 1 : 0);
