// Router-side insight and the data budget against a real line: the measurement node sits at the
// far end of a veth pair (lib/netns.mjs addLoopedLine), so the service's traffic leaves through
// ins0 as it would through a router's WAN interface, and the kernel's route names that
// interface. A UDP flow of known rate from the far end shares the line as other traffic; an htb
// queue shapes it. The retransmission test meets a second node on the loopback instead, behind
// the responsiveness suite's queues (shapeAddress): a veth pair within one namespace hands its
// packets on still charged to the sending socket, whose small-queue limit then keeps any queue
// behind it too short to drop, while the loopback lets go of them. The flows are loss-based
// (reno), as there, so a shallow queue makes an upload retransmit.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import os from 'node:os';
import { after, before, describe, test } from 'node:test';
import { startServer } from './lib/harness.mjs';
import * as netns from './lib/netns.mjs';
import { openStream } from './lib/sse.mjs';
import { startUdpFlow } from './lib/udpflow.mjs';
import { startOutsideWorld } from './lib/world.mjs';
import { answerJSON } from './fakes/doh.mjs';

const NEAR = '10.9.0.1';
const FAR = '10.9.0.2';
const LOOP_NODE = '127.0.0.3';
const READ_PIECE = 262144;

// The page's rule for its warning about other traffic.
const pageWarns = (ins, roundMbps) => ins.other_mbps !== null && ins.other_mbps >= Math.max(0.05 * roundMbps, 1);

