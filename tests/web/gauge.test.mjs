// What the gauge shows for a rate on a scale, without a page.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Gauge, gaugeReading } from '../../web/gauge.js';

test('gaugeReading: number and unit, the scale doubling past 80%, the dash pattern', () => {
  const cases = [
    // rate, start scale -> number, unit, scale after, dash pattern
    [999.9, 1000, '999.9', 'Mbps', 2000, '49.995 100'],
    [1000, 1000, '1.00', 'Gbps', 2000, '50 100'],
    [2500, 1000, '2.50', 'Gbps', 4000, '62.5 100'],
    [850, 1000, '850.0', 'Mbps', 2000, '42.5 100'],
    [800, 1000, '800.0', 'Mbps', 1000, '80 100'],
    [100, 4000, '100.0', 'Mbps', 4000, '2.5 100'],
    [5000, 1000, '5.00', 'Gbps', 8000, '62.5 100'],
    [0, 1000, '0.0', 'Mbps', 1000, '0 100'],
    [undefined, 1000, '0.0', 'Mbps', 1000, '0 100'],
    [Infinity, 1000, '0.0', 'Mbps', 1000, '0 100'],
    ['120', 1000, '120.0', 'Mbps', 1000, '12 100'],
    [-5, 1000, '-5.0', 'Mbps', 1000, '0 100'],
  ];
  for (const [rate, start, num, unit, scale, dash] of cases) {
    assert.deepEqual(gaugeReading(rate, start), { num, unit, scale, dash }, `rate ${rate} from scale ${start}`);
  }
});

test('each gauge keeps its own scale; maxRef reads and replaces it; restart goes back to 1000', () => {
  const wan = new Gauge('wan');
  const lan = new Gauge('lan');
  assert.deepEqual([wan.arcId, wan.numId, lan.arcId, lan.numId], ['wan-gauge-arc', 'wan-gauge-num', 'lan-gauge-arc', 'lan-gauge-num']);
  assert.equal(wan.maxRef(), 1000);
  assert.equal(wan.maxRef(4000), 4000);
  const { maxRef } = wan; // handed around detached, as setGauge receives it
  assert.equal(maxRef(), 4000);
  assert.equal(lan.maxRef(), 1000);
  wan.restart();
  assert.equal(wan.scale, 1000);
});
