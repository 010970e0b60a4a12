// What the cards and the history table compute before they draw: the connection values, the
// WAN controls, node rows and record, the LAN statistics and records, the history cells.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { connectionTexts } from '../../web/connection.js';
import { fmtDateTime } from '../../web/format.js';
import { historyCells, msOrDash } from '../../web/history.js';
import { jitter, lanRecord, lanSeconds, lanSummary, median, rateMbps } from '../../web/lan.js';
import { candidateRow, interfaceLabel, threadCount, wanRecord, wanTestPath } from '../../web/wan.js';

const CONN_IDS = ['conn-client-ip', 'conn-router-ip', 'conn-model', 'conn-pub-ip', 'conn-loc', 'conn-node-ip', 'conn-node-loc'];

describe('connection card', () => {
  test('first present value wins; "default" is no router address; the node ISP in parentheses', () => {
    const cases = [
      [{ access_ip: '10.0.0.2', router_ip: '10.0.0.1', route: { egress_ip: '198.51.100.1', bind_ip: '192.0.2.9' },
        client: { ip: '198.51.100.1', location: '上海' }, router: { model_name: 'X1', model_type: 'T' },
        server: { ip: '17.0.0.1', isp: 'Apple', location: '美国' }, selected_endpoint: { ip: '17.0.0.2', description: 'd' } },
      ['10.0.0.2', '10.0.0.1', 'X1', '198.51.100.1', '上海', '17.0.0.1  (Apple)', '美国']],
      [{ access_ip: '', route: { egress_ip: '198.51.100.1', bind_ip: 'default' }, client: { ip: '198.51.100.7' },
        router: { model_type: 'T' }, server: { status: 'unavailable' }, selected_endpoint: { ip: '17.0.0.2', description: '<b>x</b>' } },
      ['198.51.100.1', '—', 'T', '198.51.100.7', '—', '17.0.0.2', '<b>x</b>']],
      [{ route: { bind_ip: '192.0.2.9' }, client: { ip: '198.51.100.7' }, router: {}, server: { isp: 'NoIP' }, selected_endpoint: {} },
      ['198.51.100.7', '192.0.2.9', '—', '198.51.100.7', '—', '—', '—']],
      [{ server: { ip: '17.0.0.3', isp: '' } }, ['—', '—', '—', '—', '—', '17.0.0.3', '—']],
      [null, ['—', '—', '—', '—', '—', '—', '—']],
    ];
    for (const [info, want] of cases) {
      const got = connectionTexts(info);
      assert.deepEqual(Object.keys(got), CONN_IDS);
      assert.deepEqual(Object.values(got), want, JSON.stringify(info));
    }
  });
});

