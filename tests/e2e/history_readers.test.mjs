// Many readers of a large history at once: 32 clients reading a 10,000-record history (the
// list and both exports) share one parsed and encoded copy, within 16 MiB of resident memory,
// and a change in between gives them the new version.
//
// Memory is measured on the release build (build/release/tarnvale, or TARNVALE_RELEASE_BIN):
// the sanitizers' allocator keeps freed memory in quarantine and pads every block, so under
// ASan the resident size says little about the service's own. `scripts/test.sh` builds it
// before the end-to-end suites.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { repoRoot, startServer } from './lib/harness.mjs';
import { historyPath, post } from './lib/history.mjs';

const RELEASE_BIN = path.resolve(repoRoot, process.env.TARNVALE_RELEASE_BIN ?? 'build/release/tarnvale');
const MiB = 1024 * 1024;
const RECORDS = 10000;
const READERS = 32;

// Records as the scheduled tests write them, with every key filled in.
function records() {
  const out = [];
  for (let i = 0; i < RECORDS; i++) {
    out.push({
      id: 1767225600000000000 + i * 1000003, type: 'wan', line: `eth${i % 3}`, isp: '中国电信 上海市',
      time: '2026-12-15T18:00:00+08:00', upload_mbps: 45.67 + i / 100, download_mbps: 512.5 + i / 7,
      latency_ms: 12.34, jitter_ms: 1.25, loss_pct: 0.1, endpoint: '17.253.84.125',
      loaded_down_ms: 38.2, loaded_up_ms: 95.1, grade: 'B', source: 'schedule',
    });
  }
  return out;
}

// Resident memory of the process: all of it, and its anonymous part (the heap).
function resident(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB$`, 'm').exec(status)[1]) * 1024;
  return { rss: kb('VmRSS'), anon: kb('RssAnon') };
}

// GETs `paths` all at once. Each reader takes nothing for its first `holdMs` after the header,
// so that every request is in the service at the same time, writing into a full socket.
function readAtOnce(svc, paths, holdMs = 300) {
  return Promise.all(paths.map((p) => new Promise((resolve, reject) => {
    const req = http.get({ host: svc.host, port: svc.port, path: p, agent: false }, (res) => {
      const chunks = [];
      res.pause();
      setTimeout(() => res.resume(), holdMs);
      res.on('data', (c) => chunks.push(c));
      res.on('error', reject);
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
    });
    req.setTimeout(30000, () => req.destroy(new Error(`GET ${p} timed out`)));
    req.on('error', reject);
  })));
}

// Runs `fn` while sampling the resident size; the largest growth over `base`.
async function growthDuring(pid, base, fn) {
  let peak = resident(pid);
  const sampler = setInterval(() => {
    const now = resident(pid);
    peak = { rss: Math.max(peak.rss, now.rss), anon: Math.max(peak.anon, now.anon) };
  }, 5);
  try {
    const out = await fn();
    const now = resident(pid);
    peak = { rss: Math.max(peak.rss, now.rss), anon: Math.max(peak.anon, now.anon) };
    return { out, rss: peak.rss - base.rss, anon: peak.anon - base.anon };
  } finally {
    clearInterval(sampler);
  }
}

function assertWithin(grown, what) {
  const shown = `${what}: resident +${(grown.rss / MiB).toFixed(1)} MiB, anonymous +${(grown.anon / MiB).toFixed(1)} MiB`;
  console.log(shown);
  assert.ok(grown.rss <= 16 * MiB && grown.anon <= 16 * MiB, shown);
}

describe(`${READERS} readers of a ${RECORDS}-record history`, () => {
  let svc;
  let base;
  before(async () => {
    assert.ok(fs.existsSync(RELEASE_BIN), `${RELEASE_BIN} is missing: run scripts/test.sh release first`);
    svc = await startServer({ bin: RELEASE_BIN, env: { HISTORY_MAX: String(RECORDS) } });
    fs.writeFileSync(historyPath(svc), JSON.stringify(records(), null, 2));
    // The paths any request takes, warmed up without reading the history.
    for (let i = 0; i < 3; i++) assert.equal((await svc.request('/api/status')).status, 200);
    base = resident(svc.pid);
  });
  after(() => svc?.stop());

  test('the list: every reader gets the same reply, and they cost one copy', async () => {
    const grown = await growthDuring(svc.pid, base, () => readAtOnce(svc, Array(READERS).fill('/api/history')));
    const replies = grown.out;
    assert.deepEqual(replies.map((r) => r.status), Array(READERS).fill(200));
    for (const r of replies) assert.ok(r.body.equals(replies[0].body), 'replies differ');
    const list = JSON.parse(replies[0].body.toString('utf8')).records;
    assert.equal(list.length, RECORDS);
    assert.equal(list[0].line, `eth${(RECORDS - 1) % 3}`);
    assertWithin(grown, 'list');
  });

  test('both exports, read by all at once, stay within the same bound', async () => {
    const paths = Array.from({ length: READERS }, (_, i) => `/api/history/export?format=${i % 2 ? 'json' : 'csv'}`);
    const grown = await growthDuring(svc.pid, base, () => readAtOnce(svc, paths));
    const replies = grown.out;
    assert.deepEqual(replies.map((r) => r.status), Array(READERS).fill(200));
    for (let i = 2; i < READERS; i++) assert.ok(replies[i].body.equals(replies[i % 2].body), `export ${i} differs`);
    assert.equal(replies[0].body.toString('utf8').split('\r\n').length, RECORDS + 2);  // header, rows, ""
    assert.equal(JSON.parse(replies[1].body.toString('utf8')).length, RECORDS);
    assertWithin(grown, 'exports');
    // HEAD sends nothing, and still gives the length of the whole export.
    for (const i of [0, 1]) {
      const head = await svc.request(paths[i], { method: 'HEAD' });
      assert.equal(head.status, 200);
      assert.equal(head.body.length, 0);
      assert.equal(Number(head.headers['content-length']), replies[i].body.length, paths[i]);
    }
  });

  test('after an add the readers get the new version, and the old one is given back', async () => {
    const res = await post(svc, '{"type":"lan","time":"2027-01-01T00:00:00Z","download_mbps":940}');
    assert.equal(res.status, 200);
    const grown = await growthDuring(svc.pid, base, () => readAtOnce(svc, Array(READERS).fill('/api/history')));
    const replies = grown.out;
    for (const r of replies) assert.ok(r.body.equals(replies[0].body), 'replies differ');
    const list = JSON.parse(replies[0].body.toString('utf8')).records;
    assert.equal(list.length, RECORDS);
    assert.equal(list[0].type, 'lan');
    assertWithin(grown, 'list after an add');
  });
});
