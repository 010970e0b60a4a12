// Responsiveness on the page: the LAN card grades its own pings as the service grades its WAN
// rounds (the same cases as the service's unit tests), the texts of the row, the pill and the
// history column, the record keys, and the LAN pinger's start and stop.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { loadedCell } from '../../web/history.js';
import { lanRecord, lanSummary, loadedOverRounds } from '../../web/lan.js';
import { GRADES, Pinger, gradeOf, gradePill, loadedKeys, loadedText, networkMs, summarize, worseGrade } from '../../web/responsiveness.js';
import { p90, round2 } from '../../web/stats.js';
import { wanRecord } from '../../web/wan.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('figures and grade', () => {
  test('grade bands at every boundary', () => {
    const cases = [[0, 'A+'], [4.99, 'A+'], [5, 'A'], [29.99, 'A'], [30, 'B'], [59.99, 'B'], [60, 'C'],
      [199.99, 'C'], [200, 'D'], [399.99, 'D'], [400, 'F'], [100000, 'F']];
    for (const [increase, want] of cases) assert.equal(gradeOf(increase, 10, 0, true), want, String(increase));
  });

  test('the lost rule and nulls', () => {
    const cases = [
      ['half lost is not more than half', 1, 5, 5, true, 'A+'],
      ['more than half lost', 1, 4, 5, true, 'F'],
      ['every probe lost', null, 0, 3, true, 'F'],
      ['no probe at all', null, 0, 0, true, null],
      ['no idle median', null, 10, 0, false, null],
      ['no idle median, most lost', null, 1, 9, false, null],
    ];
    for (const [name, increase, samples, lost, idle, want] of cases) assert.equal(gradeOf(increase, samples, lost, idle), want, name);
  });

  test('p90 and rounding', () => {
    const cases = [[[], null], [[7], 7], [[3, 1, 2], 3], [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10], 9],
      [[10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 11], 10], [[...Array(20).keys()].map((i) => i + 1), 18], [[5, 5, 5, 1], 5]];
    for (const [list, want] of cases) assert.equal(p90(list), want, JSON.stringify(list));
    assert.deepEqual([12.125, 35.015, 20.004, 0.005, 0].map(round2), [12.13, 35.02, 20, 0.01, 0]);
  });

  test('summarize: figures, rounding and nulls as the service has them', () => {
    const cases = [
      ['graded against the idle median', 20.004, [30, 90.125, 50, 70], 0,
        { idle_ms: 20, loaded_ms: 60, loaded_p90_ms: 90.13, increase_ms: 40, samples: 4, lost: 0, rpm: 1000, grade: 'B' }],
      ['increase from the rounded medians', 1.51, [35.015], 1,
        { idle_ms: 1.51, loaded_ms: 35.02, loaded_p90_ms: 35.02, increase_ms: 33.51, samples: 1, lost: 1, rpm: 1713, grade: 'B' }],
      ['loaded below idle: no increase', 12, [10, 11], 0,
        { idle_ms: 12, loaded_ms: 10.5, loaded_p90_ms: 11, increase_ms: 0, samples: 2, lost: 0, rpm: 5714, grade: 'A+' }],
      ['no idle pings', null, [400, 500], 0,
        { idle_ms: null, loaded_ms: 450, loaded_p90_ms: 500, increase_ms: null, samples: 2, lost: 0, rpm: 133, grade: null }],
      ['no sample', 10, [], 0,
        { idle_ms: 10, loaded_ms: null, loaded_p90_ms: null, increase_ms: null, samples: 0, lost: 0, rpm: null, grade: null }],
      ['every ping lost', 10, [], 4,
        { idle_ms: 10, loaded_ms: null, loaded_p90_ms: null, increase_ms: null, samples: 0, lost: 4, rpm: null, grade: 'F' }],
      ['more than half lost', 10, [11], 2,
        { idle_ms: 10, loaded_ms: 11, loaded_p90_ms: 11, increase_ms: 1, samples: 1, lost: 2, rpm: 5455, grade: 'F' }],
    ];
    for (const [name, idle, samples, lost, want] of cases) {
      assert.deepEqual(Object.entries(summarize(idle, samples, lost)), Object.entries(want), name);
    }
  });

  test('the worse grade; a missing one does not count', () => {
    const cases = [['A', 'C', 'C'], ['F', 'A+', 'F'], ['B', 'B', 'B'], [null, 'D', 'D'], ['A+', undefined, 'A+'], [null, null, null]];
    for (const [a, b, want] of cases) assert.equal(worseGrade(a, b), want, `${a} ${b}`);
  });
});

