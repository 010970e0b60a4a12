// /api/connection against fakes of the resolvers, the measurement node, the three public-IP
// echo services and the two information services (TLS from a test authority, plain HTTP where
// the services use it), inside a private namespace. Each scenario starts its own service,
// since the answer is cached for 60 seconds.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { RFC3339, startServer, tmpDir } from './lib/harness.mjs';
import * as netns from './lib/netns.mjs';
import { startOutsideWorld } from './lib/world.mjs';
import { listJSON } from './fakes/doh.mjs';
import { ok, stall, status } from './fakes/echo.mjs';
import { json } from './fakes/ipinfo.mjs';

const NODE = '127.0.0.2';
const FIELDS = '?fields=status,message,country,regionName,city,district,isp,as,query';

describe('connection information', { skip: netns.needsNamespace }, () => {
  let world, doh, info, echo, node, dns;
  const services = [];

  const start = async (env = {}) => {
    const svc = await startServer({ env: { ...world.env, ...env } });
    services.push(svc);
    return svc;
  };
  const connection = async (svc, headers = {}) => {
    const res = await svc.request('/api/connection', { headers, timeoutMs: 30000 });
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'application/json');
    assert.ok(res.text().endsWith('}\n'));
    return res.json();
  };
  const allRequests = () =>
    doh.cloudflare.requests.length + doh.alidns.requests.length + info.requestCount() + echo.requestCount() + node.requests.length + dns.queries.length;

  before(async () => {
    // A DNS responder that knows no name: nothing resolves through the system resolver.
    world = await startOutsideWorld({ nodes: { addresses: [NODE], handler: (req, res) => res.end('x'.repeat(32)) }, dns: {} });
    ({ doh, info, echo, nodes: node, dns } = world);
  });

  beforeEach(() => {
    world.reset();
    doh.cloudflare.mode = { body: listJSON([NODE]) };
    doh.alidns.mode = { status: 500 };
  });

  after(async () => {
    for (const s of services) await s.stop();
    await world?.close();
  });

  test('public address from the second Tencent try; Baidu describes both sides; then cached', async () => {
    // Try 1 answers 500 with an address in a valid body: not taken. Try 2 (http) is a script.
    echo.tencent.answer = (t) =>
      t === 1 ? status(500, '{"ip":"198.51.100.1"}') : t === 2 ? ok('QZOutputJson={"s":"o","t":1,"ip":"203.0.113.9"};') : status(404);
    info.baidu.answer = (ip) =>
      ip === NODE
        ? json({ status: '0', data: [{ location: ' 节点城市 ', origip: '' }] })
        : json({ status: '0', data: [{ location: ' Example City ', origip: ' ', OriginQuery: ip }] });
    const svc = await start({ WAN_BIND_IP: ' 10.1.1.1 ', WAN_STRICT: 'yes', WAN_MARK: '0x10' });
    const first = await connection(svc);

    assert.deepEqual(Object.keys(first), [
      'status', 'updated_at', 'cache_ttl_seconds', 'router', 'client', 'server', 'selected_endpoint', 'route', 'access_ip', 'router_ip',
    ]);
    assert.equal(first.status, 'ok');
    assert.match(first.updated_at, RFC3339);
    assert.equal(first.cache_ttl_seconds, 60);
    assert.deepEqual(first.router, {});
    assert.deepEqual(first.client, { status: 'ok', ip: '203.0.113.9', location: 'Example City' });
    assert.deepEqual(first.server, { status: 'ok', ip: NODE, location: '节点城市' });
    assert.equal(first.selected_endpoint.ip, NODE);
    assert.equal(first.selected_endpoint.description, '节点城市');
    assert.deepEqual(first.route, { interface: 'auto', bind_ip: '10.1.1.1', mark: 16, strict: true, egress_ip: '203.0.113.9' });
    assert.equal(first.access_ip, '127.0.0.1');
    assert.equal(first.router_ip, '127.0.0.1');

    assert.deepEqual(echo.tencent.requests.map((r) => r.try), [1, 2]);
    assert.equal(echo.letv.requests.length + echo.qq.requests.length, 0);
    assert.equal(echo.tencent.requests[0].headers['user-agent'], 'Tarnvale/1.1.0');
    // Discovery describes the node, then the client side, then the server side.
    assert.deepEqual(info.baidu.requests.map((r) => r.ip), [NODE, '203.0.113.9', NODE]);
    assert.equal(info.ipapi.requests.length, 0);

    // Within the minute: no network work at all, the same record, per-request addresses.
    const before = allRequests();
    const second = await connection(svc, { 'X-Real-IP': '  192.0.2.10  ', 'X-Server-Addr': ' 192.168.1.1 ' });
    assert.equal(allRequests(), before);
    assert.equal(second.updated_at, first.updated_at);
    assert.equal(second.cache_ttl_seconds, 60);
    assert.equal(second.access_ip, '192.0.2.10');
    assert.equal(second.router_ip, '192.168.1.1');
    const { access_ip: a1, router_ip: r1, ...rest1 } = first;
    const { access_ip: a2, router_ip: r2, ...rest2 } = second;
    assert.deepEqual(rest2, rest1);

    // Proxy header rules, all on the cached record.
    const cases = [
      [{ 'X-Forwarded-For': '192.0.2.10, 10.0.0.1' }, '192.0.2.10'],
      [{ 'X-Forwarded-For': ' 192.0.2.11 ' }, '192.0.2.11'],
      [{ 'X-Real-IP': '   ', 'X-Forwarded-For': '192.0.2.12' }, '192.0.2.12'],
      [{ 'X-Real-IP': 'not-an-address' }, 'not-an-address'],
      [{ 'X-Forwarded-For': ', 10.0.0.1' }, undefined],
      [{ 'X-Forwarded-For': '   ' }, '127.0.0.1'],
      [{}, '127.0.0.1'],
    ];
    for (const [headers, want] of cases) {
      const body = await connection(svc, headers);
      assert.equal(body.access_ip, want, JSON.stringify(headers));
      assert.equal('access_ip' in body, want !== undefined, JSON.stringify(headers));
      assert.equal(body.router_ip, '127.0.0.1');
    }
    assert.equal(allRequests(), before);
  });

  test('echo fall-throughs: oversized Tencent bodies, LeTV remote, Baidu status as a number, ip-api', async () => {
    // The address sits past the 8192-byte cut in every Tencent answer.
    echo.tencent.answer = () => ok(`${' '.repeat(9000)}{"ip":"198.51.100.2"}`);
    echo.letv.answer = () => ok('{"host":"","remote":"203.0.113.10"}', 'application/json');
    info.baidu.answer = () => json('{"status":0,"data":[{"location":"x"}]}');
    info.ipapi.answer = (ip) =>
      json({ status: 'success', country: 'China', regionName: 'Zhejiang', city: 'Hangzhou', district: '', isp: ' Example Telecom ', as: 'AS64500 EXAMPLE-NET', query: ip });
    const svc = await start();
    const body = await connection(svc);
    assert.deepEqual(body.client, {
      status: 'ok', ip: '203.0.113.10', isp: 'Example Telecom', asn: 'AS64500 EXAMPLE-NET', location: 'China Zhejiang Hangzhou',
    });
    assert.equal(body.status, 'ok');
    assert.deepEqual(echo.tencent.requests.map((r) => r.try), [1, 2, 3, 4]);
    assert.equal(echo.letv.requests.length, 1);
    assert.equal(echo.qq.requests.length, 0);
    const own = info.ipapi.requests.find((r) => r.ip === '203.0.113.10');
    assert.equal(own.url, `/json/203.0.113.10${FIELDS}`);
    assert.equal(own.headers['user-agent'], 'Tarnvale/1.1.0');
    // The server side: ip-api's answer for the node, described the same way.
    assert.deepEqual(body.server, { status: 'ok', ip: NODE, isp: 'Example Telecom', asn: 'AS64500 EXAMPLE-NET', location: 'China Zhejiang Hangzhou' });
    assert.equal(body.selected_endpoint.description, 'Example Telecom (AS64500) · Hangzhou, China');
  });

  test('QQ digit scan, Baidu without data, ip-api "fail": the known address alone', async () => {
    echo.tencent.answer = () => status(500, '{"ip":"198.51.100.3"}');
    echo.letv.answer = () => status(502, '203.0.113.11');
    echo.qq.answer = () => ok('1.2.3.4:80');
    info.baidu.answer = () => json({ status: '0', data: [] });
    info.ipapi.answer = () => json({ status: 'fail', message: 'private range', query: '1.2.3.4' });
    const svc = await start();
    const body = await connection(svc);
    assert.deepEqual(body.client, { status: 'ok', ip: '1.2.3.4' });
    assert.equal(body.route.egress_ip, '1.2.3.4');
    assert.deepEqual(body.server, { status: 'ok', ip: NODE });
    assert.deepEqual(info.baidu.requests.map((r) => r.url).slice(1, 2), [
      '/api.php?co=&resource_id=6006&oe=utf8&query=1.2.3.4',
    ]);
  });

  test('nothing known and the default endpoint: degraded, both sides unavailable', async () => {
    const svc = await start({ WAN_UL_URL: 'https://elsewhere.example.test/up' });
    const body = await connection(svc);
    const { updated_at: updated, ...rest } = body;
    assert.match(updated, RFC3339);
    assert.deepEqual(rest, {
      status: 'degraded',
      cache_ttl_seconds: 60,
      router: {},
      client: { status: 'unavailable' },
      server: { status: 'unavailable' },
      selected_endpoint: { source: 'default_dns', status: 'degraded' },
      route: { interface: 'auto', mark: 0, strict: false },
      access_ip: '127.0.0.1',
      router_ip: '127.0.0.1',
    });
    // Baidu and ip-api were asked about the caller's own address: no query, no path segment.
    assert.deepEqual(info.baidu.requests.map((r) => r.url), ['/api.php?co=&resource_id=6006&oe=utf8']);
    assert.deepEqual(info.ipapi.requests.map((r) => r.url), [`/json/${FIELDS}`]);
    assert.equal(node.requests.length, 0);
  });

  test('a deadline passing during a rebuild: the answer comes and the poorer record is cached', async () => {
    doh.cloudflare.mode = { stall: true };
    doh.alidns.mode = { stall: true };
    echo.tencent.answer = () => stall(); // 4 tries of 4 s would take 16 s
    const svc = await start();
    const started = Date.now();
    const body = await connection(svc);
    const took = Date.now() - started;
    assert.ok(took < 14000, `took ${took} ms`);
    assert.equal(body.status, 'degraded');
    assert.deepEqual(body.client, { status: 'unavailable' });
    assert.deepEqual(body.selected_endpoint, { source: 'default_dns', status: 'degraded' });
    // Stored for its minute even so.
    const again = await connection(svc);
    assert.equal(again.updated_at, body.updated_at);
  });

  test('the router model comes from the release file', async () => {
    // A private overlay over /etc (inside this mount namespace only) holds the file; the
    // namespace's own hosts and resolver files are mounted back on top.
    const dir = tmpDir('tarnvale-etc-');
    fs.mkdirSync(path.join(dir, 'upper'));
    fs.mkdirSync(path.join(dir, 'work'));
    execFileSync('mount', ['-t', 'overlay', 'overlay', '-o', `lowerdir=/etc,upperdir=${dir}/upper,workdir=${dir}/work`, '/etc']);
    execFileSync('mount', ['--bind', process.env.TARNVALE_NETNS_HOSTS, '/etc/hosts']);
    execFileSync('mount', ['--bind', process.env.TARNVALE_NETNS_RESOLV, '/etc/resolv.conf']);
    fs.writeFileSync('/etc/release', 'MODELNAME="X1"\n#MODELTYPE=Y\nVERSION = 2\nFIRMWARENAME=fw\n');
    const svc = await start();
    const body = await connection(svc);
    assert.deepEqual(body.router, { model_name: 'X1', firmware: 'fw' });
  });
});
