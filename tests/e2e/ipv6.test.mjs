// The WAN test over IPv6 (family=6), end to end, on documentation addresses: every outside fake
// (resolvers, echo and information services, the measurement node) listens on 2001:db8:ff::x on
// the loopback only, so nothing reaches them over IPv4. The line wan6 holds a global address
// (2001:db8:a::2/64) beside a deprecated one and its link-local one, and an IPv4 address that no
// fake answers on; wan4 has IPv4 only.

import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { sleep, startServer } from './lib/harness.mjs';
import * as netns from './lib/netns.mjs';
import { openStream } from './lib/sse.mjs';
import { startOutsideWorld } from './lib/world.mjs';
import { ok } from './fakes/echo.mjs';
import { json } from './fakes/ipinfo.mjs';
import { PATHS } from './fakes/measure.mjs';

// The fakes' loopback addresses, moved to IPv6: 127.0.0.20 -> 2001:db8:ff::20.
const v6 = (a) => a.replace(/^127\.0\.0\./, '2001:db8:ff::');
const NODE = '2001:db8:ff::2';
const SOURCE = '2001:db8:a::2';
const DEPRECATED = '2001:db8:a::99';

// A DNS-over-HTTPS answer of AAAA records (type 28).
const aaaaJSON = (ips) =>
  JSON.stringify({
    Status: 0,
    Answer: ips.map((ip) => ({ name: 'mensura.cdn-apple.com.', type: 28, TTL: 60, data: ip })),
  });
const hostOf = (hostPort) => hostPort.slice(0, hostPort.lastIndexOf(':'));