describe('WAN card', () => {
  test('threadCount: no number or 0 gives 8, then 1 to 64, decimals cut', () => {
    const cases = [['0', 8], ['', 8], ['abc', 8], ['-3', 1], ['100', 64], ['12.7', 12], ['64', 64], ['1', 1], ['8x', 8], [' 5', 5]];
    for (const [field, want] of cases) assert.equal(threadCount(field), want, JSON.stringify(field));
  });

  test('wanTestPath: keys in order, line and node URL-encoded, endpoint only when picked', () => {
    assert.equal(wanTestPath(8, 'auto', ''), '/api/wan/test?dl=1&ul=1&latency=1&threads=8&iface=auto');
    assert.equal(wanTestPath(64, 'auto', '17.0.0.5'), '/api/wan/test?dl=1&ul=1&latency=1&threads=64&iface=auto&endpoint=17.0.0.5');
    assert.equal(wanTestPath(2, 'wan 1&x', '2001:db8::1'),
      '/api/wan/test?dl=1&ul=1&latency=1&threads=2&iface=wan%201%26x&endpoint=2001%3Adb8%3A%3A1');
    // IPv6 is asked for; IPv4 asks as before.
    assert.equal(wanTestPath(8, 'wan', '', 6), '/api/wan/test?dl=1&ul=1&latency=1&threads=8&iface=wan&family=6');
    assert.equal(wanTestPath(8, 'wan', '', 4), '/api/wan/test?dl=1&ul=1&latency=1&threads=8&iface=wan');
    assert.equal(wanRecord({ dl: 1, ul: 1, lat: 1, jit: 0, endpoint: '2001:db8::2', isp: '', iface: 'wan', family: 6 }).family, 6);
    assert.equal('family' in wanRecord({ dl: 1, ul: 1, lat: 1, jit: 0, endpoint: '', isp: '', iface: 'wan', family: 4 }), false);
  });

  test('interfaceLabel: the name with its address, or the bare name', () => {
    assert.equal(interfaceLabel({ name: 'eth0', ip: '192.0.2.2' }), 'eth0 (192.0.2.2)');
    assert.equal(interfaceLabel({ name: 'ppp0', ip: '' }), 'ppp0');
    assert.equal(interfaceLabel({ name: 'wan' }), 'wan');
  });

  test('candidateRow: note, latency, and only an ok node can be picked', () => {
    const cases = [
      [{ ip: '17.0.0.1', description: '美国 <i>Apple</i>', rtt_ms: 12.345, status: 'ok' }, { ip: '17.0.0.1', note: '美国 <i>Apple</i> · 12.3 ms', pickable: true }],
      [{ ip: '17.0.0.2', rtt_ms: 30, status: 'degraded', error: 'timeout' }, { ip: '17.0.0.2', note: 'timeout · 30.0 ms', pickable: false }],
      [{ ip: '17.0.0.3', status: 'degraded', error: 'refused' }, { ip: '17.0.0.3', note: 'refused · 不可达', pickable: false }],
      [{ ip: '17.0.0.4', status: 'ok' }, { ip: '17.0.0.4', note: '— · —', pickable: true }],
      [{ ip: '17.0.0.5', description: '', error: 'e', rtt_ms: 0, status: 'ok' }, { ip: '17.0.0.5', note: 'e · 0.0 ms', pickable: true }],
      [null, { ip: '', note: '— · 不可达', pickable: false }],
    ];
    for (const [cand, want] of cases) assert.deepEqual(candidateRow(cand), want, JSON.stringify(cand));
  });

  test('wanRecord: keys in order, the automatic line named, absent results 0, loss always 0', () => {
    const full = wanRecord({ dl: 123.4, ul: 0, lat: 10.04, jit: 2.26, endpoint: '17.0.0.7', isp: '某地', iface: 'auto' });
    assert.deepEqual(Object.entries(full), Object.entries({
      type: 'wan', line: '自动', isp: '某地', upload_mbps: 0, download_mbps: 123.4,
      latency_ms: 10.04, jitter_ms: 2.26, loss_pct: 0, endpoint: '17.0.0.7',
    }));
    const partial = wanRecord({ dl: undefined, ul: 50, lat: undefined, jit: undefined, endpoint: '', isp: '', iface: 'eth1' });
    assert.deepEqual(Object.entries(partial), Object.entries({
      type: 'wan', line: 'eth1', isp: '', upload_mbps: 50, download_mbps: 0, latency_ms: 0, jitter_ms: 0, loss_pct: 0, endpoint: '',
    }));
  });
});

