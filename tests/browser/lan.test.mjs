// LAN test and history against the real executable: the browser times its own path to the
// service, posts its records, and deletes and clears them through the page.
// No request interception here: the LAN test uploads 100 MiB (see lib/browser.mjs).

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { startServer, tmpDir } from '../e2e/lib/harness.mjs';
import { needsNamespace } from '../e2e/lib/netns.mjs';
import { assertNoConsoleErrors, launchBrowser, openPage, screenshot, text, waitInPage } from './lib/browser.mjs';

let svc;
let browser;

before(async () => {
  svc = await startServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await svc?.stop();
});

// The history as the service keeps it, with every ID as its exact digits.
async function storedRecords() {
  const res = await svc.request('/api/history');
  assert.equal(res.status, 200);
  const body = res.text();
  const ids = [...body.matchAll(/"id":(-?\d+)/g)].map((m) => m[1]);
  const records = res.json().records ?? [];
  return records.map((r, i) => ({ ...r, id: ids[i] }));
}

async function postRecord(fields) {
  const res = await svc.request('/api/history', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: typeof fields === 'string' ? fields : JSON.stringify(fields),
  });
  assert.equal(res.status, 200);
  return /"id":(-?\d+)/.exec(res.text())[1];
}

async function clearStore() {
  assert.equal((await svc.request('/api/history', { method: 'DELETE' })).status, 200);
}

// Short downloads keep the runs short; the selector only offers 5, 10 and 20 s.
async function useShortDuration(page, secs = 1) {
  await page.evaluate((v) => {
    const sel = document.getElementById('lan-dur');
    const o = document.createElement('option');
    o.value = String(v);
    o.textContent = `${v}s`;
    sel.appendChild(o);
    sel.value = String(v);
  }, secs);
}

// Records every text that an element shows, so live updates can be checked afterwards.
async function watchTexts(page, ids) {
  await page.evaluate((list) => {
    window.__seen = {};
    for (const id of list) {
      const el = document.getElementById(id);
      window.__seen[id] = [el.textContent];
      new MutationObserver(() => window.__seen[id].push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
    }
  }, ids);
}

function historyPosts(page) {
  const posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/history') posts.push(r.postData());
  });
  return posts;
}

const RATE = /^\d+\.\d\d MB\/s$/;

