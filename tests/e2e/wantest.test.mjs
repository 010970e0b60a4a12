// The WAN test stream (/api/wan/test) end to end: the real executable discovers the fake
// measurement nodes through the fake DNS-over-HTTPS resolvers, measures against them over TLS
// from a test authority, and streams its course as server-sent events. All inside a private
// namespace whose /etc/hosts maps the outside hosts to loopback fakes.

import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { sleep, startServer } from './lib/harness.mjs';
import * as netns from './lib/netns.mjs';
import { openStream } from './lib/sse.mjs';
import { MEASURE_HOST as HOST, startOutsideWorld } from './lib/world.mjs';
import { answerJSON } from './fakes/doh.mjs';
import { json } from './fakes/ipinfo.mjs';
import { PATHS } from './fakes/measure.mjs';

const NODES = ['127.0.0.2', '127.0.0.3', '127.0.0.4'];
const WARN_HOSTS = '测速 URL host 不一致或不可解析，使用系统默认 DNS';

const addressOf = (info) => info.local.slice(0, info.local.lastIndexOf(':')).replace(/^::ffff:/, '');
const isPhase = (phase, status = 'start') => (e) => e.name === 'phase' && e.json.phase === phase && e.json.status === status;
// The event names in order; a run of "progress" events, each with the "loaded" right after it,
// counts once.
const names = (s) => {
  const out = [];
  s.events.forEach((e, i) => {
    const prev = s.events[i - 1]?.name;
    if (e.name === 'loaded' && prev === 'progress') return;
    if (e.name === 'progress' && out.at(-1) === 'progress') return;
    out.push(e.name);
  });
  return out;
};
const GRADES = ['A+', 'A', 'B', 'C', 'D', 'F'];

async function status(svc) {
  return (await svc.request('/api/status')).json();
}

async function waitIdle(svc, withinMs) {
  const start = Date.now();
  while (Date.now() - start < withinMs) {
    if (!(await status(svc)).running) return Date.now() - start;
    await sleep(20);
  }
  assert.fail(`still running after ${withinMs} ms`);
}

