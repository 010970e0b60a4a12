// What the page says when something fails, run in node without a page: the causes of failed
// phases, which tests leave a record and with which `fault`, failed figures in the history and
// the trend, a failed save, the connection card's state line, and polling while hidden.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { connectionStateText, lookupStatus } from '../../web/connection.js';
import { faultCause, faultText, failedPhases, recordFaults } from '../../web/fault.js';
import { besideMBps, fmtMbps } from '../../web/format.js';
import { largerLabel } from '../../web/gauge.js';
import { clearQuestion, historyCells, loadedCell, saveFailureText } from '../../web/history.js';
import { lanPosts, lanRecord, lanSummary } from '../../web/lan.js';
import { everyWhileVisible } from '../../web/poll.js';
import { gradeTitle } from '../../web/responsiveness.js';
import { loadedLatency, trendModel } from '../../web/trend.js';
import { wanMessages, wanPosts, wanRecord } from '../../web/wan.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const fault = (phase, status, error, workers = 8, failed = 8) => ({ phase, status, error, workers, workers_failed: failed });

describe('failed phases', () => {
  test('the cause: a phrase for the status, else for the error text', () => {
    const cases = [
      [500, 'HTTP 500', '测速服务器出错（HTTP 500）'],
      [503, 'HTTP 503', '测速服务器出错（HTTP 503）'],
      [413, 'HTTP 413; the sink caps request bodies: set WAN_UL_CHUNK', '测速服务器拒绝了过大的请求（HTTP 413），请设置 WAN_UL_CHUNK 分段上传'],
      [413, 'HTTP 413', '测速服务器拒绝了过大的请求（HTTP 413）'],
      [403, 'HTTP 403', '测速服务器拒绝访问（HTTP 403）'],
      [404, 'HTTP 404', '测速服务器上没有这个测速地址（HTTP 404）'],
      [418, 'HTTP 418', '测速服务器返回 HTTP 418'],
      [0, 'connection reset by peer', '连接被重置（connection reset by peer）'],
      [0, 'timed out after 15 s', '连接超时（timed out after 15 s）'],
      [0, 'TLS: certificate verify failed', '加密连接失败（TLS）（TLS: certificate verify failed）'],
      [0, 'connection refused', '连接被拒绝（connection refused）'],
      [0, 'something else', '网络错误（something else）'],
      [0, '', '网络错误'],
    ];
    for (const [status, error, want] of cases) assert.equal(faultCause({ status, error }), want, `${status} ${error}`);
  });

  test('the card line: phase, cause, and how many connections or probes failed', () => {
    const cases = [
      [fault('download', 500, 'HTTP 500'), '下载失败：测速服务器出错（HTTP 500），8 个连接全部失败'],
      [fault('upload', 0, 'connection reset by peer', 8, 3), '上传失败：连接被重置（connection reset by peer），8 个连接中 3 个失败'],
      [fault('latency', 0, 'timed out after 3 s', 20, 20), '延迟测试失败：连接超时（timed out after 3 s），20 次探测全部失败'],
      [fault('download', 500, 'HTTP 500', 0, 0), '下载失败：测速服务器出错（HTTP 500）'],
    ];
    for (const [f, want] of cases) assert.equal(faultText(f), want);
  });

  test('failed phases in phase order; a record\'s failed figures', () => {
    assert.deepEqual(failedPhases({ upload: {}, latency: {} }), ['latency', 'upload']);
    assert.deepEqual(failedPhases(undefined), []);
    assert.deepEqual([...recordFaults({ fault: 'latency,upload' })], ['latency', 'upload']);
    assert.deepEqual([...recordFaults({})], []);
    assert.deepEqual([...recordFaults({ fault: 7 })], []);
  });
});

