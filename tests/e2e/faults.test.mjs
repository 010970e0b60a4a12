// Failures told as failures, end to end: a fake measurement node that answers 500, resets,
// hangs, caps upload bodies (413) or never finishes its TLS handshake. The specified events stay
// as they are, each failed phase adds a "fault" event with its cause, a failed round has no
// grade and no "other traffic", and the records the service writes itself (a scheduled run
// here) carry the failed phases, or are not written when every phase failed; /metrics leaves
// failed figures out.

import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, beforeEach, describe, test } from 'node:test';
import { sleep, startServer } from './lib/harness.mjs';
import * as netns from './lib/netns.mjs';
import { openStream } from './lib/sse.mjs';
import { startOutsideWorld } from './lib/world.mjs';
import { answerJSON } from './fakes/doh.mjs';

const GOOD = '127.0.0.2'; // the node discovery selects
const BAD = '127.0.0.3'; // the node the transfers are sent to (endpoint=)
const SILENT = '127.0.0.4'; // accepts TCP, never speaks TLS

const FAULT_KEYS = ['phase', 'status', 'error', 'workers', 'workers_failed'];
// The specified events of a test with its three phases.
const SPECIFIED = ['phase', 'endpoint', 'phase', 'result', 'phase', 'result', 'phase', 'result', 'complete'];
const EXTENSION = new Set(['loaded', 'responsiveness', 'insight', 'fault']);
// A round that fails at once may end before its first progress tick: progress events are left out.
const SKIPPED = new Set([...EXTENSION, 'progress']);

const specifiedNames = (events) => {
  const out = [];
  for (const e of events) {
    if (SKIPPED.has(e.name)) continue;
    out.push(e.name);
  }
  return out;
};

describe('failed phases', { skip: netns.needsNamespace }, () => {
  let world, svc;
  const faults = {};

  before(async () => {
    world = await startOutsideWorld({ nodes: { addresses: [GOOD, BAD], faults, bodyCap: 1_000_000 } });
    const sockets = new Set();
    const silent = net.createServer((s) => {
      sockets.add(s);
      s.on('error', () => {}).on('close', () => sockets.delete(s)).resume();
    });
    await new Promise((r) => silent.listen(443, SILENT, r));
    world.track({
      close: () => new Promise((r) => {
        silent.close(r);
        for (const s of sockets) s.destroy();
      }),
    });
    svc = await startServer({ env: { ...world.env, WAN_TIMEOUT: '2', WAN_THREADS: '2' } });
  });

  beforeEach(() => {
    world.reset();
    world.doh.cloudflare.mode = { body: answerJSON([GOOD]) };
    world.doh.alidns.mode = { body: '[]' };
    for (const k of Object.keys(faults)) delete faults[k];
  });

  after(async () => {
    await svc?.stop();
    await world?.close();
  });

  // Each case: the faults, the test's query, and the fault event each phase must end with
  // (null: that phase did not fail). An error given as a RegExp matches the texts the transport
  // may word the failure with.
  const cases = [
    {
      name: 'a node answering 500 to everything fails every phase with its status',
      faults: { [GOOD]: '500', [BAD]: '500' },
      query: '?dl=1&ul=1&latency=1&threads=2',
      want: {
        latency: { status: 500, error: 'HTTP 500', workers: 20, workers_failed: 20 },
        download: { status: 500, error: 'HTTP 500', workers: 2, workers_failed: 2 },
        upload: { status: 500, error: 'HTTP 500', workers: 2, workers_failed: 2 },
      },
    },
    {
      name: 'a reset after some bytes fails the download, as a transport failure',
      faults: { [BAD]: 'reset' },
      query: `?dl=1&ul=1&latency=1&threads=2&endpoint=${BAD}`,
      want: {
        latency: null,
        download: { status: 0, error: /^(connection|stream) reset by peer$/, workers: 2, workers_failed: 2 },
        upload: null,
      },
    },
    {
      name: 'a node that never answers: the download times out after the request limit',
      faults: { [BAD]: 'stall' },
      query: `?dl=1&ul=0&latency=1&threads=2&endpoint=${BAD}`,
      want: {
        latency: null,
        download: { status: 0, error: 'timed out after 2 s', workers: 2, workers_failed: 2 },
      },
    },
    {
      name: 'a sink that caps request bodies fails the upload with 413 and names WAN_UL_CHUNK',
      faults: { [BAD]: '413' },
      query: `?dl=1&ul=1&latency=1&threads=2&endpoint=${BAD}`,
      want: {
        latency: null,
        download: null,
        upload: { status: 413, error: 'HTTP 413; the sink caps request bodies: set WAN_UL_CHUNK', workers: 2, workers_failed: 2 },
      },
    },
    {
      name: 'a TLS handshake that never ends times out as a transport failure',
      faults: {},
      query: `?dl=1&ul=1&latency=1&threads=2&endpoint=${SILENT}`,
      want: {
        latency: null,
        download: { status: 0, error: 'timed out after 2 s', workers: 2, workers_failed: 2 },
        upload: { status: 0, error: 'timed out after 2 s', workers: 2, workers_failed: 2 },
      },
    },
  ];

  for (const c of cases) {
    test(c.name, async (t) => {
      Object.assign(faults, c.faults);
      const s = openStream(svc, c.query);
      await s.done;
      const ev = s.events;
      const phases = Object.keys(c.want);
      const wantSpecified = SPECIFIED.filter((_, i) => {
        // The phases left off drop their own events from the full sequence.
        const of = ['discovery', 'discovery', 'latency', 'latency', 'download', 'download', 'upload', 'upload', 'complete'][i];
        return of === 'discovery' || of === 'complete' || phases.includes(of);
      });
      assert.deepEqual(specifiedNames(ev), wantSpecified);
      const faultEvents = ev.filter((e) => e.name === 'fault');
      t.diagnostic(faultEvents.map((e) => e.data).join(' '));
      for (const phase of phases) {
        const want = c.want[phase];
        const fault = faultEvents.find((e) => e.json.phase === phase);
        // The phase's own last event: the latency's result, a round's insight.
        const lastIndex = ev.findLastIndex((e) => e.json?.phase === phase && e.name !== 'fault');
        const last = ev[lastIndex];
        if (!want) {
          assert.equal(fault, undefined, `${phase}: ${fault?.data}`);
          continue;
        }
        assert.ok(fault, `${phase} has no fault event`);
        assert.deepEqual(Object.keys(fault.json), FAULT_KEYS);
        assert.equal(ev[lastIndex + 1], fault, `${phase}: the fault follows ${last.name}`);
        const { error, ...rest } = want;
        assert.deepEqual({ ...fault.json, error: undefined }, { phase, ...rest, error: undefined });
        if (error instanceof RegExp) assert.match(fault.json.error, error);
        else assert.equal(fault.json.error, error);
        if (phase === 'latency') continue;
        assert.equal(last.name, 'insight');
        const result = ev.find((e) => e.name === 'result' && e.json.phase === phase);
        assert.equal(result.json.data.fault, true);
        assert.deepEqual(Object.keys(result.json.data), ['direction', 'threads', 'mbps', 'total_bytes', 'bytes_str', 'duration_ms', 'fault']);
        const resp = ev.find((e) => e.name === 'responsiveness' && e.json.phase === phase);
        assert.equal(resp.json.grade, null, resp.data);
        assert.equal(last.json.other_mbps, null, last.data);
      }
      const complete = ev.at(-1);
      assert.equal(complete.name, 'complete');
      assert.equal(complete.json.status, 'ok');
      // The test is over before the next case starts.
      for (let i = 0; i < 100 && (await svc.request('/api/status')).json().running; i++) await sleep(20);
    });
  }
});

