// LAN endpoints over real sockets: the ping's access-side classification through addresses on
// named interfaces of a private network namespace, the download's duration rules, the upload's
// counting and its 1 GiB limit, and clients that go away mid-transfer.

import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { freePort, nowNs, parseResponse, sleep, startServer } from './lib/harness.mjs';
import { addAddress, addIfb, ip, needsNamespace } from './lib/netns.mjs';

const GiB = 1024 ** 3;
const MiB = 1024 ** 2;
const CHUNK = 262144;

const NOTE = {
  local: '本机访问：适合接口自检，不代表真实 LAN 物理链路速度。',
  private: '未能映射路由器本地接口，按私网来源回退为 LAN；测试结果只代表当前客户端到路由器的路径速度。',
  public: '未能映射路由器本地接口，按公网来源回退为 WAN；测试结果只代表该用户到路由器入口之间的速度。',
  wan: (n) => `本次连接命中路由器 WAN 接口 ${n}；LAN 测试结果代表客户端到该 WAN 入口之间的路径速度。`,
  lan: (n) => `本次连接命中路由器 LAN 接口 ${n}；LAN 测试代表该客户端到路由器之间的路径速度。`,
};

// One request on a fresh connection from `localAddress` to `host`; the body is read whole.
function get({ host, port, path, localAddress, headers = {}, method = 'GET' }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host, port, path, method, localAddress, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString('utf8'), localPort: req.socket.localPort }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end();
  });
}

// Streams a download and counts it. abortAfterMs destroys the connection at that point.
function download(port, path, { method = 'GET', abortAfterMs } = {}) {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    let bytes = 0;
    let zeros = true;
    let zero = Buffer.alloc(0);
    const req = http.request({ host: '127.0.0.1', port, path, method, agent: false }, (res) => {
      const localPort = req.socket.localPort;
      const result = () => ({ status: res.statusCode, headers: res.headers, bytes, zeros, ms: performance.now() - start, localPort });
      res.on('data', (c) => {
        bytes += c.length;
        if (zeros) {
          if (zero.length < c.length) zero = Buffer.alloc(c.length);
          zeros = c.equals(zero.subarray(0, c.length));
        }
      });
      res.on('end', () => resolve({ ...result(), complete: true }));
      res.on('error', () => resolve({ ...result(), complete: false }));
      res.on('aborted', () => resolve({ ...result(), complete: false }));
      if (abortAfterMs !== undefined) {
        setTimeout(() => {
          const r = { ...result(), complete: false, abortedAt: performance.now() };
          req.destroy();
          resolve(r);
        }, abortAfterMs);
      }
    });
    req.on('error', (e) => (abortAfterMs === undefined ? reject(e) : undefined));
    req.end();
  });
}

// Sends a request whose body is `size` zero bytes (Content-Length, or chunked when size is
// given as { chunked: n }), reads the reply, and reports whether the server then closed the
// connection. A second request on the same connection shows that it stayed usable.
function upload(port, size, { method = 'POST', chunked = false, abortAfter, followUp = false } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ port, host: '127.0.0.1' });
    const piece = Buffer.alloc(MiB);
    let buf = Buffer.alloc(0);
    let reply = null;
    let second = null;
    let closed = false;
    let sent = 0;
    let stop = false;
    let localPort;
    const finish = () => resolve({ reply, second, closed, sent, localPort });
    sock.on('error', () => {});
    sock.on('close', () => {
      closed = true;
      if (reply || abortAfter !== undefined) finish();
      else reject(new Error(`connection closed without a reply after ${sent} bytes`));
    });
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      const p = parseResponse(buf, { method });
      if (!p) return;
      buf = buf.subarray(p.consumed);
      if (!reply) {
        reply = p.response;
        stop = true;
        if (followUp && reply.headers.connection !== 'close') {
          sock.write('GET /api/lan/upload HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc');
        } else {
          // Give the server a moment to close; a kept-alive connection stays open.
          setTimeout(() => { sock.destroy(); finish(); }, 1500);
        }
      } else if (!second) {
        second = p.response;
        sock.destroy();
        finish();
      }
    });
    sock.on('connect', async () => {
      localPort = sock.localPort;
      const framing = chunked ? 'Transfer-Encoding: chunked' : `Content-Length: ${size}`;
      sock.write(`${method} /api/lan/upload HTTP/1.1\r\nHost: t\r\nContent-Type: application/octet-stream\r\n${framing}\r\n\r\n`);
      while (sent < size && !stop && !sock.destroyed) {
        if (abortAfter !== undefined && sent >= abortAfter) {
          sock.destroy();
          return;
        }
        const n = Math.min(piece.length, size - sent);
        const data = chunked ? Buffer.concat([Buffer.from(`${n.toString(16)}\r\n`), piece.subarray(0, n), Buffer.from('\r\n')]) : piece.subarray(0, n);
        sent += n;
        if (!sock.write(data)) {
          await new Promise((r) => {
            const done = () => {
              sock.off('drain', done);
              sock.off('close', done);
              r();
            };
            sock.on('drain', done);
            sock.on('close', done);
          });
        }
      }
      if (chunked && !stop && !sock.destroyed) sock.write('0\r\n\r\n');
    });
  });
}