describe('what a WAN test leaves', () => {
  const res = (faults, extra = {}) => ({
    dl: 0, ul: 80, lat: 10, jit: 1, endpoint: '17.0.0.7', isp: '节点', iface: 'auto', faults,
    responsiveness: {
      download: { phase: 'download', loaded_ms: 15, increase_ms: 5, grade: null },
      upload: { phase: 'upload', loaded_ms: 40, increase_ms: 30, grade: 'B' },
    },
    ...extra,
  });

  test('a record unless every phase failed; a partly failed one names its failures, last', () => {
    const cases = [
      ['no failure', {}, true, undefined],
      ['download failed', { download: fault('download', 500) }, true, 'download'],
      ['latency and upload failed', { upload: fault('upload', 0), latency: fault('latency', 0) }, true, 'latency,upload'],
      ['every phase failed', { latency: fault('latency', 0), download: fault('download', 500), upload: fault('upload', 500) }, false, 'latency,download,upload'],
    ];
    for (const [name, faults, posts, want] of cases) {
      const r = res(faults);
      assert.equal(wanPosts(r), posts, name);
      const rec = wanRecord(r);
      assert.equal(rec.fault, want, name);
      if (want) assert.equal(Object.keys(rec).at(-1), 'fault', name);
    }
    assert.equal(wanPosts({ dl: undefined, ul: undefined }), false, 'no result: nothing to post');
  });

  test('a failed round\'s latency under load is not kept', () => {
    assert.deepEqual(Object.entries(wanRecord(res({ download: fault('download', 500) }))).slice(9), [
      ['loaded_up_ms', 40], ['grade', 'B'], ['fault', 'download']]);
  });

  test('the card\'s lines: each failure, then how the test ended', () => {
    const faults = { upload: fault('upload', 413, 'HTTP 413', 2, 2), latency: fault('latency', 0, 'timed out after 3 s', 20, 20) };
    const cases = [
      [{}, null, []],
      [faults, null, ['延迟测试失败：连接超时（timed out after 3 s），20 次探测全部失败', '上传失败：测速服务器拒绝了过大的请求（HTTP 413），2 个连接全部失败']],
      [{}, { kind: 'busy' }, ['已有测速在进行（定时测速或多线路对比），请稍后再试']],
      [{}, { kind: 'broken' }, ['测速中断：与路由器的连接断开']],
      [{}, { kind: 'refused', status: 500 }, ['测速未能开始（HTTP 500）']],
      [{}, { kind: 'stopped' }, ['已停止测速，本次结果不保存']],
    ];
    for (const [f, end, want] of cases) assert.deepEqual(wanMessages({ faults: f }, end).map((l) => l.text), want, JSON.stringify(end));
  });
});

describe('what a LAN test leaves', () => {
  test('single round: no record when every phase failed, else `fault` names the failures', () => {
    assert.equal(lanPosts(['latency', 'download', 'upload']), false);
    assert.equal(lanPosts(['download', 'upload']), true);
    assert.equal(lanRecord(1, 0, 2, 3, {}, ['upload']).fault, 'upload');
    assert.equal('fault' in lanRecord(1, 2, 3, 4), false);
  });

  test('continuous: a figure that failed in a round is left out of its mean; one that failed in all is named', () => {
    const rounds = [
      { dl: 100, ul: 0, lat: 2, jit: 1, failed: ['upload'] },
      { dl: 300, ul: 0, lat: 4, jit: 3, failed: ['upload'] },
      { dl: 0, ul: 0, lat: 6, jit: 5, failed: ['download', 'upload'] },
    ];
    const sum = lanSummary(rounds);
    assert.deepEqual([sum.download_mbps, sum.upload_mbps, sum.latency_ms, sum.jitter_ms, sum.fault], [200, 0, 4, 3, 'upload']);
    assert.deepEqual(JSON.parse(sum.extra), { dl_min: 100, dl_max: 300, dl_avg: 200, ul_min: 0, ul_max: 0, ul_avg: 0 });
    assert.deepEqual(Object.keys(sum).slice(-2), ['fault', 'extra']);
  });
});

describe('failed figures in the history and the trend', () => {
  const rec = { id: '1', type: 'wan', line: 'wan', time: new Date().toISOString(), upload_mbps: 0, download_mbps: 80,
    latency_ms: 0, jitter_ms: 0, loss_pct: 0, loaded_down_ms: 20, loaded_up_ms: 300, grade: 'A', fault: 'latency,upload' };

  test('the row: "失败" for each failed figure, the others with their rate in Mbps as the title', () => {
    const { cells } = historyCells(rec);
    assert.deepEqual(cells.slice(4, 8), [['失败', 'up failed'], ['↓10.00 MB/s', 'down', '80.0 Mbps'], ['失败', 'failed'], ['失败', 'failed']]);
    assert.equal(loadedCell(rec).text, '↓ 20.0 ms');
    assert.deepEqual(historyCells({ upload_mbps: 1500 }).cells[4], ['↑187.50 MB/s', 'up', '1.50 Gbps']);
    assert.deepEqual(historyCells({}).cells[4], ['↑00.00 MB/s', 'up', '']);
  });

  test('the trend leaves failed figures out', () => {
    const ok = { ...rec, id: '2', fault: undefined, upload_mbps: 40 };
    const model = trendModel([rec, ok], 'wan', Date.now());
    const count = (key) => model.series.find((s) => s.key === key).points.length;
    assert.deepEqual([count('down'), count('up'), count('lat')], [2, 1, 2]);
    assert.equal(loadedLatency(rec), 20);
    assert.equal(loadedLatency({ loaded_down_ms: 5, fault: 'download' }), null);
  });
});