describe('texts and records', () => {
  test('loadedText and the pill', () => {
    assert.equal(loadedText(38.24, 95.1), '↓ 38.2 ms · ↑ 95.1 ms');
    assert.equal(loadedText(38.25, undefined), '↓ 38.3 ms');
    assert.equal(loadedText(null, 7), '↑ 7.0 ms');
    assert.equal(loadedText(undefined, null), '--');
    assert.deepEqual(GRADES.map(gradePill), GRADES.map((g, i) => ({ text: '响应 ' + g, cls: 'grade g' + i })));
    assert.equal(gradePill(null), null);
    assert.equal(gradePill('E'), null);
  });

  test('the history column: old records show "--" and no pill', () => {
    assert.deepEqual(loadedCell({ loaded_down_ms: 38.2, loaded_up_ms: 95.1, grade: 'C' }),
      { text: '↓ 38.2 ms · ↑ 95.1 ms', pill: { text: '响应 C', cls: 'grade g3' } });
    assert.deepEqual(loadedCell({ type: 'wan', latency_ms: 12 }), { text: '--', pill: null });
    assert.deepEqual(loadedCell(null), { text: '--', pill: null });
  });

  test('loadedKeys: known figures only, the worse grade', () => {
    const down = summarize(10, [50], 0);
    const up = summarize(10, [250], 0);
    assert.deepEqual(Object.entries(loadedKeys(down, up)), Object.entries({ loaded_down_ms: 50, loaded_up_ms: 250, grade: 'D' }));
    assert.deepEqual(loadedKeys(summarize(null, [5], 0), null), { loaded_down_ms: 5 });
    assert.deepEqual(loadedKeys(summarize(10, [], 0), summarize(10, [], 0)), {});
    assert.deepEqual(loadedKeys(undefined, undefined), {});
  });

  test('the WAN record carries the keys after endpoint when known', () => {
    const res = { dl: 100, ul: 20, lat: 10, jit: 1, endpoint: '17.0.0.7', isp: 'x', iface: 'auto',
      responsiveness: { download: { loaded_ms: 48.5, grade: 'B' }, upload: { loaded_ms: 310.25, grade: 'D' } } };
    const rec = wanRecord(res);
    assert.deepEqual(Object.keys(rec).slice(-4), ['endpoint', 'loaded_down_ms', 'loaded_up_ms', 'grade']);
    assert.deepEqual([rec.loaded_down_ms, rec.loaded_up_ms, rec.grade], [48.5, 310.25, 'D']);
    const ungraded = wanRecord({ ...res, responsiveness: { download: { loaded_ms: 48.5, grade: null } } });
    assert.deepEqual(Object.keys(ungraded).slice(-2), ['endpoint', 'loaded_down_ms']);
  });

  test('the LAN records: single round and the mean over continuous rounds', () => {
    const rec = lanRecord(400, 80, 1.5, 0.25, { loaded_down_ms: 9.5, grade: 'A' });
    assert.deepEqual(Object.keys(rec).slice(-3), ['endpoint', 'loaded_down_ms', 'grade']);
    const rounds = [
      { dl: 1, ul: 1, lat: 1, jit: 0, loaded: { loaded_down_ms: 10, loaded_up_ms: 40, grade: 'A' } },
      { dl: 1, ul: 1, lat: 1, jit: 0, loaded: { loaded_down_ms: 20, grade: 'C' } },
      { dl: 1, ul: 1, lat: 1, jit: 0, loaded: {} },
    ];
    assert.deepEqual(loadedOverRounds(rounds), { loaded_down_ms: 15, loaded_up_ms: 40, grade: 'C' });
    assert.deepEqual(Object.keys(lanSummary(rounds)).slice(-5), ['endpoint', 'loaded_down_ms', 'loaded_up_ms', 'grade', 'extra']);
    assert.deepEqual(loadedOverRounds([{ dl: 1, ul: 1, lat: 1, jit: 0 }]), {});
  });
});