// The access line of the request from local port `port`, among the lines from index `from` on
// (the lines before the request was sent): an earlier client from another address may have had
// the same port.
function accessLineOf(svc, method, path, port, from = 0) {
  return svc.stdout.waitFor((l) => l.startsWith(`[${method}] ${path} `) && l.includes(`:${port} `), { from, timeoutMs: 30000 });
}

describe('/api/lan/ping', { skip: needsNamespace }, () => {
  let svc;
  let port;
  before(async () => {
    // Router-side addresses on named interfaces; client addresses on an unrelated one.
    const routerSide = [
      ['wan1', ['192.168.1.1/24']],
      ['lan', ['10.0.0.1/24']],
      ['WAN2', ['198.51.100.1/24']],
      ['LAN', ['10.10.0.1/24']],
      ['br-lan', ['172.16.5.1/24', 'fd00::1/64']],
      ['eth0', ['172.17.0.1/24']],
      ['wa', ['192.0.2.1/24']],
    ];
    for (const [name, addrs] of routerSide) {
      addIfb(name);
      for (const a of addrs) ip('addr', 'add', a, 'dev', name, 'nodad');
    }
    addIfb('cli0');
    for (const a of ['192.168.1.20/32', '203.0.113.5/32', '100.64.0.1/32', '169.254.3.4/32']) addAddress('cli0', a);
    ip('addr', 'add', 'fd00::20/128', 'dev', 'cli0', 'nodad');
    // A dual-stack listener: IPv4 peers arrive as ::ffff:a.b.c.d and must travel as IPv4.
    port = await freePort('::');
    svc = await startServer({ host: '[::]', port });
  });
  after(() => svc?.stop());

  const cases = [
    // from, to, side, interface, note
    ['192.168.1.20', '192.168.1.1', 'wan', 'wan1', NOTE.wan('wan1')], // the interface decides first
    ['203.0.113.5', '10.0.0.1', 'lan', 'lan', NOTE.lan('lan')],
    ['203.0.113.5', '198.51.100.1', 'wan', 'WAN2', NOTE.wan('WAN2')],
    ['203.0.113.5', '10.10.0.1', 'lan', 'LAN', NOTE.lan('LAN')],
    ['192.168.1.20', '127.0.0.1', 'local', 'lo', NOTE.local],
    ['::1', '::1', 'local', 'lo', NOTE.local],
    ['100.64.0.1', '172.16.5.1', 'wan', 'br-lan', NOTE.public], // shared space is not private
    ['169.254.3.4', '172.16.5.1', 'lan', 'br-lan', NOTE.private],
    ['fd00::20', 'fd00::1', 'lan', 'br-lan', NOTE.private],
    ['192.168.1.20', '172.17.0.1', 'lan', 'eth0', NOTE.private],
    ['203.0.113.5', '192.0.2.1', 'wan', 'wa', NOTE.public], // two letters match no prefix
  ];
  for (const [from, to, side, iface, note] of cases) {
    test(`${from} -> ${to} (${iface}): ${side}`, async () => {
      const before = nowNs();
      const logged = svc.stdout.lines.length;
      const res = await get({ host: to, port, path: '/api/lan/ping?_=123', localAddress: from });
      const after = nowNs();
      assert.equal(res.status, 200);
      assert.equal(res.headers['content-type'], 'application/json');
      const m = /,"t":(\d+),/.exec(res.text);
      assert.ok(m, res.text);
      const t = BigInt(m[1]);
      assert.ok(t >= before - 1000000n && t <= after + 1000000n, `t ${t} not between ${before} and ${after}`);
      const want = {
        access_side: side,
        client_ip: from,
        interface_confidence: 'local-address',
        ip: from,
        server_interface: iface,
        server_ip: to,
        t: '<t>',
        warning: note,
      };
      // Exact bytes: keys in ascending order, non-ASCII text as UTF-8.
      assert.equal(res.text.replace(/"t":\d+/, '"t":"<t>"'), `${JSON.stringify(want)}\n`);
      const line = await accessLineOf(svc, 'GET', '/api/lan/ping', res.localPort, logged);
      const shownFrom = from.includes(':') ? `[${from}]` : `[::ffff:${from}]`;
      assert.ok(line.includes(` ${shownFrom}:${res.localPort} `) || line.includes(` ${from}:${res.localPort} `), line);
    });
  }

  test('proxy headers play no part, and any method answers the same', async () => {
    const res = await get({
      host: '192.168.1.1', port, path: '/api/lan/ping', localAddress: '192.168.1.20', method: 'POST',
      headers: { 'X-Real-IP': '127.0.0.1', 'X-Forwarded-For': '127.0.0.1', 'X-Server-Addr': '127.0.0.1' },
    });
    const j = JSON.parse(res.text);
    assert.equal(j.client_ip, '192.168.1.20');
    assert.equal(j.server_ip, '192.168.1.1');
    assert.equal(j.server_interface, 'wan1');
    assert.equal(j.access_side, 'wan');
  });

  // The interface list is kept in memory between pings; changes made meanwhile still show.
  test('addresses and interfaces changed between pings', async () => {
    const ping = async (to) => JSON.parse((await get({ host: to, port, path: '/api/lan/ping', localAddress: '203.0.113.5' })).text);
    assert.equal((await ping('10.0.0.1')).server_interface, 'lan');
    // A new address on a new interface: the very next reply names it.
    addIfb('lan7');
    ip('addr', 'add', '10.7.0.1/24', 'dev', 'lan7', 'nodad');
    let j = await ping('10.7.0.1');
    assert.equal(j.server_interface, 'lan7');
    assert.equal(j.access_side, 'lan');
    // The address moves to another interface, and that one is renamed: each shows once the
    // kernel has told the service.
    ip('addr', 'del', '10.7.0.1/24', 'dev', 'lan7');
    addIfb('wan7x');
    ip('addr', 'add', '10.7.0.1/24', 'dev', 'wan7x', 'nodad');
    j = await ping('10.7.0.1');
    assert.equal(j.server_interface, 'wan7x');
    ip('link', 'set', 'wan7x', 'down');
    ip('link', 'set', 'wan7x', 'name', 'wan7');
    ip('link', 'set', 'wan7', 'up');
    for (let i = 0; i < 100 && j.server_interface !== 'wan7'; i++) {
      await sleep(20);
      j = await ping('10.7.0.1');
    }
    assert.equal(j.server_interface, 'wan7');
    assert.equal(j.access_side, 'wan');
    assert.equal(j.warning, NOTE.wan('wan7'));
  });

  test('a zoned link-local address never matches an interface', async () => {
    addIfb('eth9');
    ip('addr', 'add', 'fe80::1/64', 'dev', 'eth9', 'nodad');
    const res = await get({ host: 'fe80::1%eth9', port, path: '/api/lan/ping' });
    const j = JSON.parse(res.text);
    assert.equal(j.server_ip, 'fe80::1%eth9');
    assert.equal(j.server_interface, '');
    assert.equal(j.interface_confidence, 'unknown');
    assert.equal(j.client_ip, 'fe80::1%eth9');
    assert.equal(j.ip, j.client_ip);
    assert.equal(j.access_side, 'unknown');
  });
});

