// Endpoint discovery through /api/wan/nodes, against fakes of both DNS-over-HTTPS resolvers,
// the measurement nodes, the two information services (TLS from a test authority) and a local
// DNS responder for the system-resolver path, all inside a private namespace whose /etc/hosts
// maps the service hosts to loopback addresses. The measurement host itself is only known to
// the DNS responder, so the system-resolver path really asks a name server.

import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { sleep, startServer } from './lib/harness.mjs';
import * as netns from './lib/netns.mjs';
import { MEASURE_HOST as HOST, startOutsideWorld } from './lib/world.mjs';
import { DNS_ADDRESS, startDns } from './fakes/dns.mjs';
import { answerJSON, listJSON } from './fakes/doh.mjs';
import { json } from './fakes/ipinfo.mjs';

const NODES = ['127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5', '127.0.0.6'];
const SYSTEM_NODE = '127.0.0.4'; // what the DNS responder answers for HOST
const WARN_HOSTS = '测速 URL host 不一致或不可解析，使用系统默认 DNS';
const WARN_PROBES = '候选节点探测不可用，仍固定到首个候选 IP';
const WARN_NOTHING = 'DoH 与系统 DNS 均未解析到可用节点，使用默认 DNS';

const addressOf = (info) => info.local.slice(0, info.local.lastIndexOf(':')).replace(/^::ffff:/, '');
const remoteOf = (info) => info.remote.slice(0, info.remote.lastIndexOf(':')).replace(/^::ffff:/, '');