describe('WAN test over IPv6', { skip: netns.needsNamespace }, () => {
  let world, svc;
  const fakeRequests = () => [
    ...world.doh.cloudflare.requests,
    ...world.doh.alidns.requests,
    ...world.info.baidu.requests,
    ...world.nodes.requests,
  ];

  before(async () => {
    netns.ip('link', 'set', 'lo', 'up');
    for (const a of ['2', '20', '21', '30', '31', '32', '40', '41']) {
      netns.ip('-6', 'addr', 'add', `2001:db8:ff::${a}/128`, 'dev', 'lo', 'nodad');
    }
    // A dual-stack line: its IPv4 address keeps it up for the comparison.
    netns.addInterface('wan6', ['10.64.6.2/24']);
    // The deprecated one first: the kernel's order alone would pick it.
    netns.ip('-6', 'addr', 'add', `${DEPRECATED}/64`, 'dev', 'wan6', 'nodad', 'preferred_lft', '0');
    netns.ip('-6', 'addr', 'add', `${SOURCE}/64`, 'dev', 'wan6', 'nodad');
    netns.addInterface('wan4', ['10.64.9.2/24']);
    world = await startOutsideWorld({ nodes: { addresses: [NODE] }, at: v6 });
    svc = await startServer({ env: { ...world.env, WAN_TIMEOUT: '1', WAN_LINES: 'wan6,wan4' } });
  });

  after(async () => {
    await svc?.stop();
    await world?.close();
  });

  beforeEach(() => {
    world.reset();
    world.doh.cloudflare.mode = { body: aaaaJSON([NODE]) };
    world.info.baidu.answer = () => json({ status: '0', data: [{ location: '文档网络' }] });
  });

  test('family=6 asks for AAAA only and every connection leaves from the line\'s IPv6 source', async () => {
    const s = openStream(svc, '?iface=wan6&family=6&threads=2');
    await s.done;
    const complete = s.events.at(-1);
    assert.equal(complete.name, 'complete');
    assert.equal(s.events.filter((e) => e.name === 'fault').length, 0, JSON.stringify(s.events.filter((e) => e.name === 'fault')));
    const endpoint = s.events.find((e) => e.name === 'endpoint').json;
    assert.equal(endpoint.default_dns, false);
    assert.equal(endpoint.selected_endpoint.ip, NODE);
    assert.deepEqual(endpoint.candidates.map((c) => [c.ip, c.source, c.status]), [[NODE, 'doh', 'ok']]);
    const r = complete.json.result;
    assert.ok(r.download.total_bytes > 0 && !r.download.fault, JSON.stringify(r.download));
    assert.ok(r.upload.total_bytes > 0 && !r.upload.fault, JSON.stringify(r.upload));
    assert.ok(r.latency.n > 0);

    for (const name of ['cloudflare', 'alidns']) {
      const types = world.doh[name].requests.map((q) => q.query.get('type'));
      assert.ok(types.length > 0, `${name} was asked`);
      assert.deepEqual([...new Set(types)], ['AAAA'], `${name}: ${types}`);
    }
    const all = fakeRequests();
    assert.ok(world.nodes.requestsFor(PATHS.large).length >= 2);
    for (const q of all) {
      assert.equal(hostOf(q.remote), SOURCE, `${q.path} from ${q.remote}`);
      assert.match(hostOf(q.local), /^2001:db8:ff::/);
    }
    for (const c of world.nodes.connections) {
      assert.equal(c.remote, SOURCE);
      assert.equal(c.local, NODE);
    }
  });

  test('without family the test stays IPv4 and never reaches the IPv6-only fakes', async () => {
    const s = openStream(svc, '?iface=wan6&threads=2&latency=0&ul=0');
    await s.done;
    const endpoint = s.events.find((e) => e.name === 'endpoint').json;
    assert.equal(endpoint.default_dns, true);
    assert.deepEqual(fakeRequests(), []);
  });

  test('a comparison over both families runs each line once per family; rows and records name it', async () => {
    // A privacy address of the line's own prefix: the proof by prefix holds.
    world.echo.letv.answer = () => ok(JSON.stringify({ host: '', remote: '2001:db8:a::1234' }));
    const s = openStream(svc, '?lines=wan6,wan4&families=4,6&threads=2&latency=0&ul=0', { path: '/api/wan/compare' });
    await s.done;
    const starts = s.events.filter((e) => e.name === 'line' && e.json.status === 'start');
    assert.deepEqual(starts.map((e) => [e.json.line, e.json.family, e.json.index, e.json.count]),
      [['wan6', 4, 0, 4], ['wan6', 6, 1, 4], ['wan4', 4, 2, 4], ['wan4', 6, 3, 4]]);
    const cmp = s.events.find((e) => e.name === 'comparison').json;
    assert.deepEqual(cmp.lines.map((r) => [r.line, r.family]), [['wan6', 4], ['wan6', 6], ['wan4', 4], ['wan4', 6]]);
    const six = cmp.lines[1];
    assert.equal(six.public_ip, '2001:db8:a::1234');
    assert.ok(six.download_mbps > 0 && six.fault === false, JSON.stringify(six));
    assert.equal(cmp.lines[3].fault, true);
    assert.ok(!cmp.warnings.some((w) => w.includes('前缀')), cmp.warnings.join('\n'));
    assert.ok(cmp.warnings.includes('线路 wan4（IPv6） 的公网出口查询失败，无法确认流量从哪条线路离开'), cmp.warnings.join('\n'));
    // Every request of the IPv6 runs came from the line's source; the echo saw it too.
    assert.ok(world.echo.letv.requests.length > 0);
    for (const q of fakeRequests()) assert.equal(hostOf(q.remote), SOURCE);
    const records = (await (await svc.request('/api/history')).json()).records;
    const v6 = records.filter((r) => r.family === 6);
    assert.deepEqual(v6.map((r) => [r.line, r.source, r.endpoint]), [['wan6', 'compare', NODE]]);
    assert.ok(records.every((r) => r.family === undefined || r.family === 6));
  });

  test('SCHEDULE_FAMILIES=6,4 runs the line over IPv6 first; its record carries family 6', async () => {
    world.echo.letv.answer = () => ok(JSON.stringify({ host: '', remote: '2001:db8:a::1234' }));
    const sched = await startServer({
      env: { ...world.env, WAN_TIMEOUT: '1', WAN_THREADS: '2', WAN_LINES: 'wan6,wan4', SCHEDULE_LINES: 'wan6',
        SCHEDULE_FAMILIES: '6,4', SCHEDULE_EVERY: '10m', TARNVALE_TEST_SCHEDULE_SPEEDUP: '600' },
    });
    try {
      let recs = [];
      for (let i = 0; i < 600 && recs.length === 0; i++) {
        await sleep(50);
        recs = (await (await sched.request('/api/history')).json()).records;
      }
      assert.ok(recs.length > 0, 'a scheduled record');
      // Over IPv4 this world answers nothing: that run failed whole and left no record.
      assert.deepEqual([...new Set(recs.map((r) => [r.line, r.source, r.family].join(' ')))], ['wan6 schedule 6']);
    } finally {
      await sched.stop();
    }
  });

  test('a line without an IPv6 address: a fault event, no traffic at all', async () => {
    const s = openStream(svc, '?iface=wan4&family=6');
    await s.done;
    assert.deepEqual(s.events.map((e) => e.name), ['phase', 'fault', 'complete']);
    const fault = s.events[1].json;
    assert.equal(fault.phase, 'discovery');
    assert.equal(fault.error, 'no IPv6 address on wan4');
    assert.equal(s.events[2].json.status, 'ok');
    assert.deepEqual(fakeRequests(), []);
  });
});