describe('/api/lan/download', { skip: needsNamespace }, () => {
  let svc;
  before(async () => {
    svc = await startServer();
  });
  after(() => svc?.stop());

  test('duration rules: accepted values stream that long, anything else 10 s', async () => {
    const cases = [
      ['?secs=1', 1],
      ['?secs=%2B2', 2], // +2
      ['?secs=02', 2],
      ['?secs=0', 10],
      ['?secs=121', 10],
      ['?secs=-5', 10],
      ['?secs=abc', 10],
      ['?secs=', 10],
      ['?secs=1.5', 10],
      ['', 10],
    ];
    // All at once, so the suite waits about ten seconds in all.
    const runs = await Promise.all([
      ...cases.map(([q]) => download(svc.port, `/api/lan/download${q}`)),
      download(svc.port, '/api/lan/download?secs=1', { method: 'POST' }),
    ]);
    cases.push(['?secs=1 (POST)', 1]);
    runs.forEach((r, i) => {
      const [q, secs] = cases[i];
      assert.equal(r.status, 200, q);
      assert.equal(r.complete, true, q);
      assert.equal(r.headers['content-type'], 'application/octet-stream', q);
      assert.equal(r.headers['cache-control'], 'no-store', q);
      assert.equal(r.headers['transfer-encoding'], 'chunked', q);
      assert.equal(r.headers['content-length'], undefined, q);
      assert.ok(r.zeros, `${q}: not all zeros`);
      assert.ok(r.bytes >= CHUNK && r.bytes % CHUNK === 0, `${q}: ${r.bytes} bytes`);
      assert.ok(r.ms >= secs * 1000 - 50 && r.ms < secs * 1000 + 2500, `${q}: ${r.ms} ms, want ${secs} s`);
    });
  });

  test('120 s is accepted; a client that goes away ends the handler at its next write', async () => {
    const r = await download(svc.port, '/api/lan/download?secs=120', { abortAfterMs: 11500 });
    assert.equal(r.status, 200);
    assert.equal(r.complete, false, 'stream ended before 11.5 s');
    assert.ok(r.bytes > CHUNK, `${r.bytes} bytes`);
    const line = await accessLineOf(svc, 'GET', '/api/lan/download', r.localPort);
    const ms = performance.now() - r.abortedAt;
    assert.ok(ms < 1000, `access line ${ms} ms after the client left: ${line}`);
    assert.match(line, / 11\.\d+s$/);
  });
});

