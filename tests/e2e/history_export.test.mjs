// The history over time without the scheduler: HISTORY_MAX, the "source" key, and
// /api/history/export as CSV (read back by Python's csv module) and JSON.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { runToExit, startServer, tmpDir } from './lib/harness.mjs';
import { NOT_ALLOWED, del, listIds, listText, post, readHistoryFile } from './lib/history.mjs';

const CSV_CHECK = path.join(path.dirname(fileURLToPath(import.meta.url)), 'lib/csv_equals_json.py');
const BOM = '\ufeff';
const HEADER = 'id,type,line,isp,time,upload_mbps,download_mbps,latency_ms,jitter_ms,loss_pct,endpoint,loaded_down_ms,loaded_up_ms,grade';

// The local date as the service names its files, once before and once after a request (a
// request may straddle midnight).
function localDate(d = new Date()) {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}`;
}

async function exportOf(svc, query) {
  const before = localDate();
  const res = await svc.request(`/api/history/export${query}`);
  return { res, dates: new Set([before, localDate()]) };
}

// Records whose texts need quoting, in Chinese, and IDs above 2^53 that a double would round.
const TRICKY = [
  '{"id":1734278400123456789,"type":"wan","line":"wan,1","isp":"中国\\"电信\\"\\n上海","time":"2026-12-15T18:00:00+08:00","upload_mbps":45.67,"download_mbps":512.5,"latency_ms":12.34,"jitter_ms":1e-7,"loss_pct":0,"endpoint":"17.0.0.1","source":"schedule"}',
  '{"id":9007199254740993,"type":"lan","time":"2026-12-14T08:00:00+08:00","download_mbps":940,"latency_ms":0.5}',
  '{"id":1734278400123456788,"type":"wan","line":"wwan0","isp":"a\\r\\nb, \\"c\\" ,","time":"2026-12-15T17:00:00+08:00","download_mbps":1e21,"endpoint":"2001:db8::1","source":"compare"}',
  '{"id":1734278400123456787,"type":"wan","line":"<b>&</b>","isp":"","time":"2026-12-15T16:00:00+08:00","upload_mbps":0.000001}',
];

describe('export', () => {
  let svc;
  before(async () => {
    svc = await startServer();
  });
  after(() => svc.stop());

  test('an empty history exports the header row alone, CSV by default', async () => {
    for (const query of ['', '?format=csv']) {
      const { res, dates } = await exportOf(svc, query);
      assert.equal(res.status, 200);
      assert.equal(res.headers['content-type'], 'text/csv; charset=utf-8');
      const m = /^attachment; filename="tarnvale-history-(\d{8})\.csv"$/.exec(res.headers['content-disposition']);
      assert.ok(m && dates.has(m[1]), res.headers['content-disposition']);
      assert.equal(res.text(), `${BOM}${HEADER},source,fault,egress_iface,egress_isp,family\r\n`);
    }
  });

  test('CSV read back by Python\'s csv module equals the records; CRLF rows, a byte-order mark', async () => {
    assert.equal((await del(svc)).status, 200);
    for (const body of TRICKY) assert.equal((await post(svc, body)).status, 200, body);
    assert.equal((await post(svc, '{"type":"wan","line":"wan","download_mbps":88.8}')).status, 200);
    const listing = await listText(svc);
    const { res } = await exportOf(svc, '?format=csv');
    assert.equal(res.status, 200);
    const bytes = res.body;
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    // Every line break outside quotes is CRLF; the lone LF and the CR LF inside the ISP texts are
    // quoted.
    const text = res.text();
    assert.ok(text.endsWith('\r\n'));
    assert.ok(text.includes('"中国""电信""\n上海"'), text);
    assert.ok(text.includes(',1734278400123456789,') || text.includes('\r\n1734278400123456789,'), text);
    assert.ok(text.includes('\r\n9007199254740993,lan,,,2026-12-14T08:00:00+08:00,0,940,0.5,0,0,,,,,,,,,\r\n'), text);

    const dir = tmpDir('tarnvale-csv-');
    try {
      fs.writeFileSync(path.join(dir, 'export.csv'), bytes);
      fs.writeFileSync(path.join(dir, 'listing.json'), listing);
      const out = execFileSync('python3', [CSV_CHECK, path.join(dir, 'export.csv'), path.join(dir, 'listing.json')], { encoding: 'utf8' });
      assert.equal(out, 'ok\n');
      // The check itself catches a difference.
      fs.writeFileSync(path.join(dir, 'export.csv'), text.replace('1734278400123456789', '1734278400123456768'));
      assert.throws(() => execFileSync('python3', [CSV_CHECK, path.join(dir, 'export.csv'), path.join(dir, 'listing.json')], { stdio: 'pipe' }));
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('JSON is the records as the file holds them', async () => {
    const { res, dates } = await exportOf(svc, '?format=json');
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'application/json');
    const m = /^attachment; filename="tarnvale-history-(\d{8})\.json"$/.exec(res.headers['content-disposition']);
    assert.ok(m && dates.has(m[1]), res.headers['content-disposition']);
    assert.equal(res.text(), readHistoryFile(svc) + '\n');
    assert.match(res.text(), /"id": 1734278400123456789,/);
    assert.match(res.text(), /"endpoint": "17.0.0.1",\n {4}"source": "schedule"\n/);
  });

  test('an unknown format is 400, other methods 405; nothing changes', async () => {
    const before = readHistoryFile(svc);
    for (const q of ['?format=xml', '?format=CSV', '?format=']) {
      const res = await svc.request(`/api/history/export${q}`);
      assert.equal(res.status, 400, q);
      assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8');
      assert.equal(res.text(), '{"error":"unknown format"}\n');
    }
    for (const method of ['POST', 'DELETE', 'PUT']) {
      const res = await svc.request('/api/history/export', { method });
      assert.equal(res.status, 405, method);
      assert.equal(res.text(), NOT_ALLOWED);
    }
    const head = await svc.request('/api/history/export?format=json', { method: 'HEAD' });
    assert.equal(head.status, 200);
    assert.equal(head.body.length, 0);
    assert.equal(readHistoryFile(svc), before);
  });

  test('"source" is kept after the specified keys and left out when empty', async () => {
    const list = await listText(svc);
    assert.match(list, /"endpoint":"17\.0\.0\.1","source":"schedule"\}/);
    assert.match(list, /"endpoint":"2001:db8::1","source":"compare"\}/);
    assert.match(list, /"line":"wan","time":"[^"]+","upload_mbps":0,"download_mbps":88\.8,"latency_ms":0,"jitter_ms":0,"loss_pct":0\}/);
    assert.equal((await post(svc, '{"id":3,"type":"lan","source":""}')).status, 200);
    assert.match(await listText(svc), /\{"id":3,"type":"lan","time":"[^"]+","upload_mbps":0,"download_mbps":0,"latency_ms":0,"jitter_ms":0,"loss_pct":0\}/);
  });
});

// LAN records with IDs n down to 1, written as the service writes the file.
function seedLan(svc, n) {
  const recs = [];
  for (let id = n; id >= 1; id--) {
    recs.push(`  {\n    "id": ${id},\n    "type": "lan",\n    "time": "2026-12-15T00:00:00Z",\n    "upload_mbps": 0,\n    "download_mbps": 0,\n    "latency_ms": 0,\n    "jitter_ms": 0,\n    "loss_pct": 0\n  }`);
  }
  fs.writeFileSync(path.join(svc.dataDir, 'history.json'), `[\n${recs.join(',\n')}\n]`);
}

describe('HISTORY_MAX', () => {
  test('the store keeps that many newest records', async () => {
    const svc = await startServer({ env: { HISTORY_MAX: ' 3 ' } });
    try {
      for (let id = 1; id <= 5; id++) assert.equal((await post(svc, `{"id":${id},"type":"lan"}`)).status, 200);
      assert.deepEqual(await listIds(svc), [5n, 4n, 3n]);
      assert.equal(svc.stdout.lines[0], `[tarnvale] listening on ${svc.address}`);
    } finally {
      await svc.stop();
    }
  });

  test('above 100 records the default would drop', async () => {
    const svc = await startServer({ env: { HISTORY_MAX: '150' } });
    try {
      seedLan(svc, 140);
      assert.equal((await post(svc, '{"id":1000,"type":"lan"}')).status, 200);
      const ids = await listIds(svc);
      assert.equal(ids.length, 141);
      assert.equal(ids[0], 1000n);
    } finally {
      await svc.stop();
    }
  });

  test('an unusable value: one warning line before the start line, and the default 100', async () => {
    for (const [value, reason] of [['0', 'not between 1 and 10000'], ['10001', 'not between 1 and 10000'], [' 5x ', 'not a whole number']]) {
      const svc = await startServer({ env: { HISTORY_MAX: value } });
      try {
        assert.deepEqual(svc.stdout.lines.slice(0, 2), [
          `[tarnvale] HISTORY_MAX: ignored "${value.trim()}": ${reason}`,
          `[tarnvale] listening on ${svc.address}`,
        ]);
        seedLan(svc, 100);
        assert.equal((await post(svc, '{"id":1000,"type":"lan"}')).status, 200);
        const ids = await listIds(svc);
        assert.equal(ids.length, 100);
        assert.deepEqual([ids[0], ids.at(-1)], [1000n, 2n]);
      } finally {
        await svc.stop();
      }
    }
  });

  test('a blank value is the default without a warning', async () => {
    const r = await runToExit({ env: { PANEL_LISTEN: '127.0.0.1', APP_PORT_WEB: 'not-a-port', HISTORY_MAX: '  ' } });
    assert.equal(r.code, 1);
    assert.equal(r.stdout, '[tarnvale] listening on 127.0.0.1:not-a-port\n');
  });
});
