// The line monitor strips' model, run in node without a page.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { stripModel, stripSummary } from '../../web/monitor.js';

const NOW = Date.parse('2026-12-15T12:00:00Z');
const MIN = 60000;
const at = (minutesAgo) => new Date(NOW - minutesAgo * MIN).toISOString();
const bucket = (minutesAgo, median, samples = 2, lost = 0) =>
  ({ t: at(minutesAgo), median_ms: median, max_ms: median, samples, lost });

test('stripModel: bars scaled to the highest median, loss marks, outages clipped to the 24 hours', () => {
  const series = {
    line: 'wan', family: 4, buckets: [
      bucket(1500, 99),                                   // before the window
      bucket(1439, 10), bucket(60, 20, 1, 1),
      { t: at(30), median_ms: null, max_ms: null, samples: 0, lost: 2 },
      bucket(0, 40),
      { t: 'bad', median_ms: 5, samples: 1, lost: 0 },
    ],
  };
  const outages = [
    { line: 'wan', family: 4, start: at(2000), end: at(1400), seconds: 36000 },   // starts before
    { line: 'wan', family: 4, start: at(32), end: at(29), seconds: 180 },
    { line: 'wan', family: 4, start: at(5), end: null, seconds: null },          // still open
    { line: 'wan', family: 6, start: at(10), end: at(9), seconds: 60 },          // another series
    { line: 'lte', family: 4, start: at(10), end: at(9), seconds: 60 },
  ];
  const m = stripModel(series, outages, NOW);
  assert.deepEqual(m.bars.map((b) => [b.x, b.h]), [[1, 8], [1380, 16], [1440, 32]]);
  assert.deepEqual(m.loss, [{ x: 1380, frac: 0.5 }, { x: 1410, frac: 1 }]);
  assert.deepEqual(m.outages, [{ x: 0, w: 40, open: false }, { x: 1408, w: 3, open: false }, { x: 1435, w: 5, open: true }]);
  assert.equal(m.medianMs, 20);
  assert.equal(m.lossPct, 37.5);  // 3 of 8 probes
  assert.equal(stripSummary(m), '中位 20 ms · 丢包 37.5% · 中断 3 次');
});

test('stripModel: no buckets is no data, not zeros', () => {
  const m = stripModel({ line: 'wan', family: 4, buckets: [] }, [], NOW);
  assert.deepEqual([m.bars, m.loss, m.outages, m.medianMs, m.lossPct], [[], [], [], null, null]);
  assert.equal(stripSummary(m), '无数据');
  const lostOnly = stripModel({ line: 'wan', family: 4, buckets: [{ t: at(3), median_ms: null, samples: 0, lost: 3 }] }, [], NOW);
  assert.deepEqual([lostOnly.bars, lostOnly.medianMs, lostOnly.lossPct], [[], null, 100]);
});
