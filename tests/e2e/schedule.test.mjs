// Scheduled WAN tests end to end: the real executable runs the WAN test on its own against the
// fake measurement nodes and adds records with source "schedule"; a run that finds the page's
// test in progress waits; the monthly budget stops runs and /api/schedule says why;
// schedule.json survives a SIGKILL in the middle of its write.
//
// The schedule never runs more often than every 10 minutes. The test build (asan-ubsan preset,
// TARNVALE_TEST_HOOKS) lets these suites make its waits shorter: TARNVALE_TEST_SCHEDULE_SPEEDUP
// divides every wait, TARNVALE_TEST_SCHEDULE_WRITE_PAUSE_MS stops the file write halfway.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { sleep, startServer, tmpDir } from './lib/harness.mjs';
import * as netns from './lib/netns.mjs';
import { openStream } from './lib/sse.mjs';
import { startOutsideWorld } from './lib/world.mjs';
import { answerJSON } from './fakes/doh.mjs';
import { ok } from './fakes/echo.mjs';
import { json } from './fakes/ipinfo.mjs';
import { PATHS } from './fakes/measure.mjs';

const NODES = ['127.0.0.2', '127.0.0.3'];

// SCHEDULE_EVERY 10m with the waits 600 times shorter: a run every 0.9 to 1.1 s, a retry
// after a busy gate 0.5 s later.
const FAST = { SCHEDULE_EVERY: '10m', TARNVALE_TEST_SCHEDULE_SPEEDUP: '600' };

async function schedule(svc) {
  const r = await svc.request('/api/schedule');
  assert.equal(r.status, 200);
  return r.json();
}

async function records(svc) {
  return (await (await svc.request('/api/history')).json()).records;
}

async function waitFor(what, pred, withinMs = 30000) {
  const start = Date.now();
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() - start > withinMs) assert.fail(`${what}: not within ${withinMs} ms`);
    await sleep(50);
  }
}