describe('WAN test stream', { skip: netns.needsNamespace }, () => {
  let world, doh, nodes, svc;
  const faults = {};

  const largeBy = () => {
    const count = {};
    for (const r of nodes.requestsFor(PATHS.large)) count[addressOf(r)] = (count[addressOf(r)] ?? 0) + 1;
    return count;
  };

  before(async () => {
    world = await startOutsideWorld({ nodes: { addresses: NODES, names: [HOST, 'other.test'], faults } });
    ({ doh, nodes } = world);
    // Short rounds: each transfer request lasts at most 1 s; 3 workers unless asked otherwise.
    svc = await startServer({ env: { ...world.env, WAN_TIMEOUT: '1', WAN_THREADS: '3' } });
  });

  beforeEach(async () => {
    world.reset();
    doh.cloudflare.mode = { body: answerJSON(NODES) };
    doh.alidns.mode = { body: '[]' };
    for (const k of Object.keys(faults)) delete faults[k];
    await waitIdle(svc, 5000);
  });

  after(async () => {
    await svc?.stop();
    await world?.close();
  });

  test('a whole test: framing, event order, payload keys and the summary', async () => {
    const s = openStream(svc, '?dl=1&ul=1&latency=1&threads=2');
    await s.done;
    assert.equal(s.status, 200);
    assert.equal(s.headers['content-type'], 'text/event-stream');
    assert.equal(s.headers['cache-control'], 'no-cache');
    assert.equal(s.headers['transfer-encoding'], 'chunked');
    assert.ok(s.raw.startsWith('event: phase\ndata: {"phase":"discovery","status":"start"}\n\n'));
    assert.equal(s.rest, '', 'nothing but whole frames');
    assert.deepEqual(names(s).filter((n) => n !== 'progress'), [
      'phase', 'endpoint', 'phase', 'result',
      'phase', 'result', 'responsiveness', 'insight',
      'phase', 'result', 'responsiveness', 'insight',
      'complete',
    ]);
    const lat = s.events.find((e) => e.name === 'result' && e.json.phase === 'latency').json;
    // Each round of 1 s reports progress at least once, between its start and its result, each
    // report followed by the loaded latency so far once the round has a sample.
    for (const dir of ['download', 'upload']) {
      const start = s.events.findIndex(isPhase(dir));
      const done = s.events.findIndex((e) => e.name === 'result' && e.json.phase === dir);
      const during = s.events.slice(start + 1, done);
      const progress = during.filter((e) => e.name === 'progress');
      assert.ok(progress.length >= 1, dir);
      during.forEach((p, i) => {
        if (p.name === 'loaded') {
          assert.equal(during[i - 1].name, 'progress', 'loaded follows a progress report');
          assert.deepEqual(Object.keys(p.json), ['phase', 'latency_ms', 'samples', 'lost']);
          assert.equal(p.json.phase, dir);
          assert.ok(p.json.samples >= 1 && Number.isInteger(p.json.lost));
          return;
        }
        assert.equal(p.name, 'progress');
        assert.deepEqual(Object.keys(p.json), ['bytes', 'elapsed', 'mbps', 'phase']);
        assert.equal(p.json.phase, dir);
        assert.ok(Number.isInteger(p.json.bytes));
      });
      assert.ok(during.some((e) => e.name === 'loaded'), dir);
      const resp = s.events[done + 1];
      assert.equal(resp.name, 'responsiveness');
      assert.deepEqual(Object.keys(resp.json), ['phase', 'idle_ms', 'loaded_ms', 'loaded_p90_ms', 'increase_ms', 'samples', 'lost', 'rpm', 'grade']);
      assert.equal(resp.json.phase, dir);
      assert.equal(resp.json.idle_ms, lat.data.median);
      assert.ok(resp.json.samples >= 1);
      assert.equal(resp.json.lost, 0);
      assert.equal(resp.json.rpm, Math.round(60000 / resp.json.loaded_ms));
      assert.equal(resp.json.increase_ms, Math.max(0, Math.round((resp.json.loaded_ms - resp.json.idle_ms) * 100) / 100));
      assert.ok(resp.json.loaded_p90_ms >= resp.json.loaded_ms);
      const insight = s.events[done + 2];
      assert.equal(insight.name, 'insight');
      assert.deepEqual(Object.keys(insight.json), ['phase', 'cpu_pct', 'busiest_core_pct', 'cpu_bound', 'iface', 'iface_mbps', 'other_mbps', 'retrans_pct', 'budget_bytes']);
      assert.equal(insight.json.phase, dir);
      assert.equal(insight.json.retrans_pct === null, dir === 'download');
      assert.ok(GRADES.includes(resp.json.grade), resp.json.grade);
      assert.deepEqual(s.events[start].json, { phase: dir, status: 'start', threads: 2 });
      assert.deepEqual(Object.keys(s.events[done].json), ['data', 'phase', 'status']);
      const rr = s.events[done].json.data;
      assert.deepEqual(Object.keys(rr), ['direction', 'threads', 'mbps', 'total_bytes', 'bytes_str', 'duration_ms', 'fault']);
      assert.equal(rr.direction, dir);
      assert.equal(rr.threads, 2);
      assert.ok(rr.total_bytes > 0);
    }
    // Compact JSON, ad-hoc keys sorted, records in declared order.
    for (const e of s.events) assert.equal(JSON.stringify(e.json), e.data.replace(/\\u003c/g, '<').replace(/\\u003e/g, '>').replace(/\\u0026/g, '&'));
    const endpoint = s.events[1].json;
    assert.deepEqual(Object.keys(endpoint), ['host', 'candidates', 'selected_endpoint', 'default_dns']);
    assert.equal(endpoint.host, HOST);
    assert.deepEqual(Object.keys(lat.data), ['min', 'avg', 'median', 'max', 'jitter', 'n']);
    assert.equal(lat.data.n, 20);
    const complete = s.events.at(-1).json;
    assert.deepEqual(Object.keys(complete), ['result', 'status']);
    assert.equal(complete.status, 'ok');
    assert.deepEqual(Object.keys(complete.result), ['download', 'upload', 'latency', 'selected_endpoint', 'candidates']);
    assert.deepEqual(complete.result.selected_endpoint, endpoint.selected_endpoint);
    assert.deepEqual(complete.result.candidates, endpoint.candidates);
    // The latency probes went to the selected node only, under the host's name.
    const selected = endpoint.selected_endpoint.ip;
    assert.ok(nodes.requestsFor(PATHS.small).filter((r) => addressOf(r) === selected).length >= 20);
    await svc.stdout.waitFor((l) => l.startsWith('[GET] /api/wan/test '));
  });

  test('latency phase off: the rounds are probed but neither compared nor graded', async () => {
    const s = openStream(svc, '?latency=0&ul=0');
    await s.done;
    assert.deepEqual(names(s), ['phase', 'endpoint', 'phase', 'progress', 'result', 'responsiveness', 'insight', 'complete']);
    const resp = s.events.at(-3).json;
    assert.equal(resp.phase, 'download');
    assert.equal(resp.idle_ms, null);
    assert.equal(resp.increase_ms, null);
    assert.equal(resp.grade, null);
    assert.ok(resp.samples >= 1 && resp.loaded_ms > 0 && Number.isInteger(resp.rpm));
  });

  test('all phases off: discovery, endpoint and complete only', async () => {
    const s = openStream(svc, '?dl=0&ul=0&latency=0');
    await s.done;
    assert.deepEqual(names(s), ['phase', 'endpoint', 'complete']);
    const result = s.events[2].json.result;
    assert.deepEqual(Object.keys(result), ['selected_endpoint', 'candidates']);
    assert.equal(nodes.requestsFor(PATHS.large).length, 0);
    assert.equal(nodes.requestsFor(PATHS.slurp).length, 0);
  });

  test('thread counts and phase switches', async () => {
    const cases = [
      ['8', 8], ['64', 64], ['65', 3], ['0', 3], ['-3', 3], ['abc', 3], ['0x10', 3], ['12abc', 12], ['%207', 7], ['', 3],
    ];
    for (const [value, want] of cases) {
      const s = openStream(svc, `?latency=0&ul=0&threads=${value}`);
      const start = await s.waitFor(isPhase('download'));
      assert.equal(start.json.threads, want, `threads=${value}`);
      s.abort();
      await waitIdle(svc, 1000);
    }
    // Only exactly "0" turns a phase off.
    for (const [value, runs] of [['0', false], ['false', true], ['00', true]]) {
      const s = openStream(svc, `?latency=0&ul=0&dl=${value}`);
      await s.done;
      assert.equal(s.events.some(isPhase('download')), runs, `dl=${value}`);
      assert.equal('download' in s.events.at(-1).json.result, runs, `dl=${value}`);
    }
  });

  test('endpoint option pins every transfer connection; latency follows the selected node', async () => {
    doh.cloudflare.mode = { body: answerJSON(['127.0.0.2']) };
    const s = openStream(svc, '?ul=0&threads=3&endpoint=%20127.0.0.4%20');
    await s.done;
    const endpoint = s.events[1].json;
    assert.equal(endpoint.selected_endpoint.ip, '127.0.0.2');
    assert.deepEqual(largeBy(), { '127.0.0.4': 3 });
    const probes = nodes.requestsFor(PATHS.small).map(addressOf);
    assert.ok(probes.filter((a) => a === '127.0.0.2').length >= 20);
    assert.equal(probes.filter((a) => a !== '127.0.0.2').length, 0);
  });

  test('workers spread over the ok candidates in order', async () => {
    faults['127.0.0.3'] = '404'; // B answers its probe with 404: degraded
    const s = openStream(svc, '?ul=0&latency=0&threads=3');
    await s.done;
    const cands = s.events[1].json.candidates;
    const ok = cands.filter((c) => c.status === 'ok').map((c) => c.ip);
    assert.deepEqual(ok.slice().sort(), ['127.0.0.2', '127.0.0.4']);
    assert.equal(cands.find((c) => c.ip === '127.0.0.3').status, 'degraded');
    assert.deepEqual(largeBy(), { [ok[0]]: 2, [ok[1]]: 1 });
  });

  test('a second test while one runs is refused; the first goes on', async () => {
    const first = openStream(svc, '?latency=0&threads=1');
    await first.waitFor(isPhase('download'));
    assert.equal((await status(svc)).running, true);
    const second = await svc.request('/api/wan/test');
    assert.equal(second.status, 409);
    assert.equal(second.headers['content-type'], 'text/plain; charset=utf-8');
    assert.equal(second.text(), '{"error":"test already running"}\n');
    await first.done;
    assert.equal(first.events.at(-1).name, 'complete');
    assert.ok(first.events.some((e) => e.name === 'result' && e.json.phase === 'upload'));
    await waitIdle(svc, 1000);
  });

  test('the connection information shows the endpoint of the last test', async () => {
    doh.cloudflare.mode = { body: answerJSON(['127.0.0.3']) };
    const s = openStream(svc, '?dl=0&ul=0&latency=0');
    await s.done;
    assert.equal(s.events[1].json.selected_endpoint.ip, '127.0.0.3');
    // A fresh discovery would now pick .4; the cache must hold what the test found.
    doh.cloudflare.mode = { body: answerJSON(['127.0.0.4']) };
    let got;
    for (let i = 0; i < 50; i++) {
      got = (await svc.request('/api/connection', { timeoutMs: 20000 })).json();
      if (got.selected_endpoint?.ip === '127.0.0.3') break;
      await sleep(100);
    }
    assert.equal(got.selected_endpoint.ip, '127.0.0.3');
  });
});

