// The WAN test's insight warnings and budget line, as pure helpers.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { CPU_WARNING, budgetLine, insightWarnings, otherTrafficCounts } from '../../web/insight.js';

const other = (x) => `测试期间该线路上还有约 ${x} Mbps 的其他流量，结果可能偏低`;
const ins = (phase, cpuBound, otherMbps) => ({ phase, cpu_bound: cpuBound, other_mbps: otherMbps });

test('other traffic counts from 5 % of the round and at least 1 Mbps', () => {
  const cases = [
    [null, 100, false],
    [undefined, 100, false],
    [4.9, 100, false],
    [5, 100, true],
    [0.9, 10, false],
    [1, 10, true],
    [1, undefined, true],
    [0, 0, false],
  ];
  for (const [o, round, want] of cases) assert.equal(otherTrafficCounts(o, round), want, `${o} of ${round}`);
});

test('warnings from the rounds told so far', () => {
  const cases = [
    ['nothing yet', {}, {}, []],
    ['quiet rounds', { download: ins('download', false, 0), upload: ins('upload', false, null) }, { download: 90, upload: 20 }, []],
    ['CPU-bound upload', { download: ins('download', false, 0), upload: ins('upload', true, 0) }, { download: 90, upload: 20 }, [CPU_WARNING]],
    ['both: the larger figure that counts', { download: ins('download', true, 4.96), upload: ins('upload', false, 6) }, { download: 20, upload: 200 }, [CPU_WARNING, other('5.0')]],
    ['download only, before its rate', { download: ins('download', false, 12.34) }, {}, [other('12.3')]],
  ];
  for (const [name, insights, rates, want] of cases) assert.deepEqual(insightWarnings(insights, rates), want, name);
});

test('the budget line only when a budget applies', () => {
  assert.equal(budgetLine({ budget_bytes: 64000000, budget_str: '61.0 MiB' }), '本次测试最多使用 61.0 MiB 流量');
  for (const r of [{ budget_bytes: 0, budget_str: '' }, {}, null, { budget_bytes: 5 }]) assert.equal(budgetLine(r), '', JSON.stringify(r));
});
