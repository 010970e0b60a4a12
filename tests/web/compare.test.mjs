// The comparison card from recorded event streams: the table's texts and bars, the warnings,
// the state of each line while the run goes, and which lines finished (the service writes their
// records).

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { applyCompareEvent, comparePath, compareRows, lineLabel, newRun, runStatus } from '../../web/compare.js';

const DOWN = '线路 wan2 未接通（接口不存在、未启用或没有 IPv4 地址），已跳过';
const SAME_EXIT = '线路 wan 与 wan2 的公网出口相同（203.0.113.9），策略路由可能未生效';

// The events the service sends for one line that is tested: its start, its egress, the events
// of its WAN test (without the test's own "complete") and its end with the result.
function testedLine(line, index, count, { ip, isp, dl, ul, lat, down, up }) {
  const round = (phase, mbps, loaded) => [
    ['phase', { phase, status: 'start', threads: 2 }],
    ['progress', { bytes: 1000, elapsed: 0.5, mbps: mbps * 0.9, phase }],
    ['loaded', { phase, latency_ms: loaded.ms - 1, samples: 2, lost: 0 }],
    ['result', { data: { mbps, fault: false }, phase, status: 'done' }],
    ['responsiveness', { phase, idle_ms: lat, loaded_ms: loaded.ms, loaded_p90_ms: loaded.ms + 2, increase_ms: loaded.ms - lat,
      samples: 8, lost: 0, rpm: Math.round(60000 / loaded.ms), grade: loaded.grade }],
    ['insight', { phase, cpu_pct: 10, busiest_core_pct: 20, cpu_bound: false, iface: line, iface_mbps: mbps, other_mbps: 0,
      retrans_pct: null, budget_bytes: 0 }],
  ];
  return [
    ['line', { line, index, count, status: 'start' }],
    ['egress', { iface: line, local_ip: `100.64.${index}.2`, public_ip: ip, isp, location: '某地', status: ip ? 'ok' : 'unavailable' }],
    ['phase', { phase: 'discovery', status: 'start' }],
    ['endpoint', { host: 'm', candidates: null, selected_endpoint: { ip: '17.0.0.7', description: '测速节点', status: 'ok' }, default_dns: false }],
    ['phase', { phase: 'latency', status: 'start' }],
    ['result', { data: { median: lat, jitter: 1.5, n: 20 }, phase: 'latency', status: 'done' }],
    ...round('download', dl, down),
    ...round('upload', ul, up),
    ['line', { line, index, count, status: 'done', result: { download: { mbps: dl }, upload: { mbps: ul } } }],
  ];
}

// The events with `extra` put right after the event of `type` for `phase`.
function insertAfter(events, type, phase, extra) {
  const i = events.findIndex(([t, d]) => t === type && d.phase === phase);
  return [...events.slice(0, i + 1), extra, ...events.slice(i + 1)];
}

// A line that is down: skipped without a test.
function downLine(line, index, count) {
  return [['line', { line, index, count, status: 'skipped' }]];
}

const summary = (line, ip, isp, dl, ul, lat, down, up, grade, fault = false) => ({
  line, public_ip: ip, isp, download_mbps: dl, upload_mbps: ul, latency_ms: lat, loaded_down_ms: down, loaded_up_ms: up,
  grade, cpu_bound: false, fault,
});

const WAN = { ip: '203.0.113.9', isp: '电信', dl: 90, ul: 20, lat: 10, down: { ms: 48.5, grade: 'B' }, up: { ms: 30, grade: 'A' } };
const WAN2 = { ip: '198.51.100.4', isp: '联通', dl: 30, ul: 40, lat: 25, down: { ms: 250, grade: 'D' }, up: { ms: 40, grade: 'A' } };

const WAN_SUM = summary('wan', WAN.ip, '电信', 90, 20, 10, 48.5, 30, 'B');
const WAN_ROW = ['wan', '203.0.113.9', '电信', '11.25 MB/s · 90.0 Mbps', '2.50 MB/s · 20.0 Mbps', '10.0 ms', '↓ 48.5 ms · ↑ 30.0 ms'];
const WAN2_ROW = ['wan2', '198.51.100.4', '联通', '3.75 MB/s · 30.0 Mbps', '5.00 MB/s · 40.0 Mbps', '25.0 ms', '↓ 250.0 ms · ↑ 40.0 ms'];