describe('records of failed tests', { skip: netns.needsNamespace }, () => {
  let world, svc;
  const faults = {};

  before(async () => {
    world = await startOutsideWorld({ nodes: { addresses: [GOOD], faults, bodyCap: 1_000_000 } });
    world.doh.cloudflare.mode = { body: answerJSON([GOOD]) };
    world.doh.alidns.mode = { body: '[]' };
  });

  after(async () => {
    await svc?.stop();
    await world?.close();
  });

  const records = async () => (await svc.request('/api/history')).json().records;

  test('a scheduled run: a partly failed test is stored with its failed phases, a wholly failed one not at all; /metrics leaves failed figures out', async () => {
    faults[GOOD] = '413';
    // SCHEDULE_EVERY 10m with the waits 600 times shorter (a test build's switch): a run about every second.
    svc = await startServer({
      env: { ...world.env, WAN_TIMEOUT: '1', WAN_THREADS: '2', SCHEDULE_EVERY: '10m', TARNVALE_TEST_SCHEDULE_SPEEDUP: '600' },
    });
    let recs;
    for (const start = Date.now(); ; await sleep(100)) {
      recs = await records();
      if (recs.length >= 1) break;
      assert.ok(Date.now() - start < 30000, 'no scheduled record');
    }
    const partial = recs[0];
    assert.equal(partial.source, 'schedule');
    assert.equal(partial.fault, 'upload', JSON.stringify(partial));
    assert.ok(partial.download_mbps > 0, JSON.stringify(partial));
    // grade null for the failed upload: the record's grade is the download's alone, if any.
    let metrics = (await svc.request('/metrics')).text();
    assert.match(metrics, /^tarnvale_wan_download_bytes_per_second\{line="[^"]+",family="4"\} [1-9]/m);
    assert.doesNotMatch(metrics, /tarnvale_wan_upload_bytes_per_second/);
    assert.doesNotMatch(metrics, /direction="up"/);

    // Every phase fails now: no further record, and a line in the log.
    faults[GOOD] = '500';
    const before = (await records()).length;
    await svc.stdout.waitFor((l) => /^\[tarnvale\] schedule: line \S+ failed \(latency,download,upload\), no record$/.test(l), { timeoutMs: 30000 });
    const now = await records();
    assert.ok(now.every((r) => r.fault !== 'latency,download,upload'), JSON.stringify(now));
    assert.ok(now.length <= before + 1, 'only a run that started before the fault may have added a record');
    metrics = (await svc.request('/metrics')).text();
    assert.match(metrics, /^tarnvale_wan_download_bytes_per_second\{line="[^"]+",family="4"\} [1-9]/m);
  });
});
