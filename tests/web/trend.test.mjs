// The trend chart's model, run in node without a page: the window, the lines, one point per
// record and series, the scales.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { exportPath } from '../../web/history.js';
import { loadedLatency, niceCeil, recordTime, trendLabel, trendLines, trendModel } from '../../web/trend.js';

const DAY = 86400000;
const NOW = Date.parse('2026-12-15T12:00:00Z');
const iso = (t) => new Date(t).toISOString();

function wan(line, daysAgo, extra = {}) {
  return { id: String(BigInt(NOW - daysAgo * DAY) * 1000000n), type: 'wan', line, time: iso(NOW - daysAgo * DAY),
    upload_mbps: 40, download_mbps: 400, latency_ms: 10, jitter_ms: 1, loss_pct: 0, ...extra };
}

describe('trend', () => {
  test('recordTime: the time stamp, else the ID in ns; loadedLatency: the worse direction or null', () => {
    assert.equal(recordTime({ time: '2026-12-15T12:00:00Z' }), NOW);
    assert.equal(recordTime({ time: 'bad', id: '1797336000000000000' }), 1797336000000);
    assert.ok(Number.isNaN(recordTime({ time: '' })));
    assert.ok(Number.isNaN(recordTime(null)));
    const cases = [[{}, null], [{ loaded_down_ms: 40 }, 40], [{ loaded_down_ms: 40, loaded_up_ms: 95.5 }, 95.5],
      [{ loaded_down_ms: null, loaded_up_ms: 7 }, 7], [{ loaded_down_ms: '9' }, null]];
    for (const [rec, want] of cases) assert.equal(loadedLatency(rec), want, JSON.stringify(rec));
  });

  test('trendLines: WAN lines of the last 30 days, the most recently tested first', () => {
    const records = [
      wan('wan', 1), wan('wan2', 0.5), wan('old', 31), { type: 'lan', time: iso(NOW) }, wan('wan', 29.9),
      wan('', 2), null, wan('ahead', -0.01),
    ];
    assert.deepEqual(trendLines(records, NOW), ['ahead', 'wan2', 'wan', '']);
    assert.deepEqual(trendLines([], NOW), []);
  });

  test('each family is a series of its own: IPv6 records apart from the IPv4 ones of the same line', () => {
    const records = [
      wan('wan', 3, { download_mbps: 100 }), wan('wan', 2, { family: 6, download_mbps: 600 }),
      wan('wan', 1, { family: 4, download_mbps: 200 }), wan('wwan0', 0.5, { family: 6, download_mbps: 50 }),
      wan('', 0.2, { family: 6 }),
    ];
    const keys = trendLines(records, NOW);
    assert.deepEqual(keys.map(trendLabel), ['-- · IPv6', 'wwan0 · IPv6', 'wan', 'wan · IPv6']);
    const downs = (key) => trendModel(records, key, NOW).series[0].points.map((p) => p.v);
    const cases = [['wan', [100, 200]], [keys[3], [600]], [keys[1], [50]], [keys[0], [400]], ['wwan0', []]];
    for (const [key, want] of cases) assert.deepEqual(downs(key), want, key);
    for (const [key, label] of [['wan', 'wan'], ['', '--'], ['wan/6', 'wan · IPv6'], ['/6', '-- · IPv6']]) {
      assert.equal(trendLabel(key), label);
    }
  });

  test('trendModel: one point per record of the line per rate, latency only where measured, oldest first', () => {
    const records = [];
    for (let d = 0; d < 30; d++) {
      records.push(wan('wan', d + 0.5, { download_mbps: 100 + d, upload_mbps: 10 + d, ...(d % 3 ? {} : { loaded_down_ms: 50 + d }) }));
      records.push(wan('wan2', d + 0.25));
    }
    records.push(wan('wan', 45));  // outside the window
    const m = trendModel(records, 'wan', NOW, { width: 800, height: 200 });
    const [down, up, lat] = m.series;
    assert.deepEqual(m.series.map((s) => s.key), ['down', 'up', 'lat']);
    assert.equal(m.count, 30);
    assert.equal(down.points.length, 30);
    assert.equal(up.points.length, 30);
    assert.equal(lat.points.length, 10);
    // Oldest first, left to right inside the plot box.
    for (const s of m.series) {
      for (let i = 1; i < s.points.length; i++) assert.ok(s.points[i].x > s.points[i - 1].x);
      for (const p of s.points) {
        assert.ok(p.x >= m.box.left && p.x <= m.box.right, `${s.key} x ${p.x}`);
        assert.ok(p.y >= m.box.top && p.y <= m.box.bottom, `${s.key} y ${p.y}`);
      }
    }
    assert.equal(down.points[0].v, 129);
    assert.equal(down.points.at(-1).v, 100);
    assert.equal(down.points.at(-1).id, records[0].id);
    // The rate axis tops at a round value above the largest rate: 129 -> 200; 79 ms -> 100.
    assert.deepEqual(m.yTicks.map((t) => t.rate), ['0', '50', '100', '150', '200']);
    assert.deepEqual(m.yTicks.map((t) => t.ms), ['0', '25', '50', '75', '100']);
    assert.equal(m.hasMs, true);
    assert.equal(down.points[0].y, m.box.bottom - (129 / 200) * (m.box.bottom - m.box.top));
    assert.match(down.path, /^M[\d.]+ [\d.]+( L[\d.]+ [\d.]+){29}$/);
    assert.equal(m.xTicks.length, 7);
    assert.equal(m.xTicks.at(-1).x, m.box.right);
  });

  test('trendModel: no records of the line is an empty chart with unit scales', () => {
    const m = trendModel([wan('wan', 1)], 'other', NOW);
    assert.equal(m.count, 0);
    assert.deepEqual(m.series.map((s) => s.points.length), [0, 0, 0]);
    assert.deepEqual(m.yTicks.map((t) => t.rate), ['0', '0.25', '0.5', '0.75', '1']);
    // Without a latency under load the latency axis has no labels.
    assert.equal(m.hasMs, false);
    assert.deepEqual(m.yTicks.map((t) => t.ms), [null, null, null, null, null]);
    assert.equal(trendModel([wan('wan', 1)], 'wan', NOW).hasMs, false);
    // A narrow chart labels every tenth day.
    assert.equal(trendModel([], 'wan', NOW, { width: 358 }).xTicks.length, 4);
  });

  test('niceCeil and exportPath', () => {
    const cases = [[0, 1], [-5, 1], [NaN, 1], [0.3, 0.5], [1, 1], [1.01, 2], [2.2, 2.5], [7, 10], [129, 200], [250, 250], [999, 1000], [1e9 + 1, 2e9]];
    for (const [v, want] of cases) assert.equal(niceCeil(v), want, String(v));
    assert.equal(exportPath('csv'), '/api/history/export?format=csv');
    assert.equal(exportPath('json'), '/api/history/export?format=json');
  });
});
