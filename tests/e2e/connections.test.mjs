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

test('256 running handlers: the next request gets 503 server busy, endpoints on the loop still answer', async () => {
  // Uploads that wait for 100 Continue hold a handler each; the interim reply says it runs.
  const held = await openMany(256);
  await Promise.all(held.map((c) => c.write('POST /api/lan/upload HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n')));
  try {
    const interim = await Promise.all(held.map((c) => c.readResponse({ timeoutMs: 30000 })));
    assert.deepEqual(new Set(interim.map((r) => r.status)), new Set([100]));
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
    // Sending the bodies ends the handlers.
    await Promise.all(held.map((c) => c.write('0123456789').catch(() => {})));
    const replies = await Promise.all(held.map((c) => c.readResponse().catch((e) => e)));
    assert.equal(replies.filter((r) => r.status === 200).length, 256);
    for (const c of held) c.destroy();
  }
  await sleep(200); // the pool threads are free again
  assert.equal((await svc.request('/api/history')).status, 200);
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
