// /api/history end to end: listing, adding, decoding rules, errors, delete and clear forms, and
// exact nanosecond IDs.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, beforeEach, describe, test } from 'node:test';
import { RFC3339, nowNs, startServer } from './lib/harness.mjs';
import { BAD_RECORD, NOT_ALLOWED, del, historyPath, idsIn, listIds, listText, post } from './lib/history.mjs';

let svc;
before(async () => {
  svc = await startServer();
});
after(() => svc.stop());

const clear = async () => assert.equal((await del(svc)).status, 200);

describe('list and add', () => {
  test('a fresh data directory lists [] and creates no file', async () => {
    const res = await svc.request('/api/history');
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'application/json');
    assert.equal(res.text(), '{"records":[]}\n');
    assert.equal(fs.existsSync(historyPath(svc)), false);
  });

  test("the page's WAN record gets an ID of now in ns and the local time, and is listed first", async () => {
    await clear();
    assert.equal((await post(svc, '{"id":5,"type":"lan"}')).status, 200);
    const body = '{"type":"wan","line":"eth0","isp":"中国电信","upload_mbps":45.2,"download_mbps":312.7,"latency_ms":12.35,"jitter_ms":1.02,"loss_pct":0,"endpoint":"17.253.84.253"}';
    const t0 = nowNs();
    const res = await post(svc, body);
    const t1 = nowNs();
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'application/json');
    const m = /^\{"id":(\d+),"type":"wan","line":"eth0","isp":"中国电信","time":"([^"]+)","upload_mbps":45\.2,"download_mbps":312\.7,"latency_ms":12\.35,"jitter_ms":1\.02,"loss_pct":0,"endpoint":"17\.253\.84\.253"\}\n$/.exec(res.text());
    assert.ok(m, res.text());
    const id = BigInt(m[1]);
    assert.ok(id >= t0 - 1000000000n && id <= t1 + 1000000000n, `id ${id} is not now (${t0}..${t1})`);
    assert.match(m[2], RFC3339);
    assert.ok(Math.abs(Date.parse(m[2]) - Date.now()) < 3000, m[2]);
    const list = await listText(svc);
    assert.match(list, /^\{"records":\[(.*),\{"id":5,"type":"lan","time":"[^"]+","upload_mbps":0,"download_mbps":0,"latency_ms":0,"jitter_ms":0,"loss_pct":0\}\]\}\n$/);
    assert.ok(list.startsWith(`{"records":[${res.text().trimEnd()},`), list);
  });

  test('decoding: empty optional keys omitted, case-insensitive keys, null, duplicates, extras, numbers and escapes', async () => {
    await clear();
    const z = '"upload_mbps":0,"download_mbps":0,"latency_ms":0,"jitter_ms":0,"loss_pct":0';
    const T = '"time":"2024-01-01T00:00:00+08:00"';
    // Invalid UTF-8 in a string is read as U+FFFD per bad byte, so the record is kept.
    const cases = [
      ['{"id":42,"type":"lan","line":"","isp":"","endpoint":"","time":"2024-01-01T00:00:00+08:00"}', `{"id":42,"type":"lan",${T},${z}}`],
      ['{"ID":7,"TYPE":"lan","Time":"2024-01-01T00:00:00+08:00","Upload_MBPS":1.5}', `{"id":7,"type":"lan",${T},"upload_mbps":1.5,"download_mbps":0,"latency_ms":0,"jitter_ms":0,"loss_pct":0}`],
      ['{"id":8,"type":"wan","time":"2024-01-01T00:00:00+08:00"} trailing garbage {', `{"id":8,"type":"wan",${T},${z}}`],
      ['{"id":10,"type":"a","type":"b","time":"2024-01-01T00:00:00+08:00"}', `{"id":10,"type":"b",${T},${z}}`],
      ['{"id":11,"line":null,"isp":"x","extra":{"mode":"continuous","runs":[1,2]},"time":"2024-01-01T00:00:00+08:00"}', `{"id":11,"type":"","isp":"x",${T},${z}}`],
      ['{"id":12,"upload_mbps":1e-7,"download_mbps":1e21,"latency_ms":0.000001,"jitter_ms":100.0,"loss_pct":2.50,"time":"2024-01-01T00:00:00+08:00"}',
        `{"id":12,"type":"",${T},"upload_mbps":1e-7,"download_mbps":1e+21,"latency_ms":0.000001,"jitter_ms":100,"loss_pct":2.5}`],
      ['{"id":13,"type":"<b>&</b>","line":"a\\u2028b\\u2029\\"\\\\\\n\\t\\u001f","time":"2024-01-01T00:00:00+08:00"}',
        `{"id":13,"type":"\\u003cb\\u003e\\u0026\\u003c/b\\u003e","line":"a\\u2028b\\u2029\\"\\\\\\n\\t\\u001f",${T},${z}}`],
      [Buffer.from('{"id":14,"type":"a\xffb\xc3","time":"2024-01-01T00:00:00+08:00"}', 'latin1'), `{"id":14,"type":"a\ufffdb\ufffd",${T},${z}}`],
      ['{"id":-7,"type":"neg","time":"2024-01-01T00:00:00+08:00"}', `{"id":-7,"type":"neg",${T},${z}}`],
      ['{"id":9223372036854775807,"time":"2024-01-01T00:00:00+08:00"}', `{"id":9223372036854775807,"type":"",${T},${z}}`],
    ];
    for (const [body, want] of cases) {
      const res = await post(svc, body);
      assert.equal(res.status, 200, String(body));
      assert.equal(res.text(), `${want}\n`, String(body));
      // Bytes too: a text comparison would hide raw invalid UTF-8 in the reply.
      assert.ok(res.body.equals(Buffer.from(`${want}\n`)), String(body));
    }
    // Listed by ID from the highest down, each exactly as answered.
    const sorted = [...cases].sort((a, b) => Number(idsIn(b[1])[0] - idsIn(a[1])[0]));
    assert.equal(await listText(svc), `{"records":[${sorted.map((c) => c[1]).join(',')}]}\n`);
  });

  test('null and {} add a record with only ID and time', async () => {
    await clear();
    for (const body of ['null', '{}', ' \n{} ']) {
      const res = await post(svc, body);
      assert.equal(res.status, 200, body);
      assert.match(res.text(), /^\{"id":\d{19},"type":"","time":"[^"]+","upload_mbps":0,"download_mbps":0,"latency_ms":0,"jitter_ms":0,"loss_pct":0\}\n$/, body);
    }
    assert.equal((await listIds(svc)).length, 3);
  });

  test('bodies that are not a record answer 400 bad record and store nothing', async () => {
    await clear();
    assert.equal((await post(svc, '{"id":1,"type":"keep"}')).status, 200);
    const before = await listText(svc);
    const bodies = [
      '{"id":"5"}', '[1,2]', '', '   ', '{"type": wan}', '"text"', '5', 'true', '{"id":1.5}', '{"id":1e3}', '{"id":-0.0}',
      '{"id":9223372036854775808}', '{"id":-9223372036854775809}', '{"upload_mbps":"1"}', '{"upload_mbps":1e400}',
      '{"type":5}', '{"line":[]}', '{"id":true}', '{"id":1', '{"type":"x"', '{"id":1,}', "{'id':1}",
    ];
    for (const body of bodies) {
      const res = await post(svc, body);
      assert.equal(res.status, 400, JSON.stringify(body));
      assert.equal(res.text(), BAD_RECORD, JSON.stringify(body));
      assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8');
      assert.equal(res.headers['x-content-type-options'], 'nosniff');
    }
    assert.equal(await listText(svc), before);
  });

  test('a record with a nanosecond ID is deleted exactly, its neighbours kept', async () => {
    await clear();
    const id = idsIn((await post(svc, '{"type":"wan"}')).text())[0];
    assert.ok(id > 2n ** 53n);
    for (const n of [id + 1n, id - 1n]) {
      const res = await post(svc, `{"id":${n},"type":"near"}`);
      assert.equal(idsIn(res.text())[0], n);
    }
    assert.deepEqual(await listIds(svc), [id + 1n, id, id - 1n]);
    const res = await del(svc, `?id=${id}`);
    assert.equal(res.text(), `{"id":${id},"status":"deleted"}\n`);
    assert.deepEqual(await listIds(svc), [id + 1n, id - 1n]);
  });
});

describe('methods, delete and clear', () => {
  beforeEach(async () => {
    await clear();
    for (const id of [100, 42, 5, -7]) assert.equal((await post(svc, `{"id":${id},"type":"t"}`)).status, 200);
  });

  test('methods other than GET, POST and DELETE answer 405', async () => {
    for (const method of ['PUT', 'PATCH', 'OPTIONS', 'HEAD', 'get', 'post', 'Delete', 'TRACE']) {
      const res = await svc.rawRequest(`${method} /api/history HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n`);
      assert.equal(res.status, 405, method);
      assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8', method);
      assert.equal(res.headers.allow, undefined, method);
      if (method !== 'HEAD') assert.equal(res.text(), NOT_ALLOWED, method);
    }
    assert.deepEqual(await listIds(svc), [100n, 42n, 5n, -7n]);
  });

  test('DELETE with an id: parsed from the start of the trimmed first value; an undecodable one removes nothing', async () => {
    const cases = [
      ['?id=42', 42, [100n, 5n, -7n]],
      ['?id=%2042%20', 42, [100n, 5n, -7n]],
      ['?id=%09%0A42', 42, [100n, 5n, -7n]],
      ['?id=42abc', 42, [100n, 5n, -7n]],
      ['?id=42.9', 42, [100n, 5n, -7n]],
      ['?id=-7', -7, [100n, 42n, 5n]],
      ['?id=+5', 5, [100n, 42n, -7n]],
      ['?id=5&id=42', 5, [100n, 42n, -7n]],
      ['?x=1&id=0100', 100, [42n, 5n, -7n]],
      ['?id=abc', 0, [100n, 42n, 5n, -7n]],
      ['?id=-', 0, [100n, 42n, 5n, -7n]],
      ['?id=99999999999999999999', 0, [100n, 42n, 5n, -7n]],
      ['?id=-99999999999999999999', 0, [100n, 42n, 5n, -7n]],
      // An id that cannot be decoded is one that is not a number: it never clears.
      ['?id=%zz', 0, [100n, 42n, 5n, -7n]],
      ['?id=12;', 0, [100n, 42n, 5n, -7n]],
      ['?id;x=12', 0, [100n, 42n, 5n, -7n]],
      ['?x=1&id=%4', 0, [100n, 42n, 5n, -7n]],
      ['?id=%zz&id=42', 42, [100n, 5n, -7n]],
    ];
    for (const [q, id, left] of cases) {
      await clear();
      for (const x of [100, 42, 5, -7]) await post(svc, `{"id":${x},"type":"t"}`);
      const res = await del(svc, q);
      assert.equal(res.status, 200, q);
      assert.equal(res.headers['content-type'], 'application/json', q);
      assert.equal(res.text(), `{"id":${id},"status":"deleted"}\n`, q);
      assert.deepEqual(await listIds(svc), left, q);
    }
  });

  test('DELETE without a usable id clears everything', async () => {
    for (const q of ['', '?id=', '?id=%20', '?id=%20%09', '?other=42', '?ID=42']) {
      for (const x of [100, 42]) await post(svc, `{"id":${x},"type":"t"}`);
      const res = await del(svc, q);
      assert.equal(res.status, 200, q);
      assert.equal(res.text(), '{"status":"cleared"}\n', q);
      assert.equal(await listText(svc), '{"records":[]}\n', q);
    }
  });

  test('an add keeps the newest 100 by ID; one below all of them is answered but not kept', async () => {
    await clear();
    for (let i = 1; i <= 100; i++) assert.equal((await post(svc, `{"id":${i},"type":"n"}`)).status, 200);
    const now = idsIn((await post(svc, '{"type":"now"}')).text())[0];
    let ids = await listIds(svc);
    assert.equal(ids.length, 100);
    assert.equal(ids[0], now);
    assert.equal(ids.at(-1), 2n);
    const low = await post(svc, '{"id":-1,"type":"low"}');
    assert.equal(low.status, 200);
    assert.match(low.text(), /^\{"id":-1,"type":"low",/);
    ids = await listIds(svc);
    assert.equal(ids.length, 100);
    assert.equal(ids.includes(-1n), false);
  });
});