describe('insight on a line', { skip: netns.needsNamespace }, () => {
  let world, svc;

  before(async () => {
    netns.setCongestionControl('reno');
    netns.addLoopedLine({ near: 'ins0', nearAddr: NEAR, far: 'ins1', farAddr: FAR });
    world = await startOutsideWorld({ nodes: { addresses: [FAR, LOOP_NODE], http2: false } });
    world.doh.cloudflare.mode = { body: answerJSON([FAR]) };
    world.doh.alidns.mode = { body: '[]' };
    // Two workers and six-second rounds: a dozen ticks each.
    svc = await startServer({ env: { ...world.env, WAN_TIMEOUT: '6', WAN_THREADS: '2' } });
  });

  after(async () => {
    await svc?.stop();
    await world?.close();
    if (netns.inNamespace()) netns.unshape();
  });

  // One test; the events of `phase` by name, and the stream.
  async function run(query, phase, during = {}) {
    const s = openStream(svc, query);
    await s.waitFor((e) => e.name === 'phase' && e.json.phase === phase);
    const mark = during.start?.();
    await s.waitFor((e) => e.name === 'result' && e.json.phase === phase);
    const seen = during.end?.(mark);
    await s.done;
    const of = (name) => s.events.find((e) => e.name === name && e.json.phase === phase)?.json;
    const events = s.events.filter((e) => e.json?.phase === phase).map((e) => e.name);
    return { result: of('result')?.data, insight: of('insight'), events, seen };
  }

  test('a second flow of known rate shows as other traffic; without it there is none', async (t) => {
    netns.shapeSending('ins1', { rate: '20mbit' });
    const flow = await startUdpFlow({ from: FAR, to: NEAR, mbps: 5 });
    let shared;
    try {
      shared = await run('?dl=1&ul=0&latency=0&threads=2', 'download', {
        start: () => flow.mark(),
        end: (m) => flow.mbpsSince(m),
      });
    } finally {
      flow.close();
    }
    const alone = await run('?dl=1&ul=0&latency=0&threads=2', 'download');
    netns.unshapeLink('ins1');

    const say = JSON.stringify({ shared, alone });
    const fig = (x) => `round ${x.result.mbps} Mbps, iface ${x.insight.iface} ${x.insight.iface_mbps} Mbps, other ${x.insight.other_mbps} Mbps`;
    t.diagnostic(`with a flow of ${shared.seen.toFixed(2)} Mbps: ${fig(shared)}; without: ${fig(alone)}`);
    // The insight follows the round's responsiveness.
    assert.deepEqual(shared.events.slice(-3), ['result', 'responsiveness', 'insight'], say);
    for (const x of [shared, alone]) {
      assert.equal(x.insight.iface, 'ins0', say);
      assert.equal(x.insight.retrans_pct, null, say);
      assert.equal(x.insight.budget_bytes, 0, say);
      assert.ok(x.result.mbps > 5, say);
    }
    assert.ok(shared.seen > 3, say);
    assert.ok(Math.abs(shared.insight.other_mbps - shared.seen) <= 0.3 * shared.seen, say);
    assert.ok(pageWarns(shared.insight, shared.result.mbps), say);
    assert.ok(alone.insight.other_mbps < 2, say);
  });

  test('an upload through a shallow queue retransmits; through an unshaped path it does not', async (t) => {
    world.doh.cloudflare.mode = { body: answerJSON([LOOP_NODE]) };
    let shallow, open;
    try {
      // What the node receives passes a queue of 30 kB at 10 Mbit/s (24 ms).
      netns.shapeAddress(LOOP_NODE, { rate: '10mbit', limit: 30000 });
      try {
        shallow = await run('?dl=0&ul=1&latency=0&threads=2', 'upload');
      } finally {
        netns.unshape();
      }
      open = await run('?dl=0&ul=1&latency=0&threads=2', 'upload');
    } finally {
      world.doh.cloudflare.mode = { body: answerJSON([FAR]) };
    }
    const say = JSON.stringify({ shallow, open });
    t.diagnostic(`retransmitted: ${shallow.insight.retrans_pct} % through the shallow queue (${shallow.result.mbps} Mbps), ` +
      `${open.insight.retrans_pct} % unshaped (${open.result.mbps} Mbps)`);
    assert.equal(shallow.insight.iface, 'lo', say);
    assert.ok(shallow.insight.retrans_pct > 0, say);
    // Near 0: a loaded machine may drop a packet now and then even on the loopback.
    assert.ok(open.insight.retrans_pct !== null && open.insight.retrans_pct < 1, say);
    assert.ok(shallow.insight.retrans_pct > open.insight.retrans_pct, say);
  });

  test('every core kept busy by spinning processes: the round is CPU-bound', async () => {
    const spinners = [];
    let busy;
    try {
      for (let i = 0; i < os.availableParallelism(); i++) {
        spinners.push(spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' }));
      }
      busy = await run('?dl=1&ul=0&latency=0&threads=2', 'download');
    } finally {
      for (const p of spinners) p.kill('SIGKILL');
    }
    const say = JSON.stringify(busy);
    assert.equal(busy.insight.cpu_bound, true, say);
    assert.ok(busy.insight.busiest_core_pct >= 90, say);
    assert.ok(busy.insight.cpu_pct > 0, say);
  });

  test('WAN_BUDGET caps what a test moves and the stream tells each round its share', async () => {
    const budgeted = await startServer({ env: { ...world.env, WAN_BUDGET: '64MB' } });
    try {
      const r = await budgeted.request('/api/wan/budget');
      assert.equal(r.status, 200);
      assert.equal(r.text(), '{"budget_bytes":64000000,"budget_str":"61.0 MiB"}\n');

      const before = world.nodes.uploads.length;
      const s = openStream(budgeted, '?dl=1&ul=1&latency=0&threads=8');
      await s.done;
      const results = s.events.filter((e) => e.name === 'result').map((e) => e.json.data);
      const insights = s.events.filter((e) => e.name === 'insight').map((e) => e.json);
      const say = JSON.stringify({ results, insights });
      assert.equal(results.length, 2, say);
      const moved = results.reduce((n, x) => n + x.total_bytes, 0);
      assert.ok(moved > 0 && moved <= 64000000 + 8 * READ_PIECE, say);
      assert.deepEqual(insights.map((x) => [x.phase, x.budget_bytes]), [['download', 32000000], ['upload', 32000000]], say);
      // The node received no more than the upload's share.
      const uploaded = world.nodes.uploads.slice(before).reduce((n, u) => n + u.bytes, 0);
      assert.ok(uploaded <= 32000000, `${uploaded} ${say}`);
    } finally {
      await budgeted.stop();
    }
    // Without a budget the page is told none; an unusable one is reported and ignored.
    const none = await svc.request('/api/wan/budget');
    assert.equal(none.text(), '{"budget_bytes":0,"budget_str":""}\n');
    const bad = await startServer({ env: { WAN_BUDGET: 'lots' } });
    try {
      await bad.stdout.waitFor(/WAN_BUDGET/);
      assert.ok(bad.stdout.lines.includes('[tarnvale] WAN_BUDGET: ignored "lots": not a size'), bad.stdout.lines.join('\n'));
      assert.equal((await bad.request('/api/wan/budget')).text(), '{"budget_bytes":0,"budget_str":""}\n');
    } finally {
      await bad.stop();
    }
  });
});