describe('LAN test', () => {
  test('a single test runs to its end, shows rates and ping, and adds a history row; screenshots', async () => {
    await clearStore();
    const { page, context, errors } = await openPage(browser, svc.url('/'), { width: 1280, height: 800 });
    const posts = historyPosts(page);
    const pings = [];
    let firstDownload = -1;
    page.on('request', (r) => {
      const p = new URL(r.url()).pathname;
      if (p === '/api/lan/ping') pings.push(r.url());
      if (p === '/api/lan/download' && firstDownload < 0) firstDownload = pings.length;
    });
    await waitInPage(page, () => document.getElementById('conn-badge').textContent === '已连接', null, { what: 'badge' });
    await useShortDuration(page, 2);
    await watchTexts(page, ['lan-dl', 'btn-lan', 'lan-gauge-num', 'lan-loaded']);
    const pingsBefore = pings.length;

    await page.click('#btn-lan');
    assert.equal(await text(page, 'btn-lan'), '停止测速');
    await waitInPage(page, () => document.getElementById('btn-lan').textContent === '开始测速', null, { timeoutMs: 60000, what: 'the end of the test' });
    await waitInPage(page, () => document.querySelectorAll('#hist-body tr td.t-type').length === 1, null, { what: 'the history row' });

    const dl = await text(page, 'lan-dl');
    const ul = await text(page, 'lan-ul');
    assert.match(dl, RATE);
    assert.match(ul, RATE);
    assert.notEqual(dl, '0.00 MB/s');
    assert.notEqual(ul, '0.00 MB/s');
    assert.match(await text(page, 'lan-ping'), /^\d+\.\d ms$/);
    assert.match(await text(page, 'lan-jitter'), /^\d+\.\d ms$/);
    assert.equal(await text(page, 'lan-gauge-num'), '0.0', 'the gauge returns to 0');
    assert.equal(firstDownload - pingsBefore, 10, 'ten idle pings per round');
    // Then pings every 250 ms while the download (2 s) and the upload run.
    assert.ok(pings.length - firstDownload >= 6, `pings under load: ${pings.length - firstDownload}`);
    assert.ok(pings.slice(pingsBefore).every((u) => /\?_=\d+$/.test(u)), 'pings carry the cache breaker');

    const seen = await page.evaluate(() => window.__seen);
    const live = seen['lan-dl'].filter((t) => RATE.test(t) && t !== '00.00 MB/s');
    assert.ok(live.length >= 3, `live download rates every 200 ms, saw ${JSON.stringify(seen['lan-dl'])}`);
    assert.deepEqual(seen['btn-lan'].filter((t, i, a) => t !== a[i - 1]), ['开始测速', '停止测速', '开始测速']);

    assert.equal(posts.length, 1);
    const sent = JSON.parse(posts[0]);
    assert.deepEqual(Object.keys(sent), ['type', 'line', 'isp', 'upload_mbps', 'download_mbps', 'latency_ms', 'jitter_ms', 'loss_pct', 'endpoint',
      'loaded_down_ms', 'loaded_up_ms', 'grade']);
    assert.equal(sent.type, 'lan');
    assert.deepEqual([sent.line, sent.isp, sent.loss_pct, sent.endpoint], ['', '', 0, '']);
    // The row "负载延迟" filled while the transfers ran; the pill shows the worse grade.
    const loadedSeen = seen['lan-loaded'].filter((t, i, a) => t !== a[i - 1]);
    assert.ok(loadedSeen.some((t) => /^↓ \d+\.\d ms$/.test(t)), `live during the download: ${JSON.stringify(loadedSeen)}`);
    assert.equal(await text(page, 'lan-loaded'), `↓ ${sent.loaded_down_ms.toFixed(1)} ms · ↑ ${sent.loaded_up_ms.toFixed(1)} ms`);
    // On loopback the path is never the bottleneck: the grade (the worse direction's) is A+ or
    // A. The page's own work while it pings (reading the download, the 100 MiB upload body)
    // is not latency.
    assert.ok(['A+', 'A'].includes(sent.grade), `grade ${sent.grade}: ${posts[0]}`);
    assert.equal(await text(page, 'lan-grade'), `响应 ${sent.grade}`);
    assert.equal(await page.evaluate(() => document.getElementById('lan-grade').hidden), false);
    assert.ok(sent.download_mbps > 0 && sent.upload_mbps > 0 && sent.latency_ms > 0, posts[0]);
    assert.equal(ul, `${(sent.upload_mbps / 8).toFixed(2)} MB/s`);
    assert.equal(dl, `${(sent.download_mbps / 8).toFixed(2)} MB/s`);

    const stored = await storedRecords();
    assert.equal(stored.length, 1);
    assert.equal(stored[0].upload_mbps, sent.upload_mbps);
    assert.deepEqual([stored[0].loaded_down_ms, stored[0].loaded_up_ms, stored[0].grade], [sent.loaded_down_ms, sent.loaded_up_ms, sent.grade]);
    const row = await page.evaluate(() => [...document.querySelector('#hist-body tr').cells].map((c) => c.textContent));
    assert.deepEqual(row.slice(0, 3), ['内网', '--', '--']);
    assert.equal(row[4], `↑${ul}`);
    assert.equal(row[5], `↓${dl}`);
    assert.equal(row[8], '0.0%');
    assert.equal(row[9], `↓ ${sent.loaded_down_ms.toFixed(1)} ms · ↑ ${sent.loaded_up_ms.toFixed(1)} ms${sent.grade}`);
    assert.equal(await text(page, 'hist-count'), '共 1 条');

    await screenshot(page, 'lan-1280x800.png');
    await page.setViewportSize({ width: 390, height: 844 });
    await screenshot(page, 'lan-390x844.png');
    await screenshot(page, 'lan-390x844-full.png', { fullPage: true });
    assertNoConsoleErrors(errors);
    await context.close();
  });

  test('a continuous test stopped after two rounds posts one summary', async () => {
    await clearStore();
    const { page, context, errors } = await openPage(browser, svc.url('/'));
    const posts = historyPosts(page);
    await useShortDuration(page);
    await page.check('#lan-continuous');
    await page.click('#btn-lan');
    await waitInPage(page, () => document.getElementById('btn-lan').textContent === '停止（已跑 1 次）', null, { timeoutMs: 60000, what: 'round 1' });
    // The box is read once at the start; unticking it now changes nothing. Round 2 has read its
    // duration already; round 3 downloads for 5 s, so the stop below lands in its download.
    await page.uncheck('#lan-continuous');
    await page.selectOption('#lan-dur', '5');
    await waitInPage(page, () => document.getElementById('btn-lan').textContent === '停止（已跑 2 次）', null, { timeoutMs: 60000, what: 'round 2' });
    await page.click('#btn-lan');
    await waitInPage(page, () => document.getElementById('btn-lan').textContent === '开始测速', null, { timeoutMs: 60000, what: 'the stop' });
    await waitInPage(page, () => document.getElementById('hist-count').textContent === '共 1 条', null, { what: 'the summary row' });

    assert.equal(posts.length, 1, `posts: ${posts.join('\n')}`);
    const sent = JSON.parse(posts[0]);
    assert.deepEqual(Object.keys(sent), ['type', 'line', 'isp', 'upload_mbps', 'download_mbps', 'latency_ms', 'jitter_ms', 'loss_pct', 'endpoint',
      'loaded_down_ms', 'loaded_up_ms', 'grade', 'extra']);
    assert.equal(sent.type, 'lan');
    assert.equal(sent.line, '持续×2');
    const extra = JSON.parse(sent.extra);
    assert.deepEqual(Object.keys(extra), ['dl_min', 'dl_max', 'dl_avg', 'ul_min', 'ul_max', 'ul_avg']);
    assert.equal(extra.dl_avg, sent.download_mbps);
    assert.equal(extra.ul_avg, sent.upload_mbps);
    assert.ok(extra.dl_min <= extra.dl_avg && extra.dl_avg <= extra.dl_max && extra.dl_min > 0, sent.extra);
    assert.ok(extra.ul_min <= extra.ul_avg && extra.ul_avg <= extra.ul_max && extra.ul_min > 0, sent.extra);

    const stored = await storedRecords();
    assert.equal(stored.length, 1);
    assert.equal(stored[0].line, '持续×2');
    assert.equal(stored[0].extra, undefined, 'the service drops extra');
    const row = await page.evaluate(() => [...document.querySelector('#hist-body tr').cells].map((c) => c.textContent));
    assert.deepEqual(row.slice(0, 2), ['内网', '持续×2']);
    assert.equal(await text(page, 'lan-gauge-num'), '0.0');
    assertNoConsoleErrors(errors);
    await context.close();
  });

  test('a test stopped during the download of its first round posts nothing, single or continuous', async () => {
    for (const continuous of [false, true]) {
      await clearStore();
      const { page, context, errors } = await openPage(browser, svc.url('/'));
      const posts = historyPosts(page);
      await page.selectOption('#lan-dur', '5');
      if (continuous) await page.check('#lan-continuous');
      const downloads = [];
      page.on('request', (r) => {
        if (new URL(r.url()).pathname === '/api/lan/download') downloads.push(r.url());
      });
      await page.click('#btn-lan');
      while (!downloads.length) await page.waitForTimeout(20);
      await page.click('#btn-lan');
      await waitInPage(page, () => document.getElementById('btn-lan').textContent === '开始测速', null, { timeoutMs: 30000, what: 'the stop' });
      await page.waitForTimeout(300);
      assert.deepEqual(posts, [], `continuous ${continuous}`);
      assert.equal(downloads.length, 1);
      assert.match(downloads[0], /\?secs=5&_=\d+$/);
      assert.equal(await text(page, 'lan-ul'), '00.00 MB/s', 'no upload after a stop');
      assert.deepEqual(await storedRecords(), []);
      assertNoConsoleErrors(errors);
      await context.close();
    }
  });
});