describe('WAN test stream, long rounds and the default resolution', { skip: netns.needsNamespace }, () => {
  let world, doh, nodes;

  before(async () => {
    world = await startOutsideWorld({ nodes: { addresses: NODES, names: [HOST, 'other.test'] } });
    ({ doh, nodes } = world);
    doh.cloudflare.mode = { body: answerJSON(NODES) };
    doh.alidns.mode = { body: '[]' };
  });

  after(async () => {
    await world?.close();
  });

  test('a client that goes away mid-download ends the test within a second', async () => {
    world.setHosts();
    const svc = await startServer({ env: { ...world.env, WAN_TIMEOUT: '30' } });
    try {
      const s = openStream(svc, '?latency=0&threads=4');
      await s.waitFor(isPhase('download'));
      await sleep(300);
      s.abort();
      const took = await waitIdle(svc, 1000);
      assert.ok(took < 1000);
      await svc.stdout.waitFor((l) => l.startsWith('[GET] /api/wan/test '));
      // The transfers stopped with it: no upload was started and nothing new arrives.
      const seen = nodes.requests.length;
      await sleep(300);
      assert.equal(nodes.requests.length, seen);
      assert.equal(nodes.requestsFor(PATHS.slurp).length, 0);
    } finally {
      await svc.stop();
    }
  });

  test('a thread count below 1 starts no worker; both events tell the count asked for', async () => {
    world.setHosts();
    const svc = await startServer({ env: { ...world.env, WAN_TIMEOUT: '1', WAN_THREADS: '-4' } });
    try {
      nodes.requests.length = 0;
      const s = openStream(svc, '?latency=0');
      await s.done;
      for (const dir of ['download', 'upload']) {
        assert.equal(s.events.find(isPhase(dir)).json.threads, -4, dir);
        const rr = s.events.find((e) => e.name === 'result' && e.json.phase === dir).json.data;
        assert.equal(rr.threads, -4, dir);
        assert.equal(rr.total_bytes, 0, dir);
        assert.equal(rr.fault, false, dir);
      }
      assert.equal(nodes.requestsFor(PATHS.large).length + nodes.requestsFor(PATHS.slurp).length, 0);
    } finally {
      await svc.stop();
    }
  });

  test('different hosts in the URLs: default resolution, unpinned clients', async () => {
    // The system resolver (hosts file) is what unpinned clients use.
    world.setHosts({ [HOST]: '127.0.0.3', 'other.test': '127.0.0.3' });
    const svc = await startServer({
      env: { ...world.env, WAN_TIMEOUT: '1', WAN_UL_URL: 'https://other.test/api/v1/gm/slurp' },
    });
    try {
      doh.reset();
      nodes.requests.length = 0;
      const s = openStream(svc, '?ul=0&threads=2');
      await s.done;
      const endpoint = s.events[1].json;
      assert.equal(endpoint.default_dns, true);
      assert.deepEqual(endpoint.selected_endpoint, { source: 'default_dns', status: 'degraded' });
      assert.deepEqual(endpoint.warnings, [WARN_HOSTS]);
      assert.equal(doh.cloudflare.requests.length + doh.alidns.requests.length, 0);
      // Latency and download went where the hosts file points, by name.
      const small = nodes.requestsFor(PATHS.small);
      assert.ok(small.length >= 20);
      assert.ok(small.every((r) => addressOf(r) === '127.0.0.3'));
      assert.deepEqual(nodes.requestsFor(PATHS.large).map(addressOf), ['127.0.0.3', '127.0.0.3']);
      assert.deepEqual(s.events.at(-1).json.result.warnings, [WARN_HOSTS]);
    } finally {
      await svc.stop();
    }
  });
});