test('a failed save says why; clearing asks with the count', () => {
  const cases = [
    [500, '{"error":"history not saved"}\n', '保存失败：路由器无法写入历史文件（HTTP 500）'],
    [400, '{"error":"bad record"}\n', '保存失败：记录格式有误（HTTP 400）'],
    [502, 'Bad Gateway', '保存失败：Bad Gateway（HTTP 502）'],
    [500, '', '保存失败：路由器未说明原因（HTTP 500）'],
    [0, '', '保存失败：无法连接路由器'],
  ];
  for (const [status, body, want] of cases) assert.equal(saveFailureText(status, body), want);
  assert.equal(clearQuestion(3), '确定清空全部 3 条历史记录吗？此操作无法撤销。');
});

test('the connection card\'s state line: the lookup status and the last good answer', () => {
  const cases = [
    ['ok', '12:00:01', '已更新 12:00:01'],
    ['degraded', '12:00:01', '公网信息查询不完整（degraded）· 上次成功 12:00:01'],
    ['unavailable', '', '公网信息查询失败（unavailable）· 尚无成功的查询'],
    ['offline', '12:00:01', '无法连接路由器，显示的是之前的信息 · 上次成功 12:00:01'],
  ];
  for (const [status, last, want] of cases) assert.equal(connectionStateText(status, last), want);
  assert.deepEqual([{ client: { status: 'degraded' } }, { client: {} }, null].map(lookupStatus), ['degraded', 'ok', 'ok']);
});

test('rates in Mbps beside MB/s, and the gauge\'s label after a test', () => {
  const cases = [[47.5, '47.5 Mbps'], [0, '0.0 Mbps'], [999.94, '999.9 Mbps'], [6970.6, '6.97 Gbps'], [undefined, ''], [NaN, ''], ['8', '']];
  for (const [v, want] of cases) assert.equal(fmtMbps(v), want, String(v));
  assert.equal(besideMBps(47.5), ' · 47.5 Mbps');
  assert.equal(besideMBps(undefined), '');
  assert.deepEqual([[90, 20], [20, 90], [0, 0], [undefined, 5]].map(([d, u]) => largerLabel(d, u)),
    ['下载（两者中较大值）', '上传（两者中较大值）', '', '上传（两者中较大值）']);
});

test('the grade\'s title: what it means, the increase of the direction that set it, the bands', () => {
  const t = gradeTitle({ download: { grade: 'C', increase_ms: 85.24 }, upload: { grade: 'A', increase_ms: 10 } });
  assert.equal(t.split('\n')[0], '响应 C：负载下延迟明显增加，下载或上传时视频通话和游戏会卡顿。下载时延迟比空闲时增加 85.2 ms。');
  assert.match(t.split('\n')[1], /^评级按负载下比空闲时增加的延迟：A\+ 低于 5 ms，A 低于 30 ms/);
  assert.match(gradeTitle(null, 'A+'), /^响应 A\+：负载下延迟几乎不变/);
  assert.equal(gradeTitle(null, 'Z'), '');
  assert.equal(gradeTitle({}), '');
});

test('polling while visible: nothing while hidden, one call at once when shown again', async () => {
  const doc = new EventTarget();
  doc.hidden = false;
  let calls = 0;
  const stop = everyWhileVisible(() => calls++, 20, doc);
  try {
    await sleep(150);
    const visible = calls;
    assert.ok(visible >= 1, `${visible} calls while visible`);
    doc.hidden = true;
    doc.dispatchEvent(new Event('visibilitychange'));
    await sleep(100);
    assert.equal(calls, visible, 'none while hidden');
    doc.hidden = false;
    doc.dispatchEvent(new Event('visibilitychange'));
    assert.equal(calls, visible + 1, 'at once when shown');
  } finally {
    stop();
  }
  const after = calls;
  await sleep(60);
  assert.equal(calls, after, 'none after stop');
});