// Feeds a sequence to a new run; returns the run and the rows the finished lines left.
function play(lines, events) {
  const run = newRun(lines);
  const finished = [];
  for (const [type, data] of events) {
    const row = applyCompareEvent(run, type, data);
    if (row) finished.push(row);
  }
  return { run, finished };
}

const texts = (run) => compareRows(run).map((r) => r.texts);

describe('a whole run', () => {
  const cases = [
    {
      name: 'two lines ok',
      events: [
        ...testedLine('wan', 0, 2, WAN),
        ...testedLine('wan2', 1, 2, WAN2),
        ['comparison', { lines: [WAN_SUM, summary('wan2', WAN2.ip, '联通', 30, 40, 25, 250, 40, 'D')], warnings: [] }],
        ['complete', { status: 'ok' }],
      ],
      table: [
        WAN_ROW,
        WAN2_ROW,
      ],
      bars: [{ down: 1, up: 0.5 }, { down: 1 / 3, up: 1 }],
      pills: ['响应 B', '响应 D'],
      tags: ['', ''],
      warnings: [],
      finished: ['wan', 'wan2'],
    },
    {
      name: 'a faulty line is skipped',
      events: [
        ...testedLine('wan', 0, 2, WAN),
        ...downLine('wan2', 1, 2),
        ['comparison', { lines: [WAN_SUM, summary('wan2', '', '', null, null, null, null, null, null, true)],
          warnings: [DOWN] }],
        ['complete', { status: 'ok' }],
      ],
      table: [
        WAN_ROW,
        ['wan2', '--', '--', '--', '--', '--', '--'],
      ],
      bars: [{ down: 1, up: 1 }, { down: null, up: null }],
      pills: ['响应 B', null],
      tags: ['', '未接通'],
      warnings: [DOWN],
      finished: ['wan'],
    },
    {
      name: 'both lines leave by the same public IP',
      events: [
        ...testedLine('wan', 0, 2, WAN),
        ...testedLine('wan2', 1, 2, { ...WAN2, ip: WAN.ip, isp: '电信' }),
        ['comparison', { lines: [WAN_SUM, summary('wan2', WAN.ip, '电信', 30, 40, 25, 250, 40, 'D')],
          warnings: [SAME_EXIT] }],
        ['complete', { status: 'ok' }],
      ],
      table: [
        WAN_ROW,
        ['wan2', '203.0.113.9', '电信', '3.75 MB/s · 30.0 Mbps', '5.00 MB/s · 40.0 Mbps', '25.0 ms', '↓ 250.0 ms · ↑ 40.0 ms'],
      ],
      bars: [{ down: 1, up: 0.5 }, { down: 1 / 3, up: 1 }],
      pills: ['响应 B', '响应 D'],
      tags: ['', ''],
      warnings: [SAME_EXIT],
      finished: ['wan', 'wan2'],
    },
    {
      name: 'a line whose round failed is measured and marked',
      events: [
        ...testedLine('wan', 0, 2, WAN),
        ...testedLine('wan2', 1, 2, WAN2),
        ['comparison', { lines: [WAN_SUM, summary('wan2', WAN2.ip, '联通', 30, 40, 25, 250, 40, 'D', true)], warnings: [] }],
        ['complete', { status: 'ok' }],
      ],
      table: [WAN_ROW, WAN2_ROW],
      bars: [{ down: 1, up: 0.5 }, { down: 1 / 3, up: 1 }],
      pills: ['响应 B', '响应 D'],
      tags: ['', '异常'],
      warnings: [],
      finished: ['wan', 'wan2'],
    },
    {
      name: 'a round that failed shows as failed, not as a rate, and is named in the record',
      events: [
        ...testedLine('wan', 0, 2, WAN),
        ...insertAfter(testedLine('wan2', 1, 2, WAN2), 'insight', 'download',
          ['fault', { phase: 'download', status: 500, error: 'HTTP 500', workers: 2, workers_failed: 2 }]),
        ['comparison', { lines: [WAN_SUM, summary('wan2', WAN2.ip, '联通', 0, 40, 25, null, 40, 'A', true)], warnings: [] }],
        ['complete', { status: 'ok' }],
      ],
      table: [WAN_ROW, ['wan2', '198.51.100.4', '联通', '失败', '5.00 MB/s · 40.0 Mbps', '25.0 ms', '↑ 40.0 ms']],
      bars: [{ down: 1, up: 0.5 }, { down: null, up: 1 }],
      pills: ['响应 B', '响应 A'],
      tags: ['', '异常'],
      warnings: [],
      finished: ['wan', 'wan2'],
    },
  ];

  for (const c of cases) {
    test(c.name, () => {
      const { run, finished } = play(['wan', 'wan2'], c.events);
      const rows = compareRows(run);
      assert.deepEqual(rows.map((r) => r.texts), c.table);
      assert.deepEqual(rows.map((r) => r.bars), c.bars);
      assert.deepEqual(rows.map((r) => r.pill && r.pill.text), c.pills);
      assert.deepEqual(rows.map((r) => r.tag), c.tags);
      assert.deepEqual(run.warnings, c.warnings);
      assert.equal(run.done, true);
      assert.equal(runStatus(run), '对比完成');
      assert.deepEqual(finished.map((r) => r.line), c.finished);
    });
  }
});