describe('WAN test stream, background refresh under a client that drops streams', { skip: netns.needsNamespace }, () => {
  let world, info, svc;
  // Threads every process has once it has served anything: the deadline timer and the
  // hang-up watcher live as long as the process.
  const PROCESS_WIDE = new Set(['tarnvale-timer', 'tarnvale-hangup']);
  const taskThreads = () => svc.threadNames().filter((n) => !PROCESS_WIDE.has(n));

  before(async () => {
    world = await startOutsideWorld();
    ({ info } = world);
    // Hosts that differ make discovery pick the default endpoint without any lookup, so every
    // lookup at the information service comes from a cache refresh.
    svc = await startServer({ env: { ...world.env, WAN_UL_URL: 'https://other.test/api/v1/gm/slurp' } });
  });

  after(async () => {
    await svc?.stop();
    await world?.close();
  });

  test('50 streams opened and dropped in a row: one lookup in flight, no thread left', async () => {
    // The router's own address comes from Baidu, which takes 2 s for each answer.
    info.baidu.answer = () => ({ ...json({ status: '0', data: [{ location: 'Slow City', origip: '203.0.113.5' }] }), delayMs: 2000 });
    assert.equal((await svc.request('/api/status')).status, 200);
    await sleep(200); // the status request's connection thread ends
    const baseline = taskThreads();

    // One after another, each dropped as soon as its answer starts (200) or is refused (409):
    // opened all at once, the one-test flag would refuse all but the first, while in a row
    // most are admitted and each asks for a refresh while the last one still runs.
    const statuses = [];
    for (let n = 0; n < 50; n++) {
      const s = openStream(svc, '?threads=2');
      for (let i = 0; i < 1000 && !s.status; i++) await sleep(2);
      s.abort();
      statuses.push(s.status);
    }
    const admitted = statuses.filter((st) => st === 200).length;
    // Once the dropped tests have ended: the refresh and its client, nothing piled up.
    await sleep(1000);
    const during = taskThreads();
    assert.ok(during.filter((n) => n === 'tv-refresh').length <= 1, `threads ${during}`);
    assert.ok(during.length <= baseline.length + 3, `threads ${during}`);
    assert.ok(admitted >= 2, `statuses ${statuses}`);
    assert.ok(statuses.every((st) => st === 200 || st === 409), `statuses ${statuses}`);

    await sleep(9000); // 10 s after the last stream
    assert.ok(info.baidu.requests.length >= 1, 'a refresh ran');
    assert.equal(info.baidu.fake.maxInFlight, 1, `requests at Baidu: ${info.baidu.requests.length} for ${admitted} tests`);
    assert.deepEqual(taskThreads(), baseline);

    // Still serving, and the refresh's record is there.
    assert.equal((await status(svc)).running, false);
    const conn = (await svc.request('/api/connection', { timeoutMs: 20000 })).json();
    assert.equal(conn.client.ip, '203.0.113.5');
  });
});
