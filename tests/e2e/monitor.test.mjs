// The line monitor on a two-uplink router. The service runs in a namespace of its own, the
// router, with two veth "WAN" links (wan1 10.72.1.2, wan2 10.72.2.2) to this suite's namespace,
// which plays the Internet: the fake measurement node listens on 198.51.100.2 there. In the
// router, `ip rule fwmark … lookup …` sends each line's mark over its own link; nothing is
// masqueraded, so the node sees each line's own source address. wan1 has an IPv6 address too
// (2001:db8:72:1::2), marked the same way, and the node listens on 2001:db8:ff::2 as well, so
// wan1 is watched over both families. The monitor's period is cut
// to 400 ms by the test builds' hook, so outages form within seconds.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync, spawnSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { BIN, RFC3339, sleep, startServer, tmpDir } from './lib/harness.mjs';
import * as netns from './lib/netns.mjs';
import { MEASURE_HOST, startOutsideWorld } from './lib/world.mjs';
import { PATHS } from './fakes/measure.mjs';
import { answerJSON } from './fakes/doh.mjs';

const RT = 'tvmon';
const LAN = '192.168.72.1';
const NODE = '198.51.100.2';
const NODE6 = '2001:db8:ff::2';
const WAN1_V6 = '2001:db8:72:1::2';
const LINES = [
  { name: 'wan1', far: 'mon1', ip: '10.72.1.2', gw: '10.72.1.1', mark: 0x100, table: 101 },
  { name: 'wan2', far: 'mon2', ip: '10.72.2.2', gw: '10.72.2.1', mark: 0x200, table: 102 },
];
const [WAN1, WAN2] = LINES;

function buildRouter() {
  const rt = netns.addNetns(RT);
  execFileSync('ip', ['netns', 'exec', RT, 'sysctl', '-qw', 'net.ipv4.conf.all.rp_filter=0',
    'net.ipv4.conf.default.rp_filter=0']);
  const link = (near, far, nearAddr, farAddr) => {
    netns.addVeth(far, near, { up: false });
    rt.moveIn(near);
    rt.ip('addr', 'add', `${nearAddr}/24`, 'dev', near);
    netns.addAddress(far, `${farAddr}/24`);
    rt.ip('link', 'set', 'dev', near, 'up');
    netns.ip('link', 'set', 'dev', far, 'up');
  };
  link('lan0', 'monlan', LAN, '192.168.72.2');
  for (const l of LINES) {
    link(l.name, l.far, l.ip, l.gw);
    rt.ip('route', 'add', 'default', 'via', l.gw, 'dev', l.name, 'table', String(l.table));
    rt.ip('rule', 'add', 'pref', String(l.table), 'fwmark', `0x${l.mark.toString(16)}`, 'lookup', String(l.table));
  }
  rt.ip('route', 'add', 'default', 'via', WAN1.gw, 'dev', WAN1.name);
  netns.addAddress('lo', `${NODE}/32`);
  rt.ip('-6', 'addr', 'add', `${WAN1_V6}/64`, 'dev', WAN1.name, 'nodad');
  netns.ip('-6', 'addr', 'add', '2001:db8:72:1::1/64', 'dev', WAN1.far, 'nodad');
  rt.ip('-6', 'route', 'add', 'default', 'via', '2001:db8:72:1::1', 'dev', WAN1.name, 'table', String(WAN1.table));
  rt.ip('-6', 'rule', 'add', 'pref', String(WAN1.table), 'fwmark', `0x${WAN1.mark.toString(16)}`, 'lookup', String(WAN1.table));
  netns.ip('-6', 'addr', 'add', `${NODE6}/128`, 'dev', 'lo', 'nodad');
}

const hostOf = (remote) => remote.replace(/:\d+$/, '').replace(/^::ffff:/, '');