// The month as the service counts it: local time of this machine (the namespace shares it).
function thisMonth() {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}`;
}

describe('schedule', { skip: netns.needsNamespace }, () => {
  let world;
  const started = [];
  const start = async (env, opts = {}) => {
    const svc = await startServer({ ...opts, env: { ...world.env, WAN_TIMEOUT: '1', WAN_THREADS: '2', ...env } });
    started.push(svc);
    return svc;
  };

  before(async () => {
    world = await startOutsideWorld({ nodes: { addresses: NODES } });
  });

  beforeEach(() => {
    world.reset();
    world.doh.cloudflare.mode = { body: answerJSON(NODES) };
    world.doh.alidns.mode = { body: '[]' };
  });

  after(async () => {
    for (const svc of started) await svc.stop().catch(() => {});
    await world?.close();
  });

  test('off by default: /api/schedule says so, no run, GET only', async () => {
    const svc = await start({});
    const s = await schedule(svc);
    assert.deepEqual(s, {
      enabled: false, every: null, lines: [], next_run: null, last_run: null, month: thisMonth(),
      month_bytes: 0, monthly_budget_bytes: null, state: 'off', reason: null,
    });
    assert.equal((await svc.request('/api/schedule', { method: 'POST' })).status, 405);
    assert.doesNotMatch(await (await svc.request('/metrics')).text(), /tarnvale_schedule_month_bytes/);
    await svc.stop();
  });

  test('two scheduled runs each add a record with source "schedule"; the month counts their bytes', async () => {
    // The egress lookup after each run names the ISP.
    world.echo.letv.answer = () => ok('{"host":"","remote":"203.0.113.10"}', 'application/json');
    world.info.ipapi.answer = (ip) => json({ status: 'success', country: 'China', isp: 'Example Telecom', query: ip });
    const svc = await start(FAST);
    const early = await schedule(svc);
    assert.equal(early.enabled, true);
    assert.equal(early.every, '10m0s');
    assert.deepEqual(early.lines, ['自动']);
    assert.equal(early.monthly_budget_bytes, null);
    const recs = await waitFor('two scheduled records', async () => {
      const r = await records(svc);
      return r.length >= 2 && r;
    });
    for (const r of recs.slice(0, 2)) {
      assert.equal(r.type, 'wan');
      assert.equal(r.line, '自动');
      assert.equal(r.source, 'schedule');
      assert.ok(r.download_mbps > 0 && r.upload_mbps > 0, JSON.stringify(r));
      assert.ok(r.latency_ms > 0, JSON.stringify(r));
      assert.ok(NODES.includes(r.endpoint), r.endpoint);
      // isp is the selected endpoint's description, as in the page's records; the line's ISP is egress_isp.
      assert.equal(typeof r.isp, 'string');
      assert.notEqual(r.isp, 'Example Telecom');
      assert.equal(r.egress_isp, 'Example Telecom');
      // Latency under load of both rounds and the worse grade, as the page's records carry them.
      assert.ok(r.loaded_down_ms > 0 && r.loaded_up_ms > 0, JSON.stringify(r));
      assert.match(r.grade, /^(A\+|A|B|C|D|F)$/, JSON.stringify(r));
      const keys = Object.keys(r);
      const tail = keys.slice(keys.indexOf('endpoint')).filter((k) => k !== 'egress_iface');
      assert.deepEqual(tail, ['endpoint', 'loaded_down_ms', 'loaded_up_ms', 'grade', 'source', 'egress_isp']);
    }
    // The download and upload requests reached the nodes from the service alone.
    assert.ok(world.nodes.requestsFor(PATHS.large).length > 0);

    const s = await waitFor('the count of the second run', async () => {
      const v = await schedule(svc);
      return v.month_bytes > 0 && v.last_run && v;
    });
    assert.equal(s.month, thisMonth());
    assert.match(s.last_run, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/);
    const file = JSON.parse(fs.readFileSync(path.join(svc.dataDir, 'schedule.json'), 'utf8'));
    assert.deepEqual(Object.keys(file), ['month', 'bytes', 'last_run', 'last_run_bytes']);
    assert.equal(file.month, thisMonth());
    assert.ok(file.bytes >= file.last_run_bytes && file.last_run_bytes > 0, JSON.stringify(file));
    const metrics = await (await svc.request('/metrics')).text();
    assert.match(metrics, /^tarnvale_schedule_month_bytes \d+$/m);
    assert.match(metrics, /^tarnvale_wan_tests_total\{source="schedule"\} [1-9]\d*$/m);
    await svc.stop();
  });

  test('a run that finds the page\'s test in progress waits and runs after it', async () => {
    // Runs due about 2 s after start; the page's test takes longer than that.
    const svc = await start({ ...FAST, TARNVALE_TEST_SCHEDULE_SPEEDUP: '300', WAN_TIMEOUT: '3' });
    const page = openStream(svc, '?threads=2');
    const waiting = await waitFor('the schedule waiting', async () => {
      const s = await schedule(svc);
      return s.state === 'waiting' && s;
    }, 20000);
    assert.equal(waiting.reason, 'a test was in progress; trying again in 5 minutes');
    assert.deepEqual(await records(svc), [], 'nothing ran beside the page\'s test');
    await page.done;
    assert.equal(page.events.at(-1).name, 'complete');
    const pageEnded = BigInt(Date.now()) * 1000000n;
    const recs = await waitFor('the scheduled record after the page test', async () => {
      const text = await (await svc.request('/api/history')).text();
      const ids = [...text.matchAll(/"id":(\d+)/g)].map((m) => BigInt(m[1]));
      return ids.length > 0 && ids;
    });
    // Added after the page's test ended (IDs are nanosecond times), by the schedule.
    assert.ok(recs[0] > pageEnded - 1000000000n, `${recs[0]} vs ${pageEnded}`);
    assert.equal((await records(svc))[0].source, 'schedule');
    await svc.stop();
  });

  test('the monthly budget stops runs, and /api/schedule says why', async () => {
    // The caps are 2 workers x 1 MB x 2 rounds = 4 MB: the first run fits the budget, after it
    // the estimate is what that run moved, and a second one would pass it.
    const svc = await start({ ...FAST, WAN_MAX: '1mb', SCHEDULE_MONTHLY_BUDGET: '4mb' });
    const s = await waitFor('a skipped run', async () => {
      const v = await schedule(svc);
      return v.state === 'skipped' && v;
    });
    assert.equal(s.monthly_budget_bytes, 4000000);
    assert.ok(s.month_bytes > 0, String(s.month_bytes));
    assert.match(s.reason, new RegExp(`^monthly budget: the run may move \\d+ bytes, ${s.month_bytes} of 4000000 used in ${thisMonth()}$`));
    const line = await svc.stdout.waitFor(/\[tarnvale\] schedule: run skipped, monthly budget/);
    assert.equal(line, `[tarnvale] schedule: run skipped, ${s.reason}`);
    // Later attempts are skipped too: still the one record.
    await sleep(2500);
    const recs = await records(svc);
    assert.equal(recs.length, 1);
    assert.equal(recs[0].source, 'schedule');
    assert.equal((await schedule(svc)).month_bytes, s.month_bytes);

    // A budget the caps already pass: no run at all.
    const none = await start({ ...FAST, WAN_MAX: '1mb', SCHEDULE_MONTHLY_BUDGET: '3mb' });
    await none.stdout.waitFor(/run skipped, monthly budget: the run may move 4000000 bytes, 0 of 3000000 used/);
    assert.deepEqual(await records(none), []);
    await none.stop();
    await svc.stop();
  });

  test('schedule.json survives a SIGKILL in the middle of its write', async () => {
    const dataDir = tmpDir('tarnvale-sched-kill-');
    const file = path.join(dataDir, 'schedule.json');
    const old = `{"month":"${thisMonth()}","bytes":1000,"last_run":"2026-01-01T00:00:00Z","last_run_bytes":10}`;
    fs.writeFileSync(file, old);
    try {
      const svc = await start({ ...FAST, TARNVALE_TEST_SCHEDULE_WRITE_PAUSE_MS: '60000' }, { dataDir });
      // The run is over and half of the new file is in schedule.json.tmp: kill it there.
      await waitFor('a half-written schedule.json.tmp', () => fs.existsSync(`${file}.tmp`) && fs.statSync(`${file}.tmp`).size > 0);
      await svc.kill();
      svc.assertNoSanitizerReport();
      assert.equal(fs.readFileSync(file, 'utf8'), old, 'the old file is whole');
      assert.throws(() => JSON.parse(fs.readFileSync(`${file}.tmp`, 'utf8')), 'the temporary file is the half');

      const again = await start(FAST, { dataDir });
      assert.equal((await schedule(again)).month_bytes, 1000);
      const s = await waitFor('a run counted on top', async () => {
        const v = await schedule(again);
        return v.month_bytes > 1000 && v;
      });
      // The count is shown as soon as the run ends; the file follows when its write is done.
      await waitFor('the run written to schedule.json', () => !fs.existsSync(`${file}.tmp`) && JSON.parse(fs.readFileSync(file, 'utf8')).bytes === s.month_bytes);
      assert.equal(fs.existsSync(`${file}.bad`), false);
      await again.stop();
    } finally {
      fs.rmSync(dataDir, { recursive: true, force: true });
    }
  });
});
