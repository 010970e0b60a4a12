// history.json on disk: its layout, odd contents, unparsable files kept aside, concurrent
// writers, a kill in the middle of writes, and the POST body limit.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { sleep, startServer, tmpDir } from './lib/harness.mjs';
import { BAD_RECORD, del, fileLayout, historyPath, idsIn, listIds, listText, post, readHistoryFile } from './lib/history.mjs';

describe('file contents', () => {
  let svc;
  before(async () => {
    svc = await startServer();
  });
  after(() => svc.stop());

  test('records are written in the indented layout, newest first, without a final newline', async () => {
    await post(svc, '{"id":1,"type":"lan","line":"","isp":"","endpoint":"","time":"2024-05-01T04:00:00Z","download_mbps":940.5}');
    await post(svc, '{"id":2,"type":"<wan>","line":"eth1","isp":"Telecom & Co","time":"2024-05-01T12:00:00+08:00","upload_mbps":1e-7,"download_mbps":1e21,"latency_ms":3.25,"jitter_ms":0.5,"loss_pct":100,"endpoint":"17.0.0.1"}');
    assert.equal(readHistoryFile(svc), fileLayout([
      [['id', '2'], ['type', '"\\u003cwan\\u003e"'], ['line', '"eth1"'], ['isp', '"Telecom \\u0026 Co"'], ['time', '"2024-05-01T12:00:00+08:00"'],
        ['upload_mbps', '1e-7'], ['download_mbps', '1e+21'], ['latency_ms', '3.25'], ['jitter_ms', '0.5'], ['loss_pct', '100'], ['endpoint', '"17.0.0.1"']],
      [['id', '1'], ['type', '"lan"'], ['time', '"2024-05-01T04:00:00Z"'],
        ['upload_mbps', '0'], ['download_mbps', '940.5'], ['latency_ms', '0'], ['jitter_ms', '0'], ['loss_pct', '0']],
    ]));
    // What was written reads back the same.
    assert.equal(await listText(svc), '{"records":[{"id":2,"type":"\\u003cwan\\u003e","line":"eth1","isp":"Telecom \\u0026 Co","time":"2024-05-01T12:00:00+08:00","upload_mbps":1e-7,"download_mbps":1e+21,"latency_ms":3.25,"jitter_ms":0.5,"loss_pct":100,"endpoint":"17.0.0.1"},{"id":1,"type":"lan","time":"2024-05-01T04:00:00Z","upload_mbps":0,"download_mbps":940.5,"latency_ms":0,"jitter_ms":0,"loss_pct":0}]}\n');
    assert.equal((await del(svc, '?id=2')).status, 200);
    assert.equal((await del(svc, '?id=1')).status, 200);
    assert.equal(readHistoryFile(svc), '[]');
    assert.equal(fs.existsSync(`${historyPath(svc)}.tmp`), false);
  });

  test('a file written by other means: any key case, unknown keys, nulls, file order kept on delete', async () => {
    fs.writeFileSync(historyPath(svc), '[{"ID":5,"Type":"x","extra":[1],"time":null},null,{"id":9,"isp":"a"},{"id":7}]');
    assert.equal(await listText(svc), '{"records":[' +
      '{"id":9,"type":"","isp":"a","time":"","upload_mbps":0,"download_mbps":0,"latency_ms":0,"jitter_ms":0,"loss_pct":0},' +
      '{"id":7,"type":"","time":"","upload_mbps":0,"download_mbps":0,"latency_ms":0,"jitter_ms":0,"loss_pct":0},' +
      '{"id":5,"type":"x","time":"","upload_mbps":0,"download_mbps":0,"latency_ms":0,"jitter_ms":0,"loss_pct":0},' +
      '{"id":0,"type":"","time":"","upload_mbps":0,"download_mbps":0,"latency_ms":0,"jitter_ms":0,"loss_pct":0}]}\n');
    await del(svc, '?id=0');
    assert.deepEqual(idsIn(readHistoryFile(svc)), [5n, 9n, 7n]);
  });

  test('a file holding null lists null, stays null on delete, becomes a list on add and [] on clear', async () => {
    fs.writeFileSync(historyPath(svc), 'null');
    assert.equal(await listText(svc), '{"records":null}\n');
    await del(svc, '?id=3');
    assert.equal(readHistoryFile(svc), 'null');
    await post(svc, '{"id":3,"type":"t","time":"2024-05-01T04:00:00Z"}');
    assert.deepEqual(idsIn(readHistoryFile(svc)), [3n]);
    fs.writeFileSync(historyPath(svc), 'null');
    await del(svc);
    assert.equal(readHistoryFile(svc), '[]');
  });

  test('an unparsable file reads as empty and is kept as history.json.bad before it is replaced', async () => {
    const cases = [
      ['{broken', (s) => post(s, '{"id":1,"type":"new"}'), [1n]],
      ['[{"id":"1","type":"old"}]', (s) => post(s, '{"id":2,"type":"new"}'), [2n]],
      ['[{"id":1.5}]', (s) => del(s, '?id=4'), []],
    ];
    for (const [content, change, ids] of cases) {
      const bad = `${historyPath(svc)}.bad`;
      fs.rmSync(bad, { force: true });
      fs.writeFileSync(historyPath(svc), content);
      assert.equal(await listText(svc), '{"records":[]}\n', content);
      assert.equal(fs.existsSync(bad), false, 'a read alone must not move the file');
      assert.equal((await change(svc)).status, 200);
      assert.equal(fs.readFileSync(bad, 'utf8'), content, content);
      assert.deepEqual(idsIn(readHistoryFile(svc)), ids, content);
    }
    // A readable file is not copied aside.
    fs.rmSync(`${historyPath(svc)}.bad`);
    await post(svc, '{"id":3,"type":"ok"}');
    assert.equal(fs.existsSync(`${historyPath(svc)}.bad`), false);
  });

  test('a POST body over 1 MiB is refused as too large (by its length, or as a chunked one comes), a record over 64 KiB as a bad record; a large one under that is stored', async () => {
    await del(svc);
    const big = `{"id":77,"type":"${'a'.repeat(1024 * 1024 + 16)}"}`;
    const framings = [
      [`Content-Length: ${big.length}`, big],
      ['Transfer-Encoding: chunked', `${big.length.toString(16)}\r\n${big}\r\n0\r\n\r\n`],
    ];
    for (const [field, body] of framings) {
      const conn = await svc.openRaw();
      try {
        await conn.write(`POST /api/history HTTP/1.1\r\nHost: t\r\n${field}\r\n\r\n`);
        await conn.write(body).catch(() => {}); // the service may stop reading early
        const res = await conn.readResponse();
        assert.equal(res.status, 413, field);
        assert.equal(res.text(), '{"error":"request body too large"}\n');
      } finally {
        conn.destroy();
      }
    }
    assert.equal(readHistoryFile(svc), '[]');
    const tooLarge = await post(svc, `{"id":78,"type":"${'b'.repeat(900 * 1024)}"}`);
    assert.equal(tooLarge.status, 400);
    assert.equal(tooLarge.text(), BAD_RECORD);
    assert.equal(readHistoryFile(svc), '[]');
    const large = `{"id":78,"type":"${'b'.repeat(60 * 1024)}"}`;
    const ok = await post(svc, large);
    assert.equal(ok.status, 200);
    assert.deepEqual(await listIds(svc), [78n]);
  });
});