describe('the line monitor', { skip: netns.needsNamespace }, () => {
  let world, svc, dataDir;

  before(async () => {
    buildRouter();
    world = await startOutsideWorld({ nodes: { addresses: [NODE, NODE6], http2: false }, hosts: [[NODE, MEASURE_HOST], [NODE6, MEASURE_HOST]] });
    world.doh.cloudflare.mode = { body: answerJSON([NODE]) };
    world.doh.alidns.mode = { body: '[]' };
    dataDir = tmpDir('tarnvale-monitor-');
    svc = await start();
  });

  after(async () => {
    await svc?.stop();
    await world?.close();
    if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
  });

  function start(env = {}, port = 8765, dir = dataDir) {
    return startServer({
      bin: 'ip',
      args: ['netns', 'exec', RT, BIN],
      host: LAN,
      port,
      dataDir: dir,
      env: {
        ...world.env,
        WAN_LINES: 'wan1:0x100,wan2:0x200',
        MONITOR_EVERY: '5s',
        TARNVALE_TEST_MONITOR_EVERY_MS: '400',
        WAN_TIMEOUT: '2',
        WAN_THREADS: '2',
        ...env,
      },
    });
  }

  const getJSON = async (p) => {
    const r = await svc.request(p);
    assert.equal(r.status, 200, `${p}: ${r.text()}`);
    return JSON.parse(r.text());
  };
  const probesFrom = (ip) => world.nodes.requestsFor(PATHS.small).filter((q) => hostOf(q.remote) === ip).length;
  async function until(what, fn, timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const v = await fn();
      if (v) return v;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await sleep(100);
    }
  }
  const metric = async (name, line) => {
    const text = (await svc.request('/metrics')).text();
    const m = new RegExp(`^${name}\\{line="${line}",family="4"\\} (\\S+)$`, 'm').exec(text);
    return m ? Number(m[1]) : null;
  };

  test('each line is probed from its own source, every period, wan1 over both families', async () => {
    const sources = [WAN1.ip, WAN2.ip, WAN1_V6];
    const seen = Object.fromEntries(sources.map((ip) => [ip, probesFrom(ip)]));
    await sleep(2000);
    for (const ip of sources) {
      const n = probesFrom(ip) - seen[ip];
      assert.ok(n >= 3 && n <= 7, `${ip}: ${n} probes in 2 s at 400 ms`);
    }
    const other = world.nodes.requestsFor(PATHS.small).filter((q) => !sources.includes(hostOf(q.remote)));
    assert.deepEqual(other, [], 'no probe left unbound');
  });

  test('a closed minute is a bucket of median, max, samples and lost; the metrics follow', async () => {
    const series = await until('a closed minute', async () => {
      const s = await getJSON('/api/monitor?line=wan1&family=4&hours=24');
      return s.buckets.length ? s : null;
    }, 70000);
    assert.deepEqual(Object.keys(series), ['line', 'family', 'every_s', 'buckets']);
    assert.equal(series.line, 'wan1');
    assert.equal(series.family, 4);
    assert.equal(series.every_s, 0.4);
    const b = series.buckets[0];
    assert.deepEqual(Object.keys(b), ['t', 'median_ms', 'max_ms', 'samples', 'lost']);
    assert.match(b.t, RFC3339);
    assert.ok(b.samples >= 1 && b.lost === 0, JSON.stringify(b));
    assert.ok(b.median_ms > 0 && b.max_ms >= b.median_ms, JSON.stringify(b));
    // Without a line: every series, the last hour.
    const all = await getJSON('/api/monitor');
    assert.deepEqual(all.series.map((s) => `${s.line}/${s.family}`), ['wan1/4', 'wan1/6', 'wan2/4']);
    const six = new RegExp('^tarnvale_line_probes_lost_total\\{line="wan1",family="6"\\} 0$', 'm');
    assert.match((await svc.request('/metrics')).text(), six);

    assert.equal(await metric('tarnvale_line_up', 'wan1'), 1);
    assert.ok((await metric('tarnvale_line_rtt_seconds', 'wan1')) > 0);
    assert.ok((await metric('tarnvale_line_probes_total', 'wan1')) >= b.samples);
    assert.equal(await metric('tarnvale_line_probes_lost_total', 'wan1'), 0);
    // The monitor's families pass promtool's lint (the others are the metrics suite's).
    if (fs.existsSync('/usr/bin/promtool')) {
      const text = (await svc.request('/metrics')).text();
      const ours = `${text.split('\n').filter((l) => l.includes('tarnvale_line_')).join('\n')}\n`;
      const r = spawnSync('/usr/bin/promtool', ['check', 'metrics'], { input: ours, encoding: 'utf8' });
      assert.equal(r.status, 0, `${r.stdout}${r.stderr}\n${ours}`);
      assert.equal(`${r.stdout}${r.stderr}`.trim(), '');
    }

    for (const [q, status] of [
      ['?line=wan1&family=5', 400],
      ['?line=wan1&hours=0', 400],
      ['?line=wan1&hours=169', 400],
      ['?line=wan1&hours=x', 400],
      ['?line=nope', 404],
    ]) {
      const r = await svc.request(`/api/monitor${q}`);
      assert.equal(r.status, status, q);
      assert.match(r.text(), /^\{"error":"[^"]+"\}\n$/, q);
    }
  });

  test('a line whose node stops answering has an outage, logged and listed, that ends when it answers again', async () => {
    const from = svc.stdout.lines.length;
    netns.ip('link', 'set', 'dev', WAN2.far, 'down');
    await svc.stdout.waitFor(/^\[tarnvale\] monitor: wan2 down$/, { from, timeoutMs: 10000 });
    let list = await getJSON('/api/monitor/outages');
    assert.equal(list.outages.length, 1);
    const o = list.outages[0];
    assert.deepEqual(Object.keys(o), ['line', 'family', 'start', 'end', 'seconds']);
    assert.equal(o.line, 'wan2');
    assert.match(o.start, RFC3339);
    assert.equal(o.end, null);
    assert.equal(o.seconds, null);
    assert.equal(await metric('tarnvale_line_up', 'wan2'), 0);
    assert.equal(await metric('tarnvale_line_up', 'wan1'), 1, 'the other line is unaffected');
    await sleep(1500);
    netns.ip('link', 'set', 'dev', WAN2.far, 'up');
    const up = await svc.stdout.waitFor(/^\[tarnvale\] monitor: wan2 up after \S+$/, { from, timeoutMs: 10000 });
    assert.match(up, /up after [0-9.]+s$/);
    list = await getJSON('/api/monitor/outages');
    assert.match(list.outages[0].end, RFC3339);
    assert.ok(list.outages[0].seconds >= 2, JSON.stringify(list.outages[0]));
    assert.ok((await metric('tarnvale_line_probes_lost_total', 'wan2')) >= 3);
    assert.equal(svc.stdout.lines.slice(from).filter((l) => l.includes('monitor: wan1')).length, 0);
  });

  test('a WAN test on a line pauses that line\'s probes only', async () => {
    const before1 = await metric('tarnvale_line_probes_total', 'wan1');
    const before2 = await metric('tarnvale_line_probes_total', 'wan2');
    const r = await svc.request('/api/wan/test?iface=wan1&dl=1&ul=0&latency=0&threads=2', { timeoutMs: 30000 });
    assert.equal(r.status, 200);
    assert.match(r.text(), /event: complete/);
    const after1 = await metric('tarnvale_line_probes_total', 'wan1');
    const after2 = await metric('tarnvale_line_probes_total', 'wan2');
    assert.ok(after2 - before2 >= 4, `wan2 went on: ${before2} -> ${after2}`);
    assert.ok(after1 - before1 <= 1, `wan1 paused: ${before1} -> ${after1}`);
  });

  test('a stop saves the buckets and a restart keeps them; a damaged file is set aside', async () => {
    const before = await getJSON('/api/monitor?line=wan1');
    await svc.stop({ signal: 'SIGTERM' });
    const saved = JSON.parse(fs.readFileSync(path.join(dataDir, 'monitor.json'), 'utf8'));
    assert.equal(saved.version, 1);
    svc = await start();
    const again = await getJSON('/api/monitor?line=wan1');
    // The stop closed the open minute too: at least every bucket there was, the same ones first.
    assert.ok(again.buckets.length >= before.buckets.length + 1, `${before.buckets.length} -> ${again.buckets.length}`);
    assert.deepEqual(again.buckets.slice(0, before.buckets.length), before.buckets);
    const outages = await getJSON('/api/monitor/outages');
    assert.equal(outages.outages[0].line, 'wan2');

    await svc.stop({ signal: 'SIGTERM' });
    fs.writeFileSync(path.join(dataDir, 'monitor.json'), '{"version":1,"series":[{"line":');
    svc = await start();
    await svc.stdout.waitFor(/monitor: .*monitor\.json is damaged, kept as .*monitor\.json\.bad; a new one is started$/);
    assert.equal(fs.readFileSync(path.join(dataDir, 'monitor.json.bad'), 'utf8'), '{"version":1,"series":[{"line":');
    const fresh = JSON.parse(fs.readFileSync(path.join(dataDir, 'monitor.json'), 'utf8'));
    assert.deepEqual(fresh.series, []);
    assert.deepEqual((await getJSON('/api/monitor/outages')).outages, []);
  });

  test('unset, there is no monitor: no series, a line is 404, no outages, no metrics', async () => {
    const other = await start({ MONITOR_EVERY: undefined, TARNVALE_TEST_MONITOR_EVERY_MS: undefined }, 8766);
    try {
      assert.equal((await other.request('/api/monitor')).text(), '{"series":[]}\n');
      const r = await other.request('/api/monitor?line=wan1');
      assert.equal(r.status, 404);
      assert.equal(r.text(), '{"error":"the monitor is off"}\n');
      assert.equal((await other.request('/api/monitor/outages')).text(), '{"outages":[]}\n');
      assert.doesNotMatch((await other.request('/metrics')).text(), /tarnvale_line_/);
    } finally {
      await other.stop();
    }
  });

  test('in the default line set, a line whose link drops is counted down, not forgotten', async () => {
    // Unmarked, each line's traffic is routed by its source address.
    const inRouter = (...args) => execFileSync('ip', ['netns', 'exec', RT, 'ip', ...args]);
    for (const l of LINES) inRouter('rule', 'add', 'pref', String(l.table + 100), 'from', l.ip, 'lookup', String(l.table));
    const dir = tmpDir('tarnvale-monitor-default-');
    const other = await start({ WAN_LINES: undefined }, 8767, dir);
    try {
      const up = async (line) => {
        const m = new RegExp(`^tarnvale_line_up\\{line="${line}",family="4"\\} (\\S+)$`, 'm').exec((await other.request('/metrics')).text());
        return m ? Number(m[1]) : null;
      };
      await until('wan2 answering', async () => (await up('wan2')) === 1);
      const from = other.stdout.lines.length;
      inRouter('link', 'set', 'dev', WAN2.name, 'down');
      await other.stdout.waitFor(/^\[tarnvale\] monitor: wan2 down$/, { from, timeoutMs: 10000 });
      assert.equal(await up('wan2'), 0);
      assert.equal(await up('wan1'), 1);
      inRouter('link', 'set', 'dev', WAN2.name, 'up');
      inRouter('route', 'replace', 'default', 'via', WAN2.gw, 'dev', WAN2.name, 'table', String(WAN2.table));
      await other.stdout.waitFor(/^\[tarnvale\] monitor: wan2 up after \S+$/, { from, timeoutMs: 10000 });
    } finally {
      await other.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
