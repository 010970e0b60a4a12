// Many connections at once: slow clients hold no thread while the page and the API answer, the
// bound on running handlers answers 503, and the bound on open connections makes room by
// closing the connection idle the longest.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { BIN, RawConn, sleep, startServer } from './lib/harness.mjs';

const BUSY = '{"error":"server busy"}\n';

let svc;
before(async () => {
  svc = await startServer();
});
after(() => svc.stop());

// The soft and hard "Max open files" of a process, as /proc shows them.
function openFiles(pid) {
  const line = fs.readFileSync(`/proc/${pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  const [soft, hard] = line.trim().split(/\s+/).slice(3, 5);
  return { soft, hard };
}

// Opens `n` raw connections, `batch` at a time.
async function openMany(n, batch = 200) {
  const conns = [];
  while (conns.length < n) {
    const k = Math.min(batch, n - conns.length);
    conns.push(...(await Promise.all(Array.from({ length: k }, () => svc.openRaw()))));
  }
  return conns;
}

test('the soft open-file limit is raised to the hard limit at start', async () => {
  const { hard } = openFiles(process.pid);
  // Started with a soft limit far below what 4,096 connections need.
  const low = await startServer({ bin: 'prlimit', args: [`--nofile=256:${hard}`, BIN] });
  try {
    assert.deepEqual(openFiles(low.pid), { soft: hard, hard });
    assert.equal((await low.request('/api/status')).status, 200);
  } finally {
    await low.stop();
  }
});

test('1,000 clients sending a header one byte a second: the page and the API keep answering', async () => {
  const slow = await openMany(1000);
  const header = 'GET /api/status HTTP/1.1\r\nHost: t\r\nX-Slow: ' + 'a'.repeat(40) + '\r\n\r\n';
  let sent = 0;
  const drip = setInterval(() => {
    if (sent >= header.length - 1) return; // never the last byte: they stay unanswered
    const byte = header[sent++];
    for (const c of slow) if (!c.ended) c.write(byte).catch(() => {});
  }, 1000);
  try {
    for (let round = 0; round < 3; round++) {
      const [page, script, status, ping, history] = await Promise.all([
        svc.request('/'),
        svc.request('/app.js'),
        svc.request('/api/status'),
        svc.request('/api/lan/ping'),
        svc.request('/api/history'),
      ]);
      assert.equal(page.status, 200);
      assert.match(page.text(), /<html/i);
      assert.equal(script.status, 200);
      assert.equal(status.status, 200);
      assert.match(status.text(), /^\{"running":false,"status":"ok",/);
      assert.equal(ping.status, 200);
      assert.equal(history.status, 200);
      await sleep(1000);
    }
    assert.ok(sent >= 3, `only ${sent} bytes dripped`);
    // None of the slow ones was answered or dropped.
    assert.equal(slow.filter((c) => c.ended || c.buf.length).length, 0);
  } finally {
    clearInterval(drip);
    for (const c of slow) c.destroy();
  }
});

// Resolves with the status line once the response head is in, and stops reading from then on:
// the kernel's buffers fill and the server's writes wait.
function headThenStall(c) {
  return new Promise((resolve, reject) => {
    const check = () => {
      if (!c.buf.includes('\r\n\r\n')) return;
      c.socket.pause();
      c.socket.off('data', check);
      resolve(c.buf.toString('latin1', 0, c.buf.indexOf('\r\n')));
    };
    c.socket.on('data', check);
    c.socket.once('close', () => reject(new Error('closed before the head')));
    check();
  });
}

test('256 running handlers: the next request gets 503 server busy, endpoints on the loop still answer', async () => {
  // Downloads to clients that stop reading hold a handler each (request bodies would not: the
  // loop reads them); the response head says the handler runs.
  const held = await openMany(256);
  await Promise.all(held.map((c) => c.write('GET /api/lan/download?secs=120 HTTP/1.1\r\nHost: t\r\n\r\n')));
  try {
    const heads = await Promise.all(held.map(headThenStall));
    assert.deepEqual(new Set(heads), new Set(['HTTP/1.1 200 OK']));
    // A handler that runs on the pool is refused now.
    const busy = await svc.request('/api/history');
    assert.equal(busy.status, 503);
    assert.equal(busy.text(), BUSY);
    assert.equal(busy.headers['content-type'], 'text/plain; charset=utf-8');
    assert.equal(busy.headers['x-content-type-options'], 'nosniff');
    // Handlers that never block answer on the event loop.
    const status = await svc.request('/api/status');
    assert.equal(status.status, 200);
    assert.equal((await svc.request('/')).status, 200);
  } finally {
    // Resets end the downloads' writes, and so their handlers.
    for (const c of held) c.socket.resetAndDestroy();
  }
  await sleep(200); // the pool threads are free again
  assert.equal((await svc.request('/api/history')).status, 200);
});

// The threads of process `pid`.
function threadCount(pid) {
  return fs.readdirSync(`/proc/${pid}/task`).length;
}

// Sends `req` and waits for its whole reply, in ms.
async function timed(req) {
  const t0 = Date.now();
  const res = await req();
  return { res, ms: Date.now() - t0 };
}

// Resolves once `cond()` holds, checked every 50 ms; rejects after `ms`.
async function until(cond, ms, what) {
  const deadline = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

test('300 request bodies trickling in hold no thread: history, metrics and other clients\' posts answer within 1 s', async () => {
  // The handler threads of earlier tests end once idle.
  await until(() => threadCount(svc.pid) < 16, 10000, 'the idle handler threads to end');
  const slow = await openMany(300);
  // JSON bodies the loop holds, and uploads it counts: each sends a head and a few bytes of a
  // body that never ends.
  const heads = [
    'POST /api/history HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{"type":',
    'POST /api/lan/upload HTTP/1.1\r\nHost: t\r\nContent-Length: 104857600\r\n\r\n\0\0',
    'POST /api/history HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{"type":',
  ];
  await Promise.all(slow.map((c, i) => c.write(heads[i % heads.length])));
  const drip = setInterval(() => {
    for (const c of slow) if (!c.ended) c.write(' ').catch(() => {});
  }, 500);
  try {
    for (let round = 0; round < 3; round++) {
      const replies = await Promise.all([
        timed(() => svc.request('/api/history')),
        timed(() => svc.request('/metrics')),
        timed(() => svc.request('/api/history', { method: 'POST', body: '{"type":"lan","download_mbps":1}' })),
        timed(() => svc.request('/api/lan/upload', { method: 'POST', body: 'x'.repeat(1000) })),
      ]);
      for (const { res, ms } of replies) {
        assert.equal(res.status, 200);
        assert.ok(ms < 1000, `answered after ${ms} ms`);
      }
      const threads = threadCount(svc.pid);
      assert.ok(threads < 32, `${threads} threads`);
      await sleep(500);
    }
    assert.equal(slow.filter((c) => c.ended || c.buf.length).length, 0, 'a slow body was answered or dropped');
  } finally {
    clearInterval(drip);
    for (const c of slow) c.destroy();
  }
});

test('300 bodies declared far over the limit get 413 at once, never 100 Continue', async () => {
  const TOO_LARGE = '{"error":"request body too large"}\n';
  const conns = await openMany(300);
  const heads = ['', 'Expect: 100-continue\r\n'].flatMap((expect) =>
    ['/api/history', '/api/schedule'].map((p) => `POST ${p} HTTP/1.1\r\nHost: t\r\n${expect}Content-Length: 1000000000000000\r\n\r\n`),
  );
  try {
    const t0 = Date.now();
    await Promise.all(conns.map((c, i) => c.write(heads[i % heads.length] + (i % 2 ? 'ab' : ''))));
    const replies = await Promise.all(conns.map((c) => c.readResponse()));
    const ms = Date.now() - t0;
    assert.deepEqual(new Set(replies.map((r) => r.status)), new Set([413]));
    assert.deepEqual(new Set(replies.map((r) => r.text())), new Set([TOO_LARGE]));
    assert.equal(replies[0].headers['content-type'], 'text/plain; charset=utf-8');
    assert.equal(replies[0].headers.connection, 'close');
    assert.ok(ms < 5000, `answered after ${ms} ms`);
    const closed = await Promise.all(conns.map((c) => c.closedWithin(5000)));
    assert.equal(closed.filter((x) => !x).length, 0, 'connections left open');
    // Nothing after the 413: no interim reply came before it, none after.
    assert.equal(conns.filter((c) => c.buf.length).length, 0);
  } finally {
    for (const c of conns) c.destroy();
  }
});

test('4,096 open connections: the next one is served and the one idle the longest is closed', async () => {
  const GET = 'GET /api/status HTTP/1.1\r\nHost: t\r\n\r\n';
  await sleep(500); // the earlier tests' connections are gone from the count
  const idle = [];
  try {
    // Each serves one request and stays open, idle.
    while (idle.length < 4096) {
      const batch = await openMany(Math.min(256, 4096 - idle.length));
      await Promise.all(batch.map((c) => c.write(GET)));
      const replies = await Promise.all(batch.map((c) => c.readResponse()));
      assert.ok(replies.every((r) => r.status === 200));
      idle.push(...batch);
    }
    assert.equal(idle.filter((c) => c.ended).length, 0, 'closed before the cap');
    const next = await svc.openRaw();
    idle.push(next);
    await next.write(GET);
    assert.equal((await next.readResponse()).status, 200);
    // One of the first batch made room (they went idle at about the same time).
    await sleep(200);
    const closed = idle.filter((c) => c.ended).length;
    assert.ok(closed >= 1, 'none closed');
    assert.ok(idle.slice(0, 256).some((c) => c.ended), 'the closed one was not among the oldest');
  } finally {
    for (const c of idle) c.destroy();
  }
});