describe('/api/lan/upload', { skip: needsNamespace }, () => {
  let svc;
  before(async () => {
    svc = await startServer();
  });
  after(() => svc?.stop());

  test('empty body, small body through GET', async () => {
    const empty = await upload(svc.port, 0, { followUp: true });
    assert.equal(empty.reply.status, 200);
    assert.equal(empty.reply.text(), '{"bytes":0,"bytes_str":"0 B"}\n');
    assert.equal(empty.reply.headers['content-type'], 'application/json');
    assert.equal(empty.reply.headers['cache-control'], 'no-store');
    // The connection stayed usable: the follow-up GET with a 3-byte body was counted too.
    assert.equal(empty.second?.text(), '{"bytes":3,"bytes_str":"3 B"}\n');
  });

  test('100 MiB, with a length and chunked', async () => {
    for (const chunked of [false, true]) {
      const r = await upload(svc.port, 100 * MiB, { chunked });
      assert.equal(r.reply.status, 200, `chunked=${chunked}`);
      assert.equal(r.reply.text(), '{"bytes":104857600,"bytes_str":"100.0 MiB"}\n', `chunked=${chunked}`);
      assert.notEqual(r.reply.headers.connection, 'close');
    }
  });

  test('exactly 1 GiB is read whole and the connection stays open', async () => {
    const r = await upload(svc.port, GiB, { followUp: true });
    assert.equal(r.reply.text(), '{"bytes":1073741824,"bytes_str":"1.00 GiB"}\n');
    assert.notEqual(r.reply.headers.connection, 'close');
    assert.equal(r.second?.status, 200);
  });

  test('a longer body counts as 1 GiB and the connection closes after the reply', async () => {
    const r = await upload(svc.port, GiB + 64 * MiB);
    assert.equal(r.reply.status, 200);
    assert.equal(r.reply.text(), '{"bytes":1073741824,"bytes_str":"1.00 GiB"}\n');
    assert.equal(r.reply.headers.connection, 'close');
    assert.equal(r.closed, true, 'connection still open 1.5 s after the reply');
    assert.ok(r.sent < GiB + 64 * MiB, 'the client had to send the whole body');
  });

  test('a client that aborts mid-body: the handler ends and the server goes on', async () => {
    const r = await upload(svc.port, 100 * MiB, { abortAfter: 10 * MiB });
    const line = await accessLineOf(svc, 'POST', '/api/lan/upload', r.localPort);
    assert.ok(line, 'no access line');
    const after = await upload(svc.port, 5);
    assert.equal(after.reply.text(), '{"bytes":5,"bytes_str":"5 B"}\n');
  });
});
