// HTTP/1.1 on the wire: keep-alive and pipelining, 100-continue, malformed and oversized
// requests, and slow or stuck clients that must not hold up anyone else.

import assert from 'node:assert/strict';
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
    // Well past any sane limit (the service allows about 1 MiB).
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
