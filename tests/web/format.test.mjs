// The shared text formats, run in node without a page.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { firstPresent, fmtDateTime, fmtMBps, ms1, nowTime, pad2 } from '../../web/format.js';

// The local-time text of a stamp, computed independently of the page's code.
function localText(d) {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

test('fmtMBps: a measured 0 is 0.00, an absent or non-finite rate is the placeholder', () => {
  const cases = [
    [undefined, '00.00 MB/s'], [null, '00.00 MB/s'], [NaN, '00.00 MB/s'], [Infinity, '00.00 MB/s'],
    [-Infinity, '00.00 MB/s'], [0, '0.00 MB/s'], [100, '12.50 MB/s'], [8, '1.00 MB/s'], [1234.5, '154.31 MB/s'],
    ['80', '10.00 MB/s'],
  ];
  for (const [mbps, want] of cases) assert.equal(fmtMBps(mbps), want, String(mbps));
});

test('pad2 and ms1', () => {
  assert.deepEqual([0, 7, 10, 59].map(pad2), ['00', '07', '10', '59']);
  assert.deepEqual([0, 12.34, 1.25, 30].map(ms1), ['0.0 ms', '12.3 ms', '1.3 ms', '30.0 ms']);
});

test('nowTime and fmtDateTime: local time, an empty stamp is now, an unreadable one shows as it came', () => {
  assert.match(nowTime(), /^\d\d:\d\d:\d\d$/);
  for (const stamp of ['2024-05-01T04:00:00Z', '2024-12-31T23:59:59+08:00', '2000-01-02T03:04:05.123456789Z']) {
    assert.equal(fmtDateTime(stamp), localText(new Date(stamp)), stamp);
  }
  for (const empty of ['', undefined, null]) {
    const before = localText(new Date());
    const got = fmtDateTime(empty);
    const after = localText(new Date());
    assert.ok(got === before || got === after, `${empty}: ${got}`);
  }
  assert.equal(fmtDateTime('not a time'), 'not a time');
});

test('firstPresent: the first value neither missing nor empty text', () => {
  const cases = [
    [[], ''], [[undefined, null, ''], ''], [['', 'a', 'b'], 'a'], [[null, 0, 'x'], 0],
    [[undefined, false], false], [['x'], 'x'],
  ];
  for (const [values, want] of cases) assert.equal(firstPresent(...values), want, JSON.stringify(values));
});