describe('endpoint discovery', { skip: netns.needsNamespace }, () => {
  let world, doh, info, echo, nodes, dns, svc;
  // Per node address: { status, delayMs, stall }.
  let nodeMode = {};

  const nodesList = async (query = '', s = svc) => {
    const res = await s.request(`/api/wan/nodes${query}`, { timeoutMs: 30000 });
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'application/json');
    assert.ok(res.text().endsWith('}\n'));
    return res;
  };
  const probesOf = (ip) => nodes.requests.filter((r) => addressOf(r) === ip);
  const outsideRequests = () =>
    doh.cloudflare.requests.length + doh.alidns.requests.length + info.requestCount() + echo.requestCount() + nodes.requests.length;

  before(async () => {
    // The hosts file maps every outside host but the measurement host, which only the DNS
    // responder knows.
    world = await startOutsideWorld({
      nodes: {
        addresses: NODES,
        handler: async (req, res, i) => {
          const m = nodeMode[addressOf(i)] ?? {};
          if (m.stall) return;
          if (m.delayMs) await sleep(m.delayMs);
          res.writeHead(m.status ?? 200, { 'content-type': 'application/octet-stream' });
          res.end('x'.repeat(32));
        },
      },
      dns: { [HOST]: SYSTEM_NODE },
    });
    ({ doh, info, echo, nodes, dns } = world);
    svc = await startServer({ env: world.env });
  });

  beforeEach(() => {
    world.reset();
    nodeMode = {};
  });

  after(async () => {
    await svc?.stop();
    await world?.close();
  });

  test('two resolvers merge in arrival order; reachable nodes first, fastest first', async () => {
    doh.cloudflare.mode = { body: answerJSON(['127.0.0.2', '127.0.0.3', '127.0.0.4'], { cname: 'edge.example.net.' }) };
    doh.alidns.mode = { body: listJSON(['127.0.0.4', '127.0.0.5', '127.0.0.4']), delayMs: 300 };
    nodeMode = { '127.0.0.3': { delayMs: 150 }, '127.0.0.4': { status: 503 }, '127.0.0.5': { status: 399 } };
    info.baidu.answer = (ip) =>
      ip === '127.0.0.2' ? json({ status: '0', data: [{ location: ' 杭州 电信 ', origip: ip }] }) : json({ status: 0, data: [] });
    info.ipapi.answer = (ip) =>
      ip === '127.0.0.3'
        ? json({ status: 'success', isp: 'Example Telecom Group Co., Ltd.', as: 'AS64500 EXAMPLE-NET', city: 'Hangzhou', regionName: 'Zhejiang', country: 'China', query: ip })
        : json({ status: 'fail', message: 'reserved range' });

    const body = (await nodesList()).json();
    assert.equal(body.host, HOST);
    assert.equal(body.default_dns, false);
    assert.equal(body.warnings, undefined);
    // Both fast nodes first (in either order), then the slow one, then the failed one.
    const order = body.candidates.map((c) => c.ip);
    assert.deepEqual(order.slice(0, 2).sort(), ['127.0.0.2', '127.0.0.5'], JSON.stringify(order));
    assert.deepEqual(order.slice(2), ['127.0.0.3', '127.0.0.4'], JSON.stringify(order));
    assert.deepEqual(body.candidates.map((c) => [c.status, c.source]), [['ok', 'doh'], ['ok', 'doh'], ['ok', 'doh'], ['degraded', 'doh']]);
    const byIp = Object.fromEntries(body.candidates.map((c) => [c.ip, c]));
    assert.equal(byIp['127.0.0.4'].error, 'HTTP 503');
    assert.equal(byIp['127.0.0.4'].rtt_ms, undefined);
    assert.ok(byIp['127.0.0.3'].rtt_ms >= 150, JSON.stringify(byIp['127.0.0.3']));
    for (const c of body.candidates.filter((x) => x.status === 'ok')) {
      assert.equal(typeof c.rtt_ms, 'number');
      assert.equal(Math.round(c.rtt_ms * 100) / 100, c.rtt_ms);
      assert.equal(c.error, undefined);
    }
    assert.equal(byIp['127.0.0.2'].description, '杭州 电信');
    assert.equal(byIp['127.0.0.3'].description, 'Example Telecom (AS64500) · Hangzhou, China');
    assert.equal(byIp['127.0.0.4'].description, undefined);
    // The selected endpoint is the first candidate, without its error field.
    const first = body.candidates[0];
    // Either fast node may come first; only the one with a description carries the key.
    const want = { ip: first.ip, description: first.description, rtt_ms: first.rtt_ms, source: 'doh', status: 'ok' };
    if (want.description === undefined) delete want.description;
    assert.deepEqual(body.selected_endpoint, want);
    assert.deepEqual(Object.keys(body), ['host', 'candidates', 'selected_endpoint', 'default_dns']);

    // The resolver requests as the resolvers expect them.
    const [cf] = doh.cloudflare.requests;
    assert.equal(cf.url, `/dns-query?name=${HOST}&type=A`);
    assert.equal(cf.headers.accept, 'application/dns-json');
    assert.equal(cf.headers['user-agent'], 'Tarnvale');
    const [ali] = doh.alidns.requests;
    assert.equal(ali.url, `/resolve?name=${HOST}&type=A&short=1`);
    assert.notEqual(ali.headers.accept, 'application/dns-json');
    assert.equal(ali.headers['user-agent'], 'Tarnvale');
    // One probe per candidate, pinned to it under the host's name, with the service headers.
    for (const ip of ['127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5']) {
      const probes = probesOf(ip);
      assert.equal(probes.length, 1, ip);
      const p = probes[0];
      assert.equal(p.path, '/api/v1/gm/small');
      assert.equal(p.headers[':authority'] ?? p.headers.host, HOST);
      assert.equal(p.headers['user-agent'], 'Tarnvale/1.1.0');
      assert.equal(p.headers.accept, '*/*');
      assert.equal(p.headers['accept-encoding'], 'identity');
    }
    // Descriptions ask Baidu first, then ip-api, for each address in turn.
    assert.deepEqual(info.baidu.requests.map((r) => r.ip), ['127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5']);
    assert.deepEqual(info.ipapi.requests.map((r) => r.ip), ['127.0.0.3', '127.0.0.4', '127.0.0.5']);
    assert.equal(info.baidu.requests[0].headers['user-agent'], 'Tarnvale/1.1.0');
    assert.equal(dns.queries.length, 0, 'no system lookup when DNS-over-HTTPS answered');
  });

  test('thousands of addresses from the resolvers: 16 candidates, 16 descriptions and probes', async () => {
    // 127.1.0.0/16 is loopback too; nothing listens there, so those probes are refused at once.
    const others = (from, n) => Array.from({ length: n }, (_, i) => `127.1.${(from + i) >> 8}.${(from + i) & 255}`);
    const cloudflare = [...NODES, ...others(0, 2000)];
    const alidns = others(5000, 2000);
    doh.cloudflare.mode = { body: answerJSON(cloudflare) };
    doh.alidns.mode = { body: listJSON(alidns) };

    const body = (await nodesList()).json();
    const ips = body.candidates.map((c) => c.ip);
    assert.equal(ips.length, 16);
    assert.equal(new Set(ips).size, 16);
    // Whichever answer came first gives its first addresses, in its order.
    const first = ips[0] === cloudflare[0] || NODES.includes(ips[0]) ? cloudflare : alidns;
    assert.deepEqual(ips.slice().sort(), first.slice(0, 16).sort());
    const reachable = NODES.filter((n) => ips.includes(n));
    assert.deepEqual(body.candidates.filter((c) => c.status === 'ok').map((c) => c.ip).sort(), reachable);
    assert.equal(nodes.requests.length, reachable.length);
    const described = new Set([...info.baidu.requests, ...info.ipapi.requests].map((r) => r.ip));
    assert.deepEqual([...described].sort(), ips.slice().sort());
  });

  test('all probes failing: discovery order, first one selected, second warning', async () => {
    doh.cloudflare.mode = { body: listJSON(['127.0.0.3', '127.0.0.2']) };
    doh.alidns.mode = { body: answerJSON(['127.0.0.9']), delayMs: 200 }; // nothing listens there
    nodeMode = { '127.0.0.2': { status: 500 }, '127.0.0.3': { status: 404 } };
    const body = (await nodesList()).json();
    assert.deepEqual(body.candidates.map((c) => [c.ip, c.status]), [
      ['127.0.0.3', 'degraded'],
      ['127.0.0.2', 'degraded'],
      ['127.0.0.9', 'degraded'],
    ]);
    assert.equal(body.candidates[0].error, 'HTTP 404');
    assert.equal(body.candidates[1].error, 'HTTP 500');
    assert.ok(body.candidates[2].error.length > 0);
    assert.ok(!/^HTTP \d+$/.test(body.candidates[2].error), body.candidates[2].error);
    assert.deepEqual(body.selected_endpoint, { ip: '127.0.0.3', source: 'doh', status: 'degraded' });
    assert.equal(body.default_dns, false);
    assert.deepEqual(body.warnings, [WARN_PROBES]);
  });

  test('resolvers giving nothing: the system resolver finds a node answering 503', async () => {
    doh.cloudflare.mode = { body: answerJSON([], { cname: 'a.example.' }) }; // names only
    doh.alidns.mode = { status: 500, body: listJSON(['127.0.0.2']) }; // a valid body behind a 500
    nodeMode = { [SYSTEM_NODE]: { status: 503 } };
    const res = await nodesList();
    assert.equal(
      res.text(),
      `{"host":"${HOST}","candidates":[{"ip":"${SYSTEM_NODE}","source":"system_dns","status":"degraded","error":"HTTP 503"}],` +
        `"selected_endpoint":{"ip":"${SYSTEM_NODE}","source":"system_dns","status":"degraded"},"default_dns":false}\n`,
    );
    assert.deepEqual(dns.queries.map((q) => [q.type, q.name]), [['A', HOST]]);
    assert.equal(probesOf('127.0.0.2').length, 0);
  });

  test('garbage, time-outs and endless bodies from resolvers; nothing resolvable anywhere', async () => {
    const dns2 = await startDns({}, { address: '127.0.0.54' });
    netns.setResolvConf(dns2.resolvConf());
    const other = await startServer({ env: world.env }); // reads the new resolv.conf
    try {
      doh.cloudflare.mode = { body: '<html>bad gateway</html>' };
      doh.alidns.mode = { stall: true };
      const started = Date.now();
      const res = await nodesList('', other);
      assert.ok(Date.now() - started < 5000, 'the stalled resolver is given up after its limit');
      assert.equal(
        res.text(),
        `{"host":"${HOST}","candidates":null,"selected_endpoint":{"source":"default_dns","status":"degraded"},` +
          `"default_dns":true,"warnings":["${WARN_NOTHING}"]}\n`,
      );
      assert.deepEqual(dns2.queries.map((q) => q.name), [HOST]);

      // An endless body from one resolver adds nothing; the other's answer still counts.
      doh.cloudflare.mode = { body: listJSON(['127.0.0.2']), endless: true };
      doh.alidns.mode = { body: listJSON(['127.0.0.3']) };
      const body = (await nodesList('', other)).json();
      assert.deepEqual(body.candidates.map((c) => [c.ip, c.status]), [['127.0.0.3', 'ok']]);
    } finally {
      await other.stop();
      netns.setResolvConf(dns.resolvConf());
      await dns2.stop();
    }
  });

  test('hosts that differ: the default endpoint at once, with no traffic at all', async () => {
    const cases = [
      { WAN_UL_URL: 'https://upload.example.test/api/v1/gm/slurp', host: HOST },
      { WAN_LATENCY_URL: `https://MENSURA.cdn-apple.com/api/v1/gm/small`, host: HOST },
      { WAN_DL_URL: 'mensura.cdn-apple.com/api/v1/gm/large', host: '' },
    ];
    for (const { host, ...env } of cases) {
      const other = await startServer({ env: { ...world.env, ...env } });
      try {
        const res = await nodesList('', other);
        assert.equal(
          res.text(),
          `{"host":"${host}","candidates":null,"selected_endpoint":{"source":"default_dns","status":"degraded"},` +
            `"default_dns":true,"warnings":["${WARN_HOSTS}"]}\n`,
          JSON.stringify(env),
        );
      } finally {
        await other.stop();
      }
    }
    assert.equal(outsideRequests(), 0);
    assert.equal(dns.queries.length, 0);
  });

  test('the interface parameter binds every connection of the discovery', async () => {
    netns.addVeth('wan7', 'wan7-peer');
    netns.addAddress('wan7', '10.77.0.2/24');
    netns.addVeth('wan8', 'wan8-peer');
    netns.addAddress('wan8', '10.78.0.2/24');
    const other = await startServer({ env: { ...world.env, INTERFACES: 'wan8' } });
    try {
      doh.cloudflare.mode = { body: listJSON(['127.0.0.2']) };
      const cases = [
        ['?iface=wan7', '10.77.0.2'],
        ['?iface=%20auto%20', '10.78.0.2'],
        ['?iface=', '10.78.0.2'],
        ['', '10.78.0.2'],
      ];
      for (const [query, source] of cases) {
        doh.reset();
        doh.cloudflare.mode = { body: listJSON(['127.0.0.2']) };
        nodes.requests.length = 0;
        info.reset();
        const body = (await nodesList(query, other)).json();
        assert.equal(body.selected_endpoint.ip, '127.0.0.2', query);
        assert.deepEqual([...new Set(doh.cloudflare.requests.map(remoteOf))], [source], query);
        assert.deepEqual([...new Set(nodes.requests.map(remoteOf))], [source], query);
        assert.deepEqual([...new Set(info.baidu.requests.map(remoteOf))], [source], query);
      }
      // The system resolver's queries leave from the interface too.
      doh.reset();
      dns.queries.length = 0;
      await nodesList('?iface=wan7', other);
      assert.deepEqual(dns.queries.map((q) => [q.name, q.from]), [[HOST, '10.77.0.2']]);
    } finally {
      await other.stop();
      netns.deleteLink('wan7');
      netns.deleteLink('wan8');
    }
  });

  test('the firewall mark is set on the system resolver sockets', async () => {
    // Marked packets to the DNS responder are refused; the local table must come after the rule.
    netns.ip('rule', 'add', 'pref', '200', 'lookup', 'local');
    netns.ip('rule', 'del', 'pref', '0');
    netns.ip('rule', 'add', 'pref', '100', 'fwmark', '66', 'to', `${DNS_ADDRESS}/32`, 'prohibit');
    const marked = await startServer({ env: { ...world.env, WAN_MARK: '66' } });
    const other = await startServer({ env: { ...world.env, WAN_MARK: '67' } });
    try {
      assert.deepEqual((await nodesList('', marked)).json().warnings, [WARN_NOTHING]);
      assert.equal(dns.queries.length, 0, 'the marked query never reached the responder');
      // Every DNS-over-HTTPS query was made (their route is open) and found nothing.
      assert.equal(doh.cloudflare.requests.length, 1);
      const body = (await nodesList('', other)).json();
      assert.deepEqual(body.candidates.map((c) => [c.ip, c.source]), [[SYSTEM_NODE, 'system_dns']]);
      assert.equal(dns.queries.length, 1);
    } finally {
      await marked.stop();
      await other.stop();
      netns.ip('rule', 'del', 'pref', '100');
      netns.ip('rule', 'add', 'pref', '0', 'lookup', 'local');
      netns.ip('rule', 'del', 'pref', '200');
    }
  });

  test('a deadline passing mid-discovery: remaining candidates fail fast and still appear', async () => {
    doh.cloudflare.mode = { body: listJSON(NODES) };
    for (const ip of NODES) nodeMode[ip] = { stall: true };
    info.baidu.answer = (ip) => json({ status: '0', data: [{ location: `place of ${ip}` }] });
    const started = Date.now();
    const body = (await nodesList()).json();
    const took = Date.now() - started;
    // 5 probes of 3 s each would need 15 s; the 12-second deadline ends the request.
    assert.ok(took < 14000, `took ${took} ms`);
    assert.deepEqual(body.candidates.map((c) => c.ip), NODES);
    for (const c of body.candidates) {
      assert.equal(c.status, 'degraded');
      assert.ok(c.error.length > 0, JSON.stringify(c));
    }
    assert.equal(body.candidates[0].description, 'place of 127.0.0.2');
    // The last node got no probe at all: the deadline had passed.
    assert.equal(probesOf('127.0.0.6').length, 0);
    assert.deepEqual(body.warnings, [WARN_PROBES]);
    assert.equal(body.selected_endpoint.ip, '127.0.0.2');
  });
});
