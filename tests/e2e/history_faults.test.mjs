// history.json when things go wrong: a full file system, a file that cannot be read, planted
// symlinks, records and files too large, and records dated ahead of the clock. Each table
// checks the status, the bytes of the history file and whatever else lies beside it.
// Data directories are tmpfs mounts of their own (the suite runs in a private mount namespace).

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { startServer, tmpDir } from './lib/harness.mjs';
import { BAD_RECORD, del, fileLayout, historyPath, idsIn, listText, post, readHistoryFile } from './lib/history.mjs';
import { needsNamespace } from './lib/netns.mjs';

const NOT_SAVED = '{"error":"history not saved"}\n';
const UNAVAILABLE = '{"error":"history unavailable"}\n';
const KIB = 1024;

// Runs `fn(svc)` against a service whose data directory is a fresh tmpfs of `size`.
async function withTmpfsService(size, fn) {
  const dir = tmpDir('tarnvale-faults-');
  execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${size},mode=0755`, 'tmpfs', dir]);
  let svc;
  try {
    svc = await startServer({ dataDir: dir });
    await fn(svc);
  } finally {
    await svc?.stop();
    execFileSync('umount', [dir]);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// What a directory entry is, without following it: kind and content or link target.
function entry(p) {
  let st;
  try {
    st = fs.lstatSync(p);
  } catch {
    return 'none';
  }
  if (st.isSymbolicLink()) return `symlink to ${fs.readlinkSync(p)}`;
  if (st.isDirectory()) return 'directory';
  return `file ${fs.readFileSync(p, 'latin1')}`;
}

// The fields of a record as the file holds them: [key, JSON text] pairs for fileLayout.
function storedFields(id, type, time) {
  return [['id', String(id)], ['type', JSON.stringify(type)], ['time', JSON.stringify(time)],
    ['upload_mbps', '0'], ['download_mbps', '0'], ['latency_ms', '0'], ['jitter_ms', '0'], ['loss_pct', '0']];
}

// Bytes a record takes in the file (its object with indentation, no separator).
function storedSize(fields) {
  return Buffer.byteLength(fileLayout([fields])) - 4;
}

function assertError(res, status, text, what) {
  assert.equal(res.status, status, what);
  assert.equal(res.text(), text, what);
  assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8', what);
}

const requests = {
  'GET': (svc) => svc.request('/api/history'),
  'POST': (svc) => post(svc, '{"id":50,"type":"new","time":"2024-05-01T04:00:00Z"}'),
  'DELETE one': (svc) => del(svc, '?id=1'),
  'DELETE all': (svc) => del(svc),
};

describe('history faults', { skip: needsNamespace }, () => {
  test('a full file system: changes answer 500 not saved, the old file stays, nothing is left behind', async () => {
    await withTmpfsService('512k', async (svc) => {
      const file = historyPath(svc);
      const filler = path.join(svc.dataDir, 'filler');
      const sound = fileLayout([storedFields(2, 'b', '2024-05-01T04:00:00Z'), storedFields(1, 'a', '2024-05-01T04:00:00Z')]);
      const damaged = `[{"id":"x","type":"${'d'.repeat(6000)}"}]`;
      // Fills the tmpfs up to `freePages` free pages.
      const fill = (freePages) => {
        const fd = fs.openSync(filler, 'w');
        const page = Buffer.alloc(4096, 0x66);
        try {
          for (;;) fs.writeSync(fd, page);
        } catch (e) {
          if (e.code !== 'ENOSPC') throw e;
        }
        fs.ftruncateSync(fd, Math.max(0, fs.fstatSync(fd).size - freePages * 4096));
        fs.closeSync(fd);
      };
      const cases = [
        // [history.json before, free pages, request, what GET answers meanwhile]
        [sound, 0, 'POST', idsIn(sound)],
        [sound, 0, 'DELETE one', idsIn(sound)],
        [sound, 0, 'DELETE all', idsIn(sound)],
        // Room for the new file but not for the copy of the damaged one (history.json.bad),
        // so the damaged file may not be replaced.
        [damaged, 1, 'POST', []],
        [damaged, 1, 'DELETE all', []],
      ];
      for (const [content, freePages, req, listed] of cases) {
        const what = `${req} on ${content.slice(0, 20)}`;
        fs.rmSync(filler, { force: true });
        fs.writeFileSync(file, content);
        fill(freePages);
        assertError(await requests[req](svc), 500, NOT_SAVED, what);
        assert.equal(entry(file), `file ${content}`, what);
        assert.equal(entry(`${file}.tmp`), 'none', what);
        assert.equal(entry(`${file}.bad`), 'none', what);
        assert.deepEqual(idsIn(await listText(svc)), listed, what);
      }
      // Once there is room again the same change goes through.
      fs.rmSync(filler);
      assert.equal((await requests.POST(svc)).status, 200);
      assert.deepEqual(idsIn(readHistoryFile(svc)), [50n]);
      assert.equal(entry(`${file}.bad`), `file ${damaged}`);
    });
  });

  test('a history.json that cannot be read: every request answers 500 unavailable and nothing changes', async () => {
    await withTmpfsService('1m', async (svc) => {
      const file = historyPath(svc);
      const setups = {
        'symlink loop': () => fs.symlinkSync('history.json', file),
        'two-link loop': () => {
          fs.symlinkSync('loop', file);
          fs.symlinkSync('history.json', path.join(svc.dataDir, 'loop'));
        },
        'directory': () => fs.mkdirSync(path.join(file, 'inside'), { recursive: true }),
      };
      for (const [name, setup] of Object.entries(setups)) {
        for (const req of Object.keys(requests)) {
          const what = `${name} / ${req}`;
          fs.rmSync(file, { recursive: true, force: true });
          fs.rmSync(path.join(svc.dataDir, 'loop'), { force: true });
          setup();
          const before = entry(file);
          assertError(await requests[req](svc), 500, UNAVAILABLE, what);
          assert.equal(entry(file), before, what);
          assert.equal(entry(`${file}.tmp`), 'none', what);
          assert.equal(entry(`${file}.bad`), 'none', what);
        }
      }
    });
  });

  test('planted symlinks in place of history.json.tmp and .bad are never written through', async () => {
    const elsewhere = tmpDir('tarnvale-elsewhere-');
    try {
      await withTmpfsService('1m', async (svc) => {
        const file = historyPath(svc);
        const other = path.join(elsewhere, 'other');
        const missing = path.join(elsewhere, 'missing');
        const cases = [
          // [history.json before, planted link name, its target, whether the target exists]
          ['[]', 'history.json.tmp', other, true],
          ['[]', 'history.json.tmp', missing, false],
          ['{broken', 'history.json.bad', other, true],
          ['{broken', 'history.json.bad', missing, false],
        ];
        for (const [content, link, target, exists] of cases) {
          const what = `${link} -> ${path.basename(target)}`;
          for (const name of fs.readdirSync(svc.dataDir)) fs.rmSync(path.join(svc.dataDir, name), { recursive: true });
          fs.rmSync(missing, { force: true });
          fs.writeFileSync(other, 'other bytes');
          if (!exists) fs.rmSync(other);
          fs.writeFileSync(file, content);
          fs.symlinkSync(target, path.join(svc.dataDir, link));

          const res = await requests.POST(svc);
          assert.equal(res.status, 200, what);
          assert.equal(entry(other), exists ? 'file other bytes' : 'none', what);
          assert.equal(entry(missing), 'none', what);
          assert.equal(entry(file), `file ${fileLayout([storedFields(50, 'new', '2024-05-01T04:00:00Z')])}`, what);
          assert.equal(entry(`${file}.tmp`), 'none', what);
          if (link.endsWith('.bad')) {
            assert.equal(entry(`${file}.bad`), `symlink to ${target}`, what);
            assert.equal(entry(`${file}.bad.1`), `file ${content}`, what);
          }
        }
      });
    } finally {
      fs.rmSync(elsewhere, { recursive: true, force: true });
    }
  });

  test('120 posts of near-64 KiB records keep the file within 4 MiB and the newest first; over 64 KiB is a bad record', async () => {
    await withTmpfsService('32m', async (svc) => {
      const file = historyPath(svc);
      const ids = [];
      for (let i = 0; i < 120; i++) {
        const res = await post(svc, JSON.stringify({ type: String.fromCharCode(97 + (i % 26)).repeat(64 * KIB - 400) }));
        assert.equal(res.status, 200, `post ${i}`);
        ids.push(idsIn(res.text())[0]);
        assert.ok(fs.statSync(file).size <= 4 * KIB * KIB, `post ${i}: ${fs.statSync(file).size} bytes`);
        assert.equal(idsIn(readHistoryFile(svc))[0], ids.at(-1), `post ${i}: the newest is first`);
      }
      // 64 records of this size fit with their separators, a 65th would not.
      const kept = ids.slice(-64).reverse();
      assert.deepEqual(idsIn(readHistoryFile(svc)), kept);
      assert.deepEqual(idsIn(await listText(svc)), kept);

      // The limit counts the stored form: escapes (< is written as \u003c) and the layout.
      const top = kept[0] + 1n;
      const time = '2024-05-01T04:00:00Z';
      const typeFor = (bytes) => 'x'.repeat(bytes - storedSize(storedFields(top, '', time)));
      const before = readHistoryFile(svc);
      for (const body of [
        JSON.stringify({ id: 0, type: typeFor(64 * KIB + 1), time }).replace('"id":0', `"id":${top}`),
        JSON.stringify({ type: '<'.repeat(11 * KIB) }),
      ]) {
        assertError(await post(svc, body), 400, BAD_RECORD, body.slice(0, 30));
        assert.equal(readHistoryFile(svc), before);
      }
      const atLimit = storedFields(top, typeFor(64 * KIB), time);
      assert.equal(storedSize(atLimit), 64 * KIB);
      const res = await post(svc, JSON.stringify({ id: 0, type: typeFor(64 * KIB), time }).replace('"id":0', `"id":${top}`));
      assert.equal(res.status, 200);
      const text = readHistoryFile(svc);
      assert.ok(Buffer.byteLength(text) <= 4 * KIB * KIB);
      assert.ok(text.startsWith(`[\n${fileLayout([atLimit]).slice(2, -2)},\n`));
      assert.deepEqual(idsIn(text), [top, ...kept.slice(0, 63)]);
    });
  });

  test('100 records dated a day ahead: a new post gets an ID above them and is kept, the oldest goes', async () => {
    await withTmpfsService('4m', async (svc) => {
      const day = 86400n * 1000000000n;
      const ahead = BigInt(Date.now()) * 1000000n + day;
      const aheadTime = new Date(Date.now() + 86400000).toISOString().replace(/\.\d{3}Z$/, 'Z');
      const stored = Array.from({ length: 100 }, (_, i) => storedFields(ahead + BigInt(99 - i) * 1000n, `old${99 - i}`, aheadTime));
      fs.writeFileSync(historyPath(svc), fileLayout(stored));

      const res = await post(svc, '{"type":"wan"}');
      assert.equal(res.status, 200);
      const m = /^\{"id":(\d+),"type":"wan","time":"([^"]+)",/.exec(res.text());
      assert.ok(m, res.text());
      assert.equal(BigInt(m[1]), ahead + 99n * 1000n + 1n);
      assert.equal(readHistoryFile(svc), fileLayout([storedFields(m[1], 'wan', m[2]), ...stored.slice(0, 99)]));
      assert.deepEqual(idsIn(await listText(svc))[0], BigInt(m[1]));
    });
  });
});
