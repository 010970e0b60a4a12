// The WAN test's overall deadline, end to end: with a per-request time-out far beyond it and a
// node that never sends a byte, the test is cut at two minutes and still ends with a "complete"
// event whose status is "ok". Its own file (and namespace), as it takes that long.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer } from './lib/harness.mjs';
import * as netns from './lib/netns.mjs';
import { openStream } from './lib/sse.mjs';
import { startOutsideWorld } from './lib/world.mjs';
import { answerJSON } from './fakes/doh.mjs';
import { PATHS } from './fakes/measure.mjs';

const NODES = ['127.0.0.2', '127.0.0.3'];
const STALLED = '127.0.0.2';

describe('WAN test deadline', { skip: netns.needsNamespace }, () => {
  let world, nodes, svc;

  before(async () => {
    world = await startOutsideWorld({ nodes: { addresses: NODES, faults: { [STALLED]: 'stall' } } });
    nodes = world.nodes;
    world.doh.cloudflare.mode = { body: answerJSON(NODES) };
    svc = await startServer({ env: { ...world.env, WAN_TIMEOUT: '600', WAN_THREADS: '2' } });
  });

  after(async () => {
    await svc?.stop();
    await world?.close();
  });

  test('a download that never ends is cut at 120 s and the stream completes with "ok"', { timeout: 150000 }, async () => {
    const started = Date.now();
    const s = openStream(svc, `?latency=0&endpoint=${STALLED}`);
    await s.done;
    const took = Date.now() - started;
    assert.ok(took >= 119500 && took < 125000, `ended after ${took} ms`);
    assert.equal(s.rest, '', 'nothing but whole frames');
    // The specified events in their order; the responsiveness and insight events come beside
    // them ("loaded" after each progress report, the others after each result).
    const extra = ['progress', 'loaded', 'responsiveness', 'insight', 'fault'];
    const names = s.events.map((e) => e.name).filter((n) => !extra.includes(n));
    assert.deepEqual(names, ['phase', 'endpoint', 'phase', 'result', 'phase', 'result', 'complete']);
    // The download was waiting on the stalled node the whole time.
    assert.ok(nodes.requestsFor(PATHS.large).every((r) => r.local.includes(STALLED)));
    assert.ok(s.events.filter((e) => e.name === 'progress').length > 100);
    const complete = s.events.at(-1).json;
    assert.equal(complete.status, 'ok');
    assert.equal(complete.result.download.total_bytes, 0);
    assert.equal(complete.result.download.fault, true);
    // The upload started after the deadline: nothing was sent.
    assert.equal(complete.result.upload.total_bytes, 0);
    // Both failed rounds are told as failures, after their own results.
    const faults = s.events.filter((e) => e.name === 'fault').map((e) => e.json.phase);
    assert.deepEqual(faults, ['download', 'upload']);
    assert.equal((await (await svc.request('/api/status')).json()).running, false);
  });
});