describe('concurrency and crashes', () => {
  test('concurrent posts, deletes and lists from many clients leave exactly the expected records', async () => {
    const svc = await startServer();
    try {
      const clients = 20;
      const perClient = 5;
      const work = Array.from({ length: clients }, async (_, c) => {
        for (let i = 1; i <= perClient; i++) {
          const id = c * 100 + i;
          const res = await post(svc, `{"id":${id},"type":"c${c}","time":"2024-05-01T04:00:00Z"}`);
          assert.equal(res.status, 200);
          if (i % 2 === 0) assert.equal((await del(svc, `?id=${id}`)).status, 200);
          // Every list seen in between is whole and ordered.
          const ids = await listIds(svc);
          assert.deepEqual(ids, [...ids].sort((a, b) => (a < b ? 1 : a > b ? -1 : 0)));
        }
      });
      await Promise.all(work);
      const want = [];
      for (let c = clients - 1; c >= 0; c--) for (let i = perClient; i >= 1; i--) if (i % 2) want.push(BigInt(c * 100 + i));
      assert.deepEqual(await listIds(svc), want);
      assert.deepEqual(idsIn(readHistoryFile(svc)), want);
      assert.equal(fs.existsSync(`${historyPath(svc)}.tmp`), false);
    } finally {
      await svc.stop();
    }
  });

  test('SIGKILL in the middle of writes leaves a parsable history.json', async () => {
    const dataDir = tmpDir('tarnvale-kill-');
    const file = path.join(dataDir, 'history.json');
    try {
      for (let round = 0; round < 5; round++) {
        const svc = await startServer({ dataDir });
        let stop = false;
        const writers = Array.from({ length: 12 }, async (_, w) => {
          for (let i = 0; !stop; i++) {
            const body = `{"type":"r${round}w${w}i${i}","line":"${'x'.repeat(200)}"}`;
            await (i % 4 === 3 ? del(svc, `?id=${i}`) : post(svc, body)).catch(() => {});
          }
        });
        await sleep(80 + round * 70);
        await svc.kill();
        stop = true;
        await Promise.all(writers);
        svc.assertNoSanitizerReport();
        if (!fs.existsSync(file)) continue;
        const text = fs.readFileSync(file, 'utf8');
        let parsed;
        assert.doesNotThrow(() => (parsed = JSON.parse(text)), `round ${round}: history.json not JSON:\n${text.slice(0, 300)}`);
        assert.ok(Array.isArray(parsed), `round ${round}`);
        assert.ok(parsed.length <= 100);
        for (const r of parsed) assert.equal(typeof r.id, 'number');
        assert.equal(fs.existsSync(`${file}.bad`), false, `round ${round}: a sound file was treated as unparsable`);
      }
      // The service starts on what is left and lists it.
      const svc = await startServer({ dataDir });
      try {
        const ids = await listIds(svc);
        assert.deepEqual(ids, idsIn(fs.readFileSync(file, 'utf8')).sort((a, b) => (a < b ? 1 : a > b ? -1 : 0)));
        assert.ok(ids.length > 0, 'no write got through in five rounds');
      } finally {
        await svc.stop();
      }
    } finally {
      fs.rmSync(dataDir, { recursive: true, force: true });
    }
  });
});