describe('LAN card', () => {
  test('median and jitter', () => {
    assert.deepEqual([[], [4, 1, 3], [4, 1, 3, 2], [7]].map(median), [0, 3, 2.5, 7]);
    const list = [3, 1, 2];
    median(list);
    assert.deepEqual(list, [3, 1, 2], 'the input keeps its order');
    assert.deepEqual([[], [5], [4, 1, 3], [1, 1, 1], [10, 20]].map(jitter), [0, 0, 2.5, 0, 10]);
  });

  test('rateMbps: decimal megabits per second; no time gives 0', () => {
    const cases = [[125000, 1000, 1], [104857600, 1000, 838.8608], [0, 500, 0], [1000, 0, 0], [1000, -5, 0]];
    for (const [bytes, ms, want] of cases) assert.equal(rateMbps(bytes, ms), want, `${bytes} B in ${ms} ms`);
  });

  test('lanSeconds: the selector value, or 10 when it gives no number or 0', () => {
    const cases = [['5', 5], ['20', 20], ['abc', 10], ['', 10], ['0', 10], ['3s', 3]];
    for (const [value, want] of cases) assert.equal(lanSeconds(value), want, JSON.stringify(value));
  });

  test('the single record and the continuous summary, keys in order', () => {
    assert.deepEqual(Object.entries(lanRecord(400, 80, 1.5, 0.25)), Object.entries({
      type: 'lan', line: '', isp: '', upload_mbps: 80, download_mbps: 400, latency_ms: 1.5, jitter_ms: 0.25, loss_pct: 0, endpoint: '',
    }));
    const sum = lanSummary([
      { dl: 300, ul: 100, lat: 1, jit: 0.5 },
      { dl: 600, ul: 0, lat: 2, jit: 0 },
      { dl: 900, ul: 200, lat: 3, jit: 1 },
    ]);
    assert.deepEqual(Object.keys(sum), ['type', 'line', 'isp', 'upload_mbps', 'download_mbps', 'latency_ms', 'jitter_ms', 'loss_pct', 'endpoint', 'extra']);
    assert.deepEqual({ ...sum, extra: undefined }, {
      type: 'lan', line: '持续×3', isp: '', upload_mbps: 100, download_mbps: 600, latency_ms: 2, jitter_ms: 0.5, loss_pct: 0, endpoint: '', extra: undefined,
    });
    assert.equal(sum.extra, '{"dl_min":300,"dl_max":900,"dl_avg":600,"ul_min":0,"ul_max":200,"ul_avg":100}');
  });
});

describe('history cells', () => {
  test('types, dashes, rates, loss, and an empty time shows now', () => {
    const stamp = '2024-05-01T04:00:00Z';
    const cases = [
      [{ id: '1700000000000000001', type: 'wan', line: '自动', isp: '<b>x</b>', time: stamp, upload_mbps: 80, download_mbps: 400,
        latency_ms: 12.34, jitter_ms: 1.25, loss_pct: 0 },
      true, ['外网', '自动', '<b>x</b>', fmtDateTime(stamp), '↑10.00 MB/s', '↓50.00 MB/s', '12.3 ms', '1.3 ms', '0.0%']],
      [{ type: 'lan', upload_mbps: 0, download_mbps: 8, latency_ms: 0, loss_pct: 2.5, time: 'not a time' },
        false, ['内网', '--', '--', 'not a time', '↑0.00 MB/s', '↓1.00 MB/s', '--', '--', '2.5%']],
      [{ type: 'wan', line: 'wan', isp: '', time: stamp, upload_mbps: 8, download_mbps: 8, latency_ms: 1, jitter_ms: 0, loss_pct: 0, family: 6 },
        true, ['外网', 'wan · IPv6', '--', fmtDateTime(stamp), '↑1.00 MB/s', '↓1.00 MB/s', '1.0 ms', '--', '0.0%']],
      [{ type: 'other', line: '', isp: '' },
        false, ['内网', '--', '--', null, '↑00.00 MB/s', '↓00.00 MB/s', '--', '--', '0.0%']],
    ];
    for (const [rec, wan, texts] of cases) {
      const got = historyCells(rec);
      assert.equal(got.wan, wan);
      assert.deepEqual(got.cells.map((c) => c[1]), ['t-type', 'line', 'isp', undefined, 'up', 'down', undefined, undefined, undefined]);
      const shown = got.cells.map((c) => c[0]);
      if (texts[3] === null) assert.match(shown[3], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
      assert.deepEqual(shown.filter((_, i) => texts[i] !== null), texts.filter((t) => t !== null), JSON.stringify(rec));
    }
  });

  test('msOrDash: "--" for 0, missing or not a number', () => {
    const cases = [[0, '--'], [undefined, '--'], [null, '--'], ['x', '--'], [Infinity, '--'], [0.04, '0.0 ms'], ['5', '5.0 ms']];
    for (const [v, want] of cases) assert.equal(msOrDash(v), want, String(v));
  });
});