describe('history through the page', () => {
  test('delete removes exactly the record clicked, by its exact nanosecond ID', async () => {
    await clearStore();
    // One ID from the store's clock, and its two neighbours: all three are the same double.
    const real = await postRecord({ type: 'wan', line: 'real', download_mbps: 1 });
    assert.ok(BigInt(real) > 2n ** 53n, real);
    const above = (BigInt(real) + 1n).toString();
    const below = (BigInt(real) - 1n).toString();
    assert.equal(Number(above), Number(below), 'neighbours that a double cannot tell apart');
    await postRecord(`{"id":${above},"type":"lan","line":"above"}`);
    await postRecord(`{"id":${below},"type":"lan","line":"below"}`);

    const { page, context, errors } = await openPage(browser, svc.url('/'));
    await waitInPage(page, () => document.getElementById('hist-count').textContent === '共 3 条', null, { what: 'three rows' });
    const lines = () => page.evaluate(() => [...document.querySelectorAll('#hist-body tr')].map((r) => r.cells[1].textContent));
    assert.deepEqual(await lines(), ['above', 'real', 'below']);

    const deletes = [];
    page.on('request', (r) => {
      if (r.method() === 'DELETE') deletes.push(new URL(r.url()).search);
    });
    await page.click('#hist-body tr:nth-child(2) .del');
    await waitInPage(page, () => document.getElementById('hist-count').textContent === '共 2 条', null, { what: 'the delete' });
    assert.deepEqual(deletes, [`?id=${real}`]);
    assert.deepEqual(await lines(), ['above', 'below']);
    assert.deepEqual((await storedRecords()).map((r) => r.id), [above, below]);

    await page.click('#hist-body tr:nth-child(2) .del');
    await waitInPage(page, () => document.getElementById('hist-count').textContent === '共 1 条', null, { what: 'the second delete' });
    assert.deepEqual((await storedRecords()).map((r) => r.id), [above]);
    assertNoConsoleErrors(errors);
    await context.close();
  });

  test('clear asks first, then empties the table and the store', async () => {
    await clearStore();
    for (const line of ['a', 'b', 'c']) await postRecord({ type: 'lan', line });
    const { page, context, errors } = await openPage(browser, svc.url('/'));
    await waitInPage(page, () => document.getElementById('hist-count').textContent === '共 3 条', null, { what: 'three rows' });
    // The button asks first; nothing is deleted before the answer, and nothing when it is no.
    const deletes = [];
    page.on('request', (r) => {
      if (r.method() === 'DELETE') deletes.push(r.url());
    });
    const asked = [];
    let answer = false;
    page.on('dialog', async (d) => {
      asked.push([d.type(), d.message(), deletes.length]);
      await (answer ? d.accept() : d.dismiss());
    });
    await page.click('#btn-clear');
    await page.waitForTimeout(300);
    assert.deepEqual(asked, [['confirm', '确定清空全部 3 条历史记录吗？此操作无法撤销。', 0]]);
    assert.deepEqual(deletes, []);
    assert.equal((await storedRecords()).length, 3);
    answer = true;
    await page.click('#btn-clear');
    await waitInPage(page, () => document.getElementById('hist-count').textContent === '共 0 条', null, { what: 'the clear' });
    assert.deepEqual(asked.map((a) => a[2]), [0, 0], 'no DELETE before the answer');
    assert.equal(deletes.length, 1);
    assert.equal(await text(page, 'hist-body'), '暂无记录');
    assert.equal(await page.evaluate(() => document.querySelector('#hist-body td').colSpan), 11);
    assert.deepEqual(await storedRecords(), []);
    assertNoConsoleErrors(errors);
    await context.close();
  });

  test('a post the service cannot save shows 保存失败 in the history card until one is saved', { skip: needsNamespace }, async () => {
    // A data directory that refuses writes (a read-only tmpfs, in this suite's own mount namespace).
    const dir = tmpDir('tarnvale-ro-');
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'ro,size=1m', 'tmpfs', dir]);
    let failing;
    try {
      failing = await startServer({ dataDir: dir });
      const { page, context, errors } = await openPage(browser, failing.url('/'));
      await useShortDuration(page);
      const runOnce = async () => {
        await page.click('#btn-lan');
        await waitInPage(page, () => document.getElementById('btn-lan').textContent === '开始测速', null, { timeoutMs: 60000, what: 'the end of the test' });
      };
      await runOnce();
      // The reason the service gave, and a retry.
      await waitInPage(page, () => document.getElementById('hist-status').textContent.startsWith('保存失败'), null, { what: 'the failure note' });
      assert.equal(await text(page, 'hist-status'), '保存失败：路由器无法写入历史文件（HTTP 500）');
      assert.equal(await page.evaluate(() => document.getElementById('btn-retry-save').hidden), false);
      assert.equal(await text(page, 'hist-count'), '共 0 条');
      assert.equal(await text(page, 'hist-body'), '暂无记录');

      // A retry while the directory still refuses says so again; once it takes writes, the
      // retry saves the waiting record, and a later test is saved as usual.
      await page.click('#btn-retry-save');
      await waitInPage(page, () => !document.getElementById('btn-retry-save').disabled, null, { what: 'the retry' });
      assert.equal(await text(page, 'hist-status'), '保存失败：路由器无法写入历史文件（HTTP 500）');
      execFileSync('mount', ['-o', 'remount,rw', dir]);
      await page.click('#btn-retry-save');
      await waitInPage(page, () => document.getElementById('hist-count').textContent === '共 1 条', null, { what: 'the retried row' });
      assert.equal(await text(page, 'hist-status'), '');
      assert.equal(await page.evaluate(() => document.getElementById('btn-retry-save').hidden), true);
      await runOnce();
      await waitInPage(page, () => document.getElementById('hist-count').textContent === '共 2 条', null, { what: 'the saved row' });
      assert.equal(await text(page, 'hist-status'), '');
      // The browser logs the refused post itself; nothing else may show up.
      assertNoConsoleErrors(errors.filter((e) => !/status of 500 .*\/api\/history\)$/.test(e)));
      await context.close();
    } finally {
      await failing?.stop();
      execFileSync('umount', [dir]);
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