test('while the run goes: the finished line, the running one with its live rate, the waiting one', () => {
  const events = [...testedLine('wan', 0, 3, WAN), ...testedLine('wan2', 1, 3, WAN2)];
  // Up to the second line's first download progress report.
  const cut = events.findIndex(([type, d], i) => i > 20 && type === 'progress');
  const { run } = play(['wan', 'wan2', 'wan3'], events.slice(0, cut + 1));
  const rows = compareRows(run);
  assert.deepEqual(rows.map((r) => r.tag), ['', '测速中', '等待']);
  assert.deepEqual(texts(run), [
    WAN_ROW,
    ['wan2', '198.51.100.4', '联通', '3.38 MB/s · 27.0 Mbps', '--', '25.0 ms', '--'],
    ['wan3', '--', '--', '--', '--', '--', '--'],
  ]);
  assert.deepEqual(rows.map((r) => r.bars), [{ down: 1, up: 1 }, { down: 0.3, up: null }, { down: null, up: null }]);
  assert.equal(rows[0].pill.text, '响应 B', 'the worse grade of the two rounds');
  assert.equal(runStatus(run), '正在测试 wan2（2/3）');
  // The round's loaded median shows before its final figure.
  applyCompareEvent(run, 'loaded', { phase: 'download', latency_ms: 60.25, samples: 1, lost: 0 });
  assert.equal(texts(run)[1][6], '↓ 60.3 ms');
});

test('a run that ends in an error; events of a line the page did not ask for', () => {
  const { run } = play(['wan'], [['line', { line: 'wan', index: 0, count: 1, status: 'start' }], ['error', { error: '未知线路 x' }]]);
  assert.equal(runStatus(run), '未知线路 x');
  const other = play(['wan'], testedLine('wan.2', 0, 1, WAN));
  assert.deepEqual(texts(other.run).map((t) => t[0]), ['wan', 'wan.2']);
  assert.equal(compareRows(other.run)[1].texts[3], '11.25 MB/s · 90.0 Mbps');
});

test('the request and the check-box labels', () => {
  assert.equal(comparePath(['wan', 'wwan0'], 8), '/api/wan/compare?lines=wan,wwan0&dl=1&ul=1&latency=1&threads=8');
  assert.equal(comparePath(['a b', 'c,d'], 2), '/api/wan/compare?lines=a%20b,c%2Cd&dl=1&ul=1&latency=1&threads=2');
  // The family is asked only for IPv6; IPv4 (as the selector's value or a number) asks as before.
  for (const [family, tail] of [['4', ''], [4, ''], [undefined, ''], ['6', '&families=6'], [6, '&families=6']]) {
    assert.equal(comparePath(['wan'], 8, family), '/api/wan/compare?lines=wan&dl=1&ul=1&latency=1&threads=8' + tail, String(family));
  }
  assert.equal(lineLabel({ name: 'wan', ipv4: '100.64.1.2', up: true }), 'wan (100.64.1.2)');
  assert.equal(lineLabel({ name: 'wwan0', ipv4: '', up: false }), 'wwan0 · 未接通');
});
