// Requests from other sites: a page on the Internet that the admin opens must not start a WAN
// test, change the history or (through DNS rebinding) read anything. Each row is one request
// with the headers a browser would send, its status, and what it left behind: the fake
// measurement service and resolvers see nothing of a refused WAN test, the history file keeps
// its bytes after a refused change. The same requests from the panel's own names pass.

import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { sleep, startServer } from './lib/harness.mjs';
import { readHistoryFile } from './lib/history.mjs';
import * as netns from './lib/netns.mjs';
import { startOutsideWorld } from './lib/world.mjs';
import { answerJSON } from './fakes/doh.mjs';

const REFUSED = '{"error":"cross-site request refused"}\n';
const NODES = ['127.0.0.2', '127.0.0.3'];
const PANEL = 'speed.example.com';
// Discovery only: short, but it reaches the resolvers and probes the nodes.
const WAN = '/api/wan/test?dl=0&ul=0&latency=0';
const RECORD = '{"type":"lan","download_mbps":1}';

describe('cross-site requests', { skip: netns.needsNamespace }, () => {
  let world, svc, own;

  before(async () => {
    world = await startOutsideWorld({ nodes: { addresses: NODES } });
    svc = await startServer({ env: { ...world.env, PANEL_HOSTS: ' Speed.Example.com , other.example ' } });
    own = `127.0.0.1:${svc.port}`;
  });

  beforeEach(async () => {
    for (let i = 0; i < 250 && (await svc.request('/api/status')).json().running; i++) await sleep(20);
    world.reset();
    world.doh.cloudflare.mode = { body: answerJSON(NODES) };
  });

  after(async () => {
    await svc?.stop();
    await world?.close();
  });

  const outboundSeen = () =>
    world.nodes.requests.length + world.doh.cloudflare.requests.length + world.doh.alidns.requests.length;

  // [method, path, headers] -> refused
  const refused = [
    ['GET', WAN, { 'sec-fetch-site': 'cross-site' }],
    ['GET', WAN, { 'sec-fetch-site': 'same-site' }],
    ['GET', WAN, { origin: 'http://evil.example' }],
    ['GET', WAN, { origin: 'null' }],
    ['GET', WAN, { referer: 'http://evil.example/attack.html' }],
    ['GET', WAN, { referer: 'https://router.lan.evil.example/' }],
    ['GET', WAN, { 'sec-fetch-site': 'cross-site', origin: () => `http://${own}` }],
    ['HEAD', WAN, { origin: 'http://evil.example' }],
    ['GET', WAN, { host: 'evil.example' }],
    ['GET', WAN, { host: () => `evil.example:${svc.port}` }],
    // The other GETs that start outbound traffic: a line's egress lookup and a comparison.
    ['GET', '/api/wan/egress?iface=wan', { 'sec-fetch-site': 'cross-site' }],
    ['GET', '/api/wan/compare?lines=wan&dl=0&ul=0&latency=0', { origin: 'http://evil.example' }],
  ];

  test('a WAN test started from another site is refused before any outbound request', async () => {
    for (const [method, path, headers] of refused) {
      const h = resolve(headers);
      const res = await svc.request(path, { method, headers: h });
      const row = `${method} ${path} ${JSON.stringify(h)}`;
      assert.equal(res.status, 403, row);
      assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8', row);
      assert.equal(res.headers['x-content-type-options'], 'nosniff', row);
      if (method !== 'HEAD') assert.equal(res.text(), REFUSED, row);
    }
    await sleep(300);
    assert.equal(outboundSeen(), 0, 'an outbound request was made');
    assert.equal((await svc.request('/api/status')).json().running, false);
  });

  test('the same WAN test from the panel itself, a local name, PANEL_HOSTS or a script runs', async () => {
    const passing = [
      {},
      { 'sec-fetch-site': 'same-origin', origin: () => `http://${own}`, referer: () => `http://${own}/` },
      { 'sec-fetch-site': 'none' },
      { host: 'router.lan:8080', origin: 'http://router.lan:8080', referer: 'http://router.lan:8080/' },
      { host: '192.168.1.1', referer: 'http://192.168.1.1/' },
      { host: '[fd00::1]:80', origin: 'http://[fd00::1]' },
      { host: 'openwrt', origin: 'http://openwrt.' },
      { host: PANEL, origin: `https://${PANEL}`, 'sec-fetch-site': 'same-origin' },
      { host: '127.0.0.1', origin: 'https://OTHER.example.:8443' },
    ];
    for (const headers of passing) {
      const h = resolve(headers);
      world.nodes.requests.length = 0;
      const res = await svc.request(WAN, { headers: h });
      assert.equal(res.status, 200, JSON.stringify(h));
      assert.equal(res.headers['content-type'], 'text/event-stream');
      assert.match(res.text(), /event: complete\n/, JSON.stringify(h));
      assert.ok(world.nodes.requests.length > 0, `${JSON.stringify(h)}: no node was probed`);
    }
  });

  test('history changes from another site are refused and leave the file as it was', async () => {
    assert.equal((await svc.request('/api/history', { method: 'POST', body: RECORD })).status, 200);
    const before = readHistoryFile(svc);
    const id = /"id": (\d+)/.exec(before)[1];
    const rows = [
      ['POST', '/api/history', { origin: 'http://evil.example' }, RECORD],
      ['POST', '/api/history', { origin: 'null' }, RECORD],
      ['POST', '/api/history', { referer: 'https://evil.example/x' }, RECORD],
      ['POST', '/api/history', { 'sec-fetch-site': 'cross-site' }, RECORD],
      ['POST', '/api/history', { host: 'evil.example' }, RECORD],
      ['DELETE', '/api/history', { origin: 'https://evil.example' }],
      ['DELETE', `/api/history?id=${id}`, { origin: 'http://evil.example:8765' }],
      ['DELETE', '/api/history', { 'sec-fetch-site': 'same-site', origin: 'http://router.lan' }],
      ['DELETE', '/api/history', { host: 'rebound.example.com' }],
      ['PUT', '/api/history', { origin: 'http://evil.example' }, RECORD],
    ];
    for (const [method, path, headers, body] of rows) {
      const res = await svc.request(path, { method, headers, body });
      const row = `${method} ${path} ${JSON.stringify(headers)}`;
      assert.equal(res.status, 403, row);
      assert.equal(res.text(), REFUSED, row);
      assert.equal(readHistoryFile(svc), before, row);
    }
  });

  test('history changes from the panel, local names, PANEL_HOSTS and scripts go through', async () => {
    const rows = [
      [{}],
      [{ origin: () => `http://${own}`, 'sec-fetch-site': 'same-origin' }],
      [{ host: 'router.lan', origin: 'http://router.lan', referer: 'http://router.lan/' }],
      [{ host: 'box.home.arpa', origin: 'http://box.home.arpa:81' }],
      [{ host: PANEL, origin: `https://${PANEL}` }],
      [{ origin: 'http://10.0.0.1:8080' }],
    ];
    for (const [headers] of rows) {
      const h = resolve(headers);
      const post = await svc.request('/api/history', { method: 'POST', headers: h, body: RECORD });
      assert.equal(post.status, 200, JSON.stringify(h));
      const id = /"id":(\d+)/.exec(post.text())[1];
      assert.ok(readHistoryFile(svc).includes(`"id": ${id}`));
      const del = await svc.request(`/api/history?id=${id}`, { method: 'DELETE', headers: h });
      assert.equal(del.status, 200, JSON.stringify(h));
      assert.equal(del.text(), `{"id":${id},"status":"deleted"}\n`);
      assert.ok(!readHistoryFile(svc).includes(`"id": ${id}`));
    }
    const clear = await svc.request('/api/history', { method: 'DELETE', headers: { origin: `https://${PANEL}` } });
    assert.equal(clear.status, 200);
  });

  test('a rebound Host is refused on every path; reads from other sites are not', async () => {
    const rows = [
      // [path, method, headers, status]
      ['/', 'GET', { host: 'evil.example' }, 403],
      ['/app.js', 'GET', { host: 'evil.example:8765' }, 403],
      ['/api/history', 'GET', { host: 'evil.example' }, 403],
      ['/api/connection', 'GET', { host: 'evil.example' }, 403],
      ['/api/status', 'GET', { host: 'attacker.example.com.' }, 403],
      ['/api/history', 'GET', { host: 'evil.example', 'sec-fetch-site': 'same-origin' }, 403],
      ['/', 'GET', {}, 200],
      ['/', 'GET', { host: 'router.lan' }, 200],
      ['/', 'GET', { host: 'ROUTER.LAN.:8765' }, 200],
      ['/', 'GET', { host: '192.168.1.1:8080' }, 200],
      ['/', 'GET', { host: PANEL }, 200],
      ['/', 'GET', { host: 'localhost' }, 200],
      ['/api/history', 'GET', { host: 'nas.local' }, 200],
      ['/api/history', 'GET', { host: '[::1]:8765' }, 200],
      ['/api/history', 'GET', { origin: 'http://evil.example', 'sec-fetch-site': 'cross-site' }, 200],
      ['/api/status', 'POST', {}, 200],
      ['/api/status', 'GET', { referer: 'http://evil.example/' }, 200],
      ['/nothing', 'POST', { origin: 'http://evil.example' }, 404],
    ];
    for (const [path, method, headers, status] of rows) {
      const res = await svc.request(path, { method, headers });
      const row = `${method} ${path} ${JSON.stringify(headers)}`;
      assert.equal(res.status, status, row);
      assert.equal(res.headers['x-content-type-options'], 'nosniff', row);
      if (status === 403) assert.equal(res.text(), REFUSED, row);
    }
  });

  test('the page may not be framed; every reply says nosniff', async () => {
    for (const path of ['/', '/app.js', '/style.css', '/icon-fill.png']) {
      const res = await svc.request(path);
      assert.equal(res.status, 200, path);
      assert.equal(res.headers['x-frame-options'], 'DENY', path);
      assert.equal(res.headers['content-security-policy'], "frame-ancestors 'none'", path);
      assert.equal(res.headers['x-content-type-options'], 'nosniff', path);
    }
    for (const path of ['/api/status', '/api/history', '/api/lan/ping', '/api/interfaces']) {
      const res = await svc.request(path);
      assert.equal(res.status, 200, path);
      assert.equal(res.headers['x-content-type-options'], 'nosniff', path);
      assert.equal(res.headers['x-frame-options'], undefined, path);
    }
  });
});

// Header values given as functions are filled in once the service's port is known.
function resolve(headers) {
  return Object.fromEntries(Object.entries(headers).map(([k, v]) => [k, typeof v === 'function' ? v() : v]));
}
