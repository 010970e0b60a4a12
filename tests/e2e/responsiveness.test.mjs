// Responsiveness under load against a real queue: the fake measurement node sits behind a link
// shaped to 20 Mbit/s per direction with htb, in front of a byte-limited bfifo. A deep queue
// (3 MB, 1.2 s at that rate) lets two bulk flows pile up delay that every probe of the loaded
// prober waits behind; a shallow one (30 kB, 12 ms) keeps it short. The grade must tell the
// two apart by a wide margin.
//
// The flows are loss-based (reno), as most bulk senders are: this machine's default, BBR, paces
// at the bottleneck's rate and keeps any queue short, deep or not. The node speaks HTTP/1.1, so
// only TCP's windows bound what is in flight (an HTTP/2 stream window of 64 KiB would).

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { sleep, startServer } from './lib/harness.mjs';
import * as netns from './lib/netns.mjs';
import { openStream } from './lib/sse.mjs';
import { startOutsideWorld } from './lib/world.mjs';
import { answerJSON } from './fakes/doh.mjs';

const NODE = '127.0.0.2';
const GRADES = ['A+', 'A', 'B', 'C', 'D', 'F'];
const DEEP = 3000000;
const SHALLOW = 30000;

describe('responsiveness on a shaped link', { skip: netns.needsNamespace }, () => {
  let world, svc;

  before(async () => {
    netns.setCongestionControl('reno');
    world = await startOutsideWorld({ nodes: { addresses: [NODE], http2: false } });
    world.doh.cloudflare.mode = { body: answerJSON([NODE]) };
    world.doh.alidns.mode = { body: '[]' };
    // Two workers and sixteen-second rounds: the flows fill a deep queue within a few seconds, and
    // behind it each probe waits up to 1.2 s, one at a time; a probe whose packet the full queue
    // drops waits out a retransmission and may pass the probe's 3 s and be lost. At 10 Mbit/s
    // (2.4 s of queue) a round had eight probes, and one run lost four of them, below the five
    // samples asked for here.
    svc = await startServer({ env: { ...world.env, WAN_TIMEOUT: '16', WAN_THREADS: '2' } });
  });

  after(async () => {
    await svc?.stop();
    await world?.close();
    if (netns.inNamespace()) netns.unshape();
  });

  // One whole test through a queue of `limit` bytes; the responsiveness of each round.
  async function measure(limit) {
    netns.shapeAddress(NODE, { rate: '20mbit', limit });
    const s = openStream(svc, '?dl=1&ul=1&latency=1&threads=2');
    await s.done;
    const got = {};
    for (const e of s.events) if (e.name === 'responsiveness') got[e.json.phase] = e.json;
    const stats = qdiscStats();
    await waitQuiet();
    return { got, stats };
  }

  const qdiscStats = () => ['ifb-down', 'ifb-up'].map((dev) => netns.tc('-s', 'qdisc', 'show', 'dev', dev)).join('');

  // Closed connections still send what their buffers hold, seconds of it through a deep queue;
  // the next test's idle probes must not meet it.
  async function waitQuiet() {
    let last = '';
    for (let i = 0; i < 100; i++) {
      const sent = [...qdiscStats().matchAll(/Sent (\d+) bytes/g)].map((m) => m[1]).join(' ');
      if (sent === last) return;
      last = sent;
      await sleep(500);
    }
    assert.fail('the shaped link never went quiet');
  }

  test('a deep queue grades C or worse; a shallow one at least two bands better', async (t) => {
    const deep = await measure(DEEP);
    const shallow = await measure(SHALLOW);
    for (const dir of ['download', 'upload']) {
      const d = deep.got[dir];
      const s = shallow.got[dir];
      const say = `${dir}: deep ${JSON.stringify(d)} shallow ${JSON.stringify(s)}\n${deep.stats}`;
      assert.ok(d && s, say);
      const fig = (x) => `idle ${x.idle_ms} loaded ${x.loaded_ms} p90 ${x.loaded_p90_ms} +${x.increase_ms} ms, ${x.samples} samples, ${x.lost} lost, rpm ${x.rpm}, ${x.grade}`;
      t.diagnostic(`${dir} deep: ${fig(d)}; shallow: ${fig(s)}`);
      assert.ok(d.idle_ms > 0 && s.idle_ms > 0, say);
      assert.ok(d.samples >= 5 && s.samples >= 5, say);
      assert.ok(d.increase_ms >= 100, say);
      assert.ok(GRADES.indexOf(d.grade) >= GRADES.indexOf('C'), say);
      assert.ok(s.increase_ms <= d.increase_ms / 3, say);
      assert.ok(GRADES.indexOf(s.grade) >= 0 && GRADES.indexOf(s.grade) <= GRADES.indexOf(d.grade) - 2, say);
    }
  });
});
