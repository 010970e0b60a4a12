// WAN lines side by side on a two-uplink router. The service runs in a namespace of its own, the
// router: two veth "WAN" links (wan1 10.71.1.2, wan2 10.71.2.2), each shaped with htb in both
// directions (30 and 90 Mbit/s), lead to this suite's namespace, which plays the Internet: the
// fake measurement, resolver, echo and information services listen on 198.51.100.x there, and
// reach the router back over either link. In the router, `ip rule fwmark … lookup …` sends each
// line's mark over its own link, and the router masquerades what leaves a WAN link, as a router
// does. A third line (wan3) is configured but its link is down. The page reaches the router over
// a LAN link (lan0 192.168.71.1). The echo services answer the source address they see.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { BIN, sleep, startServer } from './lib/harness.mjs';
import * as netns from './lib/netns.mjs';
import { openStream } from './lib/sse.mjs';
import { startOutsideWorld } from './lib/world.mjs';
import { answerJSON } from './fakes/doh.mjs';
import { ok } from './fakes/echo.mjs';
import { json } from './fakes/ipinfo.mjs';

const RT = 'tvrt';
const LAN = '192.168.71.1';
const NODE = '198.51.100.2';
// The fakes' loopback addresses, moved onto the Internet side.
const internet = (a) => a.replace(/^127\.0\.0\./, '198.51.100.');
const LINES = [
  { name: 'wan1', far: 'inet1', ip: '10.71.1.2', gw: '10.71.1.1', mark: 0x100, table: 101, rate: 30 },
  { name: 'wan2', far: 'inet2', ip: '10.71.2.2', gw: '10.71.2.1', mark: 0x200, table: 102, rate: 90 },
  { name: 'wan3', far: 'inet3', ip: '10.71.3.2', gw: '10.71.3.1', mark: 0x300, table: 103, down: true },
];
const [WAN1, WAN2, WAN3] = LINES;
const WAN_LINES = 'wan1:0x100,wan2:0x200:400MB,wan3:0x300';

const inRouter = (...args) => execFileSync('ip', ['netns', 'exec', RT, ...args], { encoding: 'utf8' });

function buildRouter() {
  const rt = netns.addNetns(RT);
  const sysctl = (...kv) => inRouter('sysctl', '-qw', ...kv);
  sysctl('net.ipv4.conf.all.rp_filter=0', 'net.ipv4.conf.default.rp_filter=0');
  const link = (near, far, nearAddr, farAddr) => {
    netns.addVeth(far, near, { up: false });
    rt.moveIn(near);
    rt.ip('addr', 'add', `${nearAddr}/24`, 'dev', near);
    netns.addAddress(far, `${farAddr}/24`);
    for (const [run, dev] of [[rt.ip, near], [netns.ip, far]]) {
      run('link', 'set', 'dev', dev, 'mtu', '1500', 'gso_max_size', '1500', 'up');
    }
  };
  link('lan0', 'lanc', LAN, '192.168.71.2');
  for (const l of LINES) {
    link(l.name, l.far, l.ip, l.gw);
    if (l.down) {
      rt.ip('link', 'set', l.name, 'down');
      continue;
    }
    rt.ip('route', 'add', 'default', 'via', l.gw, 'dev', l.name, 'table', String(l.table));
    rt.ip('rule', 'add', 'pref', String(l.table), 'fwmark', `0x${l.mark.toString(16)}`, 'lookup', String(l.table));
    // Downloads queue where the Internet sends into the link, uploads where the router does.
    netns.shapeSending(l.far, { rate: `${l.rate}mbit` });
    netns.shapeSending(l.name, { rate: `${l.rate}mbit`, netns: RT });
  }
  // Unmarked traffic takes the first line.
  rt.ip('route', 'add', 'default', 'via', WAN1.gw, 'dev', WAN1.name);
  execFileSync('ip', ['netns', 'exec', RT, 'nft', '-f', '-'], {
    input: `table ip nat {
      chain post {
        type nat hook postrouting priority srcnat; policy accept;
        oifname { "wan1", "wan2", "wan3" } masquerade
      }
    }\n`,
  });
  for (const a of ['2', '20', '21', '30', '31', '32', '40', '41']) netns.addAddress('lo', `198.51.100.${a}/32`);
}

