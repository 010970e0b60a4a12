// HTTP/1.1 on the wire: keep-alive and pipelining, 100-continue, malformed and oversized
// requests, slow or stuck clients that must not hold up anyone else, and hostile ones that
// must not grow the service.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { RawConn, sleep, startServer } from './lib/harness.mjs';

let svc;
before(async () => {
  svc = await startServer();
});
after(() => svc.stop());

const GET_STATUS = 'GET /api/status HTTP/1.1\r\nHost: t\r\n\r\n';

test('keep-alive: pipelined requests answered in order on one connection', async () => {
  const conn = await svc.openRaw();
  try {
    await conn.write(GET_STATUS + 'GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n' + 'POST /api/history HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n[]' + GET_STATUS);
    const statuses = [];
    for (let i = 0; i < 4; i++) statuses.push((await conn.readResponse()).status);
    assert.deepEqual(statuses, [200, 404, 400, 200]);
    // Still usable afterwards.
    await conn.write(GET_STATUS);
    assert.equal((await conn.readResponse()).status, 200);
  } finally {
    conn.destroy();
  }
});

test('Expect: 100-continue gets an interim answer before the body is sent', async () => {
  const conn = await svc.openRaw();
  try {
    const body = '{"type":"lan","id":3}';
    await conn.write(`POST /api/history HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: ${body.length}\r\n\r\n`);
    const interim = await conn.readResponse({ timeoutMs: 800 });
    assert.equal(interim.status, 100);
    await conn.write(body);
    const res = await conn.readResponse();
    assert.equal(res.status, 200);
    assert.match(res.text(), /^\{"id":3,"type":"lan",/);
  } finally {
    conn.destroy();
  }
});

test('a chunked request body is read', async () => {
  const res = await svc.rawRequest(
    'POST /api/history HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n' + '5\r\n{"id"\r\n' + '8\r\n:9,"type\r\n' + '7\r\n":"lan"\r\n' + '1\r\n}\r\n' + '0\r\n\r\n',
  );
  assert.equal(res.status, 200);
  assert.match(res.text(), /^\{"id":9,"type":"lan",/);
});

test('malformed requests get a 4xx and do not disturb the service', async () => {
  const cases = [
    'GARBAGE\r\n\r\n',
    'GET /api/status HTTP/1.1\r\nHost t\r\n\r\n',
    'GET /api/status HTTP/1.1\r\nBad Header: x\r\n\r\n',
    'GET /api/status HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n',
    'GET /api/status HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab',
    'POST /api/history HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n',
    'GET /a\x00b HTTP/1.1\r\nHost: t\r\n\r\n',
  ];
  for (const bytes of cases) {
    const conn = await svc.openRaw();
    try {
      await conn.write(bytes);
      const res = await conn.readResponse({ method: 'GET' });
      assert.ok(res.status >= 400 && res.status < 500, `${JSON.stringify(bytes)} -> ${res.status}`);
    } catch (e) {
      // Closing without a word is an acceptable answer to garbage; a hang is not.
      assert.equal(e.code === 'ECLOSED' || e.code === 'ECONNRESET', true, `${JSON.stringify(bytes)}: ${e.message}`);
    } finally {
      conn.destroy();
    }
  }
  assert.equal((await svc.request('/api/status')).status, 200);
});

test('an oversized header block is refused with a 4xx and the connection closed', async () => {
  const conn = await svc.openRaw();
  try {
    // Well past any sane limit (the service allows 64 KiB).
    const big = 'X-Fill: ' + 'a'.repeat(8000) + '\r\n';
    await conn.write('GET /api/status HTTP/1.1\r\nHost: t\r\n');
    let refused = null;
    for (let sent = 0; sent < 3 * 1024 * 1024 && !conn.ended; sent += big.length) {
      await conn.write(big).catch((e) => (refused = e));
      if (refused) break;
    }
    const res = await conn.readResponse().catch((e) => e);
    if (res instanceof Error) assert.fail(`no 4xx answer before the close: ${res.message}; write error: ${refused?.code}`);
    assert.ok([400, 413, 431].includes(res.status), `status ${res.status}`);
    assert.ok(await conn.closedWithin(5000), 'connection left open');
  } finally {
    conn.destroy();
  }
  assert.equal((await svc.request('/api/status')).status, 200);
});

test('clients that send half a request do not hold up others', async () => {
  const stuck = [];
  try {
    for (let i = 0; i < 20; i++) {
      const c = await svc.openRaw();
      stuck.push(c);
      // Headers without their end, and a body shorter than announced.
      await c.write(i % 2 ? 'GET /api/status HTTP/1.1\r\nHost: t\r\n' : 'POST /api/history HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n{"type":');
    }
    const t0 = Date.now();
    const results = await Promise.all(Array.from({ length: 10 }, () => svc.request('/api/status')));
    assert.deepEqual(results.map((r) => r.status), Array(10).fill(200));
    assert.ok(Date.now() - t0 < 5000, 'others were held up');
    // The half-sent requests are still waiting, not answered or dropped.
    await sleep(200);
    assert.equal(stuck.filter((c) => c.ended || c.buf.length).length, 0);
    // A stuck client that finishes its request is served.
    await stuck[1].write('\r\n');
    assert.equal((await stuck[1].readResponse()).status, 200);
  } finally {
    for (const c of stuck) c.destroy();
  }
});

// Resident memory of the service in bytes.
function residentBytes() {
  return Number(/^VmRSS:\s+(\d+) kB$/m.exec(fs.readFileSync(`/proc/${svc.pid}/status`, 'utf8'))[1]) * 1024;
}

test('endless lines and oversized heads are cut off early, memory stays flat, others are served', async () => {
  const MiB = 1024 * 1024;
  const chunked = 'Host: t\r\nTransfer-Encoding: chunked\r\n\r\n';
  const head64k = (n) => {
    const start = 'GET /api/status HTTP/1.1\r\nHost: t\r\nX-Fill: ';
    return start + 'f'.repeat(n - start.length - 4) + '\r\n\r\n';
  };
  // [what, bytes that start it, filler sent after them until an answer or a close (or nothing)]
  const cases = [
    ['a trailer line that never ends', `POST /api/status HTTP/1.1\r\n${chunked}0\r\nX: `, 'a'],
    ['a chunk-size line with endless extensions', `POST /api/history HTTP/1.1\r\n${chunked}1;`, 'a'],
    ['a chunk-size line of endless digits', `POST /api/history HTTP/1.1\r\n${chunked}`, '0'],
    ['a header field that never ends', 'GET /api/status HTTP/1.1\r\nHost: t\r\nX-Fill: ', 'a'],
    ['a head of 64 KiB + 1', head64k(64 * 1024 + 1), null],
  ];
  // Warm up the paths a request takes, so the baseline holds what any request costs.
  for (let i = 0; i < 3; i++) {
    await svc.rawRequest(`POST /api/status HTTP/1.1\r\n${chunked}3\r\nabc\r\n0\r\nX: y\r\n\r\n`);
    assert.equal((await svc.rawRequest(head64k(64 * 1024))).status, 200);
  }
  const base = residentBytes();
  let peak = base;
  const sampler = setInterval(() => (peak = Math.max(peak, residentBytes())), 10);
  try {
    for (const [what, start, fill] of cases) {
      const conn = await svc.openRaw();
      try {
        await conn.write(start);
        let sent = start.length;
        if (fill) {
          const piece = Buffer.alloc(64 * 1024, fill);
          while (!conn.ended && conn.buf.length === 0 && sent < 8 * MiB) {
            try {
              await conn.write(piece);
            } catch {
              break;
            }
            sent += piece.length;
            // Paced, so that what counts is what the service took, not what the kernels buffer.
            await sleep(1);
          }
        }
        // Others are served meanwhile.
        const others = await Promise.all(Array.from({ length: 5 }, () => svc.request('/api/status')));
        assert.deepEqual(others.map((r) => r.status), Array(5).fill(200), what);
        const res = await conn.readResponse().catch((e) => e);
        if (res instanceof Error) {
          assert.ok(conn.ended, `${what}: neither answered nor closed`);
        } else {
          assert.ok([400, 431].includes(res.status), `${what}: status ${res.status}`);
        }
        assert.ok(sent < 8 * MiB, `${what}: ${sent} bytes accepted`);
        assert.ok(await conn.closedWithin(5000), `${what}: connection left open`);
      } finally {
        conn.destroy();
      }
    }
  } finally {
    clearInterval(sampler);
  }
  peak = Math.max(peak, residentBytes());
  assert.ok(peak - base < 4 * MiB, `resident memory grew by ${((peak - base) / MiB).toFixed(2)} MiB`);
  assert.equal((await svc.request('/api/status')).status, 200);
});

test('a head of the largest accepted size costs at most 4 MiB while its request is served', async () => {
  // The worst case for the parser and the header list: 64 KiB of the smallest fields.
  const start = 'POST /api/lan/upload HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n';
  let fields = '';
  while (64 * 1024 - start.length - fields.length - 2 >= 8) fields += 'a:\r\n';
  const last = 'X:' + 'v'.repeat(64 * 1024 - start.length - fields.length - 6) + '\r\n';
  const head = start + fields + last + '\r\n';
  assert.equal(head.length, 64 * 1024);
  const n = 8;
  const held = [];
  try {
    // Warm-up: one of them served whole.
    assert.equal((await svc.rawRequest(head + 'abc')).status, 200);
    const base = residentBytes();
    // Each upload handler now waits for a body that does not come, holding its request.
    for (let i = 0; i < n; i++) {
      const c = await svc.openRaw();
      await c.write(head);
      held.push(c);
    }
    await sleep(500);
    const grown = residentBytes() - base;
    assert.ok(grown / n < 4 * 1024 * 1024, `${(grown / n / 1024).toFixed(0)} KiB per head`);
    for (const c of held) {
      await c.write('abc');
      assert.equal((await c.readResponse()).status, 200);
    }
  } finally {
    for (const c of held) c.destroy();
  }
});