describe('LAN pinger', () => {
  // A probe that takes `ms` (or until it is aborted) and records its starts and ends.
  function fakeProbe(ms, { fail = false } = {}) {
    const log = { starts: [], ends: [], inFlight: 0, most: 0, aborted: 0 };
    const probe = (signal) => new Promise((resolve, reject) => {
      log.starts.push(performance.now());
      log.most = Math.max(log.most, ++log.inFlight);
      const done = (err) => {
        log.inFlight--;
        log.ends.push(performance.now());
        if (err) reject(err);
        else resolve();
      };
      const t = setTimeout(() => done(fail ? new Error('refused') : null), ms);
      signal.addEventListener('abort', () => {
        clearTimeout(t);
        log.aborted++;
        done(new Error('aborted'));
      });
    });
    return { log, probe };
  }

  test('pings at once, then every 250 ms; no ping after stop, none queued', async () => {
    const { log, probe } = fakeProbe(5);
    const seen = [];
    const p = new Pinger(probe, (samples) => seen.push(samples.length));
    await sleep(900);
    const got = await p.stop();
    const n = log.starts.length;
    assert.ok(n >= 3 && n <= 4, `${n} pings`);
    assert.equal(got.samples.length, n);
    assert.equal(got.lost, 0);
    assert.deepEqual(seen, [...Array(n).keys()].map((i) => i + 1));
    await sleep(600);
    assert.equal(log.starts.length, n, 'nothing after stop');
  });

  test('a slow ping lets ticks pass; stop cuts the running one, which counts for nothing', async () => {
    // Starts at 0 and 750 (the ticks at 250 and 500 pass); the second is cut at 900.
    const { log, probe } = fakeProbe(600);
    const p = new Pinger(probe);
    await sleep(900);
    const got = await p.stop();
    assert.equal(log.most, 1, 'never two in flight');
    assert.equal(log.starts.length, 2, 'the ticks during the first ping passed');
    assert.equal(log.aborted, 1);
    assert.equal(log.inFlight, 0, 'stop waited for the cut ping');
    assert.deepEqual([got.samples.length, got.lost], [1, 0]);
    await sleep(400);
    assert.equal(log.starts.length, 2);
  });

  test('a ping counts its network time, the wall clock only without a usable timing entry', () => {
    const cases = [
      ['network time of the entry', { requestStart: 100, responseEnd: 101.5 }, 80, 1.5],
      ['no entry', null, 80, 80],
      ['entry without request times (no timing allowed)', { requestStart: 0, responseEnd: 0 }, 80, 80],
      ['entry not finished', { requestStart: 100, responseEnd: 0 }, 80, 80],
    ];
    for (const [name, entry, wall, want] of cases) assert.equal(networkMs(entry, wall), want, name);
  });

  test('the time a probe reports is its sample, however long the probe took', async () => {
    // A probe held up 120 ms by the page (a stall) whose request took 2 ms on the wire.
    const p = new Pinger(() => new Promise((resolve) => setTimeout(() => resolve(2), 120)));
    await sleep(200);
    const got = await p.stop();
    assert.ok(got.samples.length >= 1 && got.samples.every((v) => v === 2), String(got.samples));
    // A probe that reports nothing is timed by the wall clock.
    const q = new Pinger(() => sleep(30));
    await sleep(100);
    const wall = await q.stop();
    assert.ok(wall.samples[0] >= 29, String(wall.samples));
  });

  test('failed pings and pings past 3 s are lost', async () => {
    const failing = fakeProbe(1, { fail: true });
    const p = new Pinger(failing.probe);
    await sleep(300);
    const got = await p.stop();
    assert.equal(got.samples.length, 0);
    assert.equal(got.lost, failing.log.starts.length);

    const hanging = fakeProbe(60000);
    const q = new Pinger(hanging.probe);
    await sleep(3200);
    const late = await q.stop();
    assert.deepEqual([late.samples.length, late.lost], [0, 1]);
    assert.ok(hanging.log.aborted >= 1);
  });
});