// The address part of "a.b.c.d:port".
const hostOf = (remote) => remote.replace(/:\d+$/, '').replace(/^::ffff:/, '');

describe('WAN lines on a two-uplink router', { skip: netns.needsNamespace }, () => {
  let world, svc;

  before(async () => {
    netns.setCongestionControl('reno');
    buildRouter();
    world = await startOutsideWorld({ nodes: { addresses: [NODE], http2: false }, at: internet });
    answerAsTheInternet();
    svc = await startInRouter(8765, {
      WAN_LINES,
      WAN_TIMEOUT: '4',
      WAN_THREADS: '4',
    });
  });

  after(async () => {
    await svc?.stop();
    await world?.close();
  });

  function answerAsTheInternet() {
    world.reset();
    world.doh.cloudflare.mode = { body: answerJSON([NODE]) };
    world.doh.alidns.mode = { body: '[]' };
    world.echo.tencent.answer = (t, info) => ok(JSON.stringify({ ip: hostOf(info.remote) }));
    world.info.ipapi.answer = (ip) =>
      json({ status: 'success', country: 'Testland', city: `City-${ip}`, isp: `ISP ${ip}`, as: '', query: ip });
  }

  function startInRouter(port, env) {
    return startServer({ bin: 'ip', args: ['netns', 'exec', RT, BIN], host: LAN, port, env: { ...world.env, ...env } });
  }

  const compare = (query) => openStream(svc, query, { path: '/api/wan/compare' });

  // The events of a finished comparison, cut at each "line" event that starts or skips a line.
  function perLine(events) {
    const lines = [];
    for (const e of events) {
      if (e.name === 'line' && e.json.status !== 'done') lines.push({ line: e.json.line, events: [] });
      if (lines.length && !['comparison', 'complete'].includes(e.name)) lines.at(-1).events.push(e);
    }
    return lines;
  }

  test('the lines: configured ones with their marks and budgets, a down one as down', async () => {
    const r = await svc.request('/api/wan/lines');
    assert.equal(r.status, 200);
    assert.equal(
      r.text(),
      '{"lines":[{"name":"wan1","ipv4":"10.71.1.2","up":true,"mark":256,"budget_bytes":0,"ipv6":""},' +
        '{"name":"wan2","ipv4":"10.71.2.2","up":true,"mark":512,"budget_bytes":400000000,"ipv6":""},' +
        '{"name":"wan3","ipv4":"10.71.3.2","up":false,"mark":768,"budget_bytes":0,"ipv6":""}],"configured":true}\n',
    );
  });

  test('unset, the lines are the WAN-side interfaces that are up, with WAN_MARK and WAN_BUDGET; an unusable entry is reported', async () => {
    const other = await startInRouter(8766, { WAN_LINES: 'bogus:x', WAN_MARK: '0x10', WAN_BUDGET: '1G' });
    try {
      await other.stdout.waitFor(/WAN_LINES/);
      assert.ok(other.stdout.lines.includes('[tarnvale] WAN_LINES: ignored "bogus:x": bad mark'), other.stdout.lines.join('\n'));
      const r = await other.request('/api/wan/lines');
      assert.equal(
        r.text(),
        '{"lines":[{"name":"wan1","ipv4":"10.71.1.2","up":true,"mark":16,"budget_bytes":1000000000,"ipv6":""},' +
          '{"name":"wan2","ipv4":"10.71.2.2","up":true,"mark":16,"budget_bytes":1000000000,"ipv6":""}],"configured":false}\n',
      );
    } finally {
      await other.stop();
    }
  });

  test('each line\'s egress shows its own source address; without an echo answer it is unavailable; a bad iface is a 400', async () => {
    answerAsTheInternet();
    for (const l of [WAN1, WAN2]) {
      const r = await svc.request(`/api/wan/egress?iface=${l.name}`);
      assert.equal(r.status, 200);
      assert.equal(
        r.text(),
        `{"iface":"${l.name}","local_ip":"${l.ip}","public_ip":"${l.ip}","isp":"ISP ${l.ip}",` +
          `"location":"Testland City-${l.ip}","status":"ok"}\n`,
      );
    }
    // The echo saw each line's own source address, and the information service was asked through the line too.
    assert.deepEqual(world.echo.tencent.requests.map((q) => hostOf(q.remote)), [WAN1.ip, WAN2.ip]);
    assert.deepEqual(world.info.ipapi.requests.map((q) => hostOf(q.remote)), [WAN1.ip, WAN2.ip]);

    world.echo.tencent.answer = () => ({ status: 500, body: 'down' });
    const none = await svc.request('/api/wan/egress?iface=wan1');
    assert.equal(none.text(), '{"iface":"wan1","local_ip":"10.71.1.2","public_ip":"","isp":"","location":"","status":"unavailable"}\n');
    answerAsTheInternet();

    for (const [query, body] of [
      ['', '{"error":"missing iface"}'],
      ['?iface=', '{"error":"missing iface"}'],
      ['?iface=eth9', '{"error":"unknown line: eth9"}'],
    ]) {
      const r = await svc.request(`/api/wan/egress${query}`);
      assert.equal(r.status, 400, query);
      assert.equal(r.text(), `${body}\n`, query);
    }
    const bad = await svc.request('/api/wan/compare?lines=wan1,nope');
    assert.equal(bad.status, 400);
    assert.equal(bad.text(), '{"error":"unknown line: nope"}\n');
  });

  test('a comparison runs each line\'s own WAN test over its own link; 409 while it runs', async (t) => {
    answerAsTheInternet();
    const s = compare('?lines=wan1,wan2&dl=1&ul=1&latency=1&threads=4');
    await s.waitFor((e) => e.name === 'phase' && e.json.phase === 'download');
    const busy = [];
    for (const p of ['/api/wan/compare?lines=wan1', '/api/wan/test?dl=0&ul=0&latency=0']) {
      const r = await svc.request(p);
      busy.push([p, r.status, r.text()]);
    }
    await s.done;
    assert.equal(s.status, 200);
    assert.equal(s.headers['content-type'], 'text/event-stream');
    for (const [p, status, text] of busy) {
      assert.equal(status, 409, p);
      assert.equal(text, '{"error":"test already running"}\n', p);
    }

    const lines = perLine(s.events);
    const say = JSON.stringify(s.events.filter((e) => !['progress', 'loaded'].includes(e.name)));
    assert.deepEqual(lines.map((l) => l.line), ['wan1', 'wan2'], say);
    assert.deepEqual(s.events.slice(-2).map((e) => e.name), ['comparison', 'complete'], say);
    assert.equal(s.events.at(-1).data, '{"status":"ok"}');
    assert.ok(!s.events.slice(0, -1).some((e) => e.name === 'complete'), say);

    const rows = s.events.at(-2).json;
    const figures = [];
    for (const [i, l] of [WAN1, WAN2].entries()) {
      const ev = lines[i].events;
      const names = ev.map((e) => e.name).filter((n) => n !== 'progress' && n !== 'loaded');
      assert.deepEqual(names, [
        'line', 'egress', 'phase', 'endpoint', 'phase', 'result',
        'phase', 'result', 'responsiveness', 'insight',
        'phase', 'result', 'responsiveness', 'insight', 'line',
      ], say);
      assert.equal(ev[0].data, `{"line":"${l.name}","index":${i},"count":2,"status":"start"}`);
      assert.equal(ev[1].json.public_ip, l.ip);
      const done = ev.at(-1).json;
      assert.deepEqual([done.line, done.index, done.count, done.status], [l.name, i, 2, 'done']);
      const result = (phase) => ev.find((e) => e.name === 'result' && e.json.phase === phase).json.data;
      assert.deepEqual(done.result.download, result('download'));
      assert.deepEqual(done.result.upload, result('upload'));
      const insights = ev.filter((e) => e.name === 'insight').map((e) => e.json);
      // Bound to the line, and the line's budget split over its two rounds.
      assert.deepEqual(insights.map((x) => [x.iface, x.budget_bytes]),
        l === WAN2 ? [['wan2', 200000000], ['wan2', 200000000]] : [['wan1', 0], ['wan1', 0]]);

      const row = rows.lines[i];
      assert.equal(row.line, l.name);
      assert.equal(row.public_ip, l.ip);
      assert.equal(row.isp, `ISP ${l.ip}`);
      assert.equal(row.download_mbps, done.result.download.mbps);
      assert.equal(row.upload_mbps, done.result.upload.mbps);
      assert.equal(row.latency_ms, done.result.latency.median);
      assert.equal(row.fault, false);
      figures.push(`${l.name}: download ${row.download_mbps} Mbps, upload ${row.upload_mbps} Mbps (shaped ${l.rate} Mbit/s)`);
    }
    t.diagnostic(figures.join('; '));
    assert.deepEqual(rows.warnings, []);
    for (const [i, l] of [WAN1, WAN2].entries()) {
      const down = rows.lines[i].download_mbps;
      assert.ok(Math.abs(down - l.rate) <= 0.15 * l.rate, `${l.name}: ${down} Mbps against ${l.rate} Mbit/s; ${figures}`);
    }
  });

  test('a comparison tells every event the WAN test of that line tells, but its "complete"', async () => {
    answerAsTheInternet();
    const names = (events) => events.map((e) => e.name).filter((n) => n !== 'progress' && n !== 'loaded');
    const single = openStream(svc, '?iface=wan2&dl=0&ul=0&latency=1');
    await single.done;
    // The WAN test through a line takes its mark: unmarked, the router would send wan2's
    // address out of wan1 and masquerade it.
    const seen = [...world.doh.cloudflare.requests, ...world.nodes.requests].map((q) => hostOf(q.remote));
    assert.ok(seen.length > 0 && seen.every((a) => a === WAN2.ip), JSON.stringify(seen));
    const s = compare('?lines=wan2&dl=0&ul=0&latency=1');
    await s.done;
    const [line] = perLine(s.events);
    assert.deepEqual(names(line.events).slice(2, -1), names(single.events).slice(0, -1));
    assert.equal(single.events.at(-1).name, 'complete');
    assert.equal(s.events.at(-3).json.result.selected_endpoint.ip, single.events.at(-1).json.result.selected_endpoint.ip);
  });

  test('with the second line\'s mark routed over the first link both lines show one public address, and the warning says so', async () => {
    answerAsTheInternet();
    const rt = (...a) => netns.ip('-n', RT, ...a);
    rt('rule', 'del', 'pref', String(WAN2.table));
    rt('rule', 'add', 'pref', String(WAN2.table), 'fwmark', '0x200', 'lookup', String(WAN1.table));
    let s, egress;
    try {
      egress = (await svc.request('/api/wan/egress?iface=wan2')).json();
      s = compare('?lines=wan1,wan2&dl=0&ul=0&latency=0');
      await s.done;
    } finally {
      rt('rule', 'del', 'pref', String(WAN2.table));
      rt('rule', 'add', 'pref', String(WAN2.table), 'fwmark', '0x200', 'lookup', String(WAN2.table));
    }
    assert.equal(egress.local_ip, WAN2.ip);
    assert.equal(egress.public_ip, WAN1.ip);
    const rows = s.events.find((e) => e.name === 'comparison').json;
    assert.deepEqual(rows.lines.map((r) => r.public_ip), [WAN1.ip, WAN1.ip]);
    assert.deepEqual(rows.warnings, [`线路 wan1 与 wan2 的公网出口相同（${WAN1.ip}），策略路由可能未生效`]);
  });

  test('a line that is down is skipped with fault true', async () => {
    answerAsTheInternet();
    const s = compare('?lines=wan3,wan1&dl=0&ul=0&latency=0');
    await s.done;
    const lines = perLine(s.events);
    assert.deepEqual(lines.map((l) => l.events.map((e) => e.name)), [['line'], ['line', 'egress', 'phase', 'endpoint', 'line']]);
    assert.equal(lines[0].events[0].data, '{"line":"wan3","index":0,"count":2,"status":"skipped"}');
    const rows = s.events.find((e) => e.name === 'comparison').json;
    assert.deepEqual(rows.lines[0], {
      line: 'wan3', public_ip: '', isp: '', download_mbps: null, upload_mbps: null, latency_ms: null,
      loaded_down_ms: null, loaded_up_ms: null, grade: null, cpu_bound: null, fault: true,
    });
    assert.equal(rows.lines[1].fault, false);
    assert.deepEqual(rows.warnings, ['线路 wan3 未接通（接口不存在、未启用或没有 IPv4 地址），已跳过']);
    // No request left through the down line's address.
    assert.ok(!world.echo.tencent.requests.some((q) => hostOf(q.remote) === WAN3.ip));

    // Without a list, every line in the configured order.
    const all = compare('?dl=0&ul=0&latency=0');
    await all.done;
    assert.deepEqual(perLine(all.events).map((l) => [l.line, l.events[0].json.status]),
      [['wan1', 'start'], ['wan2', 'start'], ['wan3', 'skipped']]);
  });

  test('a scheduled run tests each line of SCHEDULE_LINES in turn, one record per line with its own ISP; a down line is skipped, an unknown one reported', async () => {
    answerAsTheInternet();
    // SCHEDULE_EVERY 10m with the waits 600 times shorter (a test build's switch): a run about every second.
    const sched = await startInRouter(8767, {
      WAN_LINES, WAN_TIMEOUT: '1', WAN_THREADS: '2',
      SCHEDULE_EVERY: '10m', TARNVALE_TEST_SCHEDULE_SPEEDUP: '600', SCHEDULE_LINES: 'wan2,nope,wan3,wan1',
    });
    try {
      await sched.stdout.waitFor(/SCHEDULE_LINES/);
      const log = () => sched.stdout.lines.join('\n');
      assert.ok(sched.stdout.lines.includes('[tarnvale] SCHEDULE_LINES: ignored "nope": not a WAN line'), log());
      assert.ok(!/the default line is tested/.test(log()), log());
      const s = (await sched.request('/api/schedule')).json();
      assert.deepEqual(s.lines, ['wan2', 'wan3', 'wan1']);
      await sched.stdout.waitFor((l) => l === '[tarnvale] schedule: line wan3 is down, skipped', { timeoutMs: 30000 });
      let recs;
      for (const start = Date.now(); ; await sleep(100)) {
        recs = (await (await sched.request('/api/history')).json()).records;
        if (recs.length >= 2) break;
        assert.ok(Date.now() - start < 30000, `two records: ${JSON.stringify(recs)}`);
      }
      // The history lists the newest first: the run's records in the order of SCHEDULE_LINES.
      const run = recs.slice(-2).reverse();
      assert.deepEqual(run.map((r) => [r.type, r.line, r.source, r.egress_isp]),
        [['wan', 'wan2', 'schedule', `ISP ${WAN2.ip}`], ['wan', 'wan1', 'schedule', `ISP ${WAN1.ip}`]], JSON.stringify(run));
      for (const r of run) {
        assert.ok(r.download_mbps > 0 && r.upload_mbps > 0 && r.latency_ms > 0, JSON.stringify(r));
        assert.equal(r.endpoint, NODE);
      }
      // Each line's rounds left through that line, marked: the fakes saw both source addresses.
      const seen = new Set(world.nodes.requests.map((q) => hostOf(q.remote)));
      assert.deepEqual([...seen].sort(), [WAN1.ip, WAN2.ip]);
    } finally {
      await sched.stop();
    }
  });

  test('a client that leaves ends the whole comparison within a second', async () => {
    answerAsTheInternet();
    const s = compare('?lines=wan1,wan2&dl=1&ul=1&latency=0&threads=4');
    await s.waitFor((e) => e.name === 'progress' && e.json.phase === 'download');
    const before = world.nodes.requests.length;
    s.abort();
    const start = Date.now();
    for (;;) {
      const status = (await svc.request('/api/status')).json();
      if (!status.running) break;
      assert.ok(Date.now() - start < 1000, 'still running after 1 s');
      await sleep(20);
    }
    const took = Date.now() - start;
    // The second line never started.
    await sleep(300);
    const later = world.nodes.requests.slice(before);
    assert.ok(!later.some((q) => hostOf(q.remote) === WAN2.ip), JSON.stringify(later.map((q) => q.remote)));
    assert.ok(took < 1000, `${took} ms`);
  });
});
