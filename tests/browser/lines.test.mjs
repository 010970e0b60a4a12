// The 多线路对比 card against the real executable: WAN lines on veth interfaces of the suite's
// namespace (WAN_LINES), the fakes of the outside services, a comparison from the card's button
// with its live table, bars and warnings, the records the service writes (the page posts none), a refusal while another run
// goes, and a stop that ends the run at the service.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { sleep, startServer } from '../e2e/lib/harness.mjs';
import * as netns from '../e2e/lib/netns.mjs';
import { startOutsideWorld } from '../e2e/lib/world.mjs';
import { answerJSON } from '../e2e/fakes/doh.mjs';
import { ok } from '../e2e/fakes/echo.mjs';
import { json } from '../e2e/fakes/ipinfo.mjs';
import { assertNoConsoleErrors, launchBrowser, openPage, screenshot, text, waitInPage } from './lib/browser.mjs';

const NODE = '127.0.0.2';
// Each line's address, and the public address the outside sees its traffic come from.
const LINES = {
  wan0: { addr: '10.71.0.2', pub: '203.0.113.1', isp: '中国电信' },
  wan1: { addr: '10.72.0.2', pub: '198.51.100.2', isp: '中国联通' },
  wan2: { addr: '10.73.0.2' },
};
const SHARED_EXIT = '203.0.113.9';
const RECORD_KEYS = ['type', 'line', 'isp', 'upload_mbps', 'download_mbps', 'latency_ms', 'jitter_ms', 'loss_pct', 'endpoint',
  'loaded_down_ms', 'loaded_up_ms', 'grade', 'source', 'egress_isp'];

const addressOf = (remote) => remote.slice(0, remote.lastIndexOf(':')).replace(/^::ffff:/, '');
// Resolves once fn() is truthy; fails after 10 s.
async function until(fn, what) {
  const deadline = Date.now() + 10000;
  while (!(await fn())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// The records the service keeps, oldest first.
async function storedOldestFirst(svc) {
  return ((await svc.request('/api/history')).json().records ?? []).reverse();
}

const lineOfSource = (addr) => Object.keys(LINES).find((name) => LINES[name].addr === addr);

describe('the comparison card', { skip: netns.needsNamespace }, () => {
  let world, svc, browser;
  // The public address the echo services tell each line: its own, or one for all.
  let exitOf = (line) => LINES[line]?.pub ?? '';

  before(async () => {
    for (const [name, l] of Object.entries(LINES)) netns.addInterface(name, [`${l.addr}/24`]);
    // wan2 is configured but down.
    netns.linkDown('wan2');
    world = await startOutsideWorld({ nodes: { addresses: [NODE] } });
    world.doh.cloudflare.mode = { body: answerJSON([NODE]) };
    world.doh.alidns.mode = { body: '[]' };
    world.echo.tencent.answer = (t, info) => ok(`QZOutputJson={"ip":"${exitOf(lineOfSource(addressOf(info.remote)))}"};`);
    world.info.ipapi.answer = (ip) => {
      const line = Object.values(LINES).find((l) => l.pub === ip);
      return json({ status: 'success', isp: line ? line.isp : '中国电信', as: '', city: 'Hangzhou', regionName: 'Zhejiang', country: 'China', query: ip });
    };
    // Rounds of 2 s bring several progress events each.
    svc = await startServer({ env: { ...world.env, WAN_TIMEOUT: '2', WAN_THREADS: '2', WAN_LINES: 'wan0:0x100,wan1:0x200,wan2:0x300' } });
    await netns.settle();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await svc?.stop();
    await world?.close();
  });

  // Opens the page and waits for the lines' check boxes; collects the posted records.
  async function open() {
    const opened = await openPage(browser, svc.url('/'), { width: 1280, height: 1000 });
    opened.posts = [];
    opened.page.on('request', (r) => {
      if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/history') opened.posts.push(JSON.parse(r.postData()));
    });
    await waitInPage(opened.page, () => document.querySelectorAll('#cmp-lines input').length === 3, null, { what: 'the lines' });
    return opened;
  }

  const boxes = (page) => page.evaluate(() => [...document.querySelectorAll('#cmp-lines label')].map((l) => {
    const c = l.querySelector('input');
    return [c.value, l.textContent, c.checked];
  }));
  const table = (page) => page.evaluate(() => [...document.querySelectorAll('#cmp-body tr')].map((r) => ({
    cells: [...r.cells].map((c) => c.textContent),
    bars: [...r.querySelectorAll('.cmp-fill')].map((f) => f.style.width),
    cls: r.className,
  })));
  const warnings = (page) => page.evaluate(() => [...document.querySelectorAll('#cmp-warn .insight-warn')].map((d) => d.textContent));
  const finished = (page) => waitInPage(page, () => document.getElementById('btn-cmp').textContent === '开始对比', null,
    { timeoutMs: 120000, what: 'the end of the comparison' });

  test('two lines side by side and a line that is down; one record per tested line', async () => {
    const { page, context, errors, posts } = await open();
    assert.deepEqual(await boxes(page), [
      ['wan0', 'wan0 (10.71.0.2)', true],
      ['wan1', 'wan1 (10.72.0.2)', true],
      ['wan2', 'wan2 (10.73.0.2) · 未接通', false],
    ]);
    await page.check('#cmp-lines input[value=wan2]');
    const compareURLs = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/wan/compare') compareURLs.push(new URL(r.url()).search);
    });
    await page.evaluate(() => {
      window.__tags = [];
      const body = document.getElementById('cmp-body');
      new MutationObserver(() => window.__tags.push([...body.querySelectorAll('.cmp-tag')].map((t) => t.textContent).join(','))).observe(body, { childList: true, subtree: true });
    });
    await page.click('#btn-cmp');
    assert.equal(await text(page, 'btn-cmp'), '停止对比');
    // The family stays as chosen while the comparison runs.
    const familyLocked = () => page.evaluate(() => document.getElementById('cmp-family').disabled);
    assert.equal(await familyLocked(), true);
    await finished(page);
    assert.equal(await familyLocked(), false);

    // IPv4, the selector's default, asks without a family.
    assert.deepEqual(compareURLs, ['?lines=wan0,wan1,wan2&dl=1&ul=1&latency=1&threads=2']);
    assert.equal(await text(page, 'cmp-status'), '对比完成');
    const rows = await table(page);
    assert.deepEqual(rows.map((r) => r.cells.slice(0, 3)), [
      ['wan0', LINES.wan0.pub, LINES.wan0.isp],
      ['wan1', LINES.wan1.pub, LINES.wan1.isp],
      ['wan2未接通', '--', '--'],
    ]);
    assert.deepEqual(rows.map((r) => r.cls), ['', '', 'skip']);
    for (const r of rows.slice(0, 2)) {
      // MB/s with the same rate in Mbps beside it.
      assert.match(r.cells[3], /^\d+\.\d\d MB\/s · \d+\.\d+ [MG]bps$/);
      assert.match(r.cells[4], /^\d+\.\d\d MB\/s · \d+\.\d+ [MG]bps$/);
      assert.match(r.cells[5], /^\d+\.\d ms$/);
      assert.match(r.cells[6], /^↓ \d+\.\d ms · ↑ \d+\.\d ms$/);
      assert.match(r.cells[7], /^响应 (A\+|A|B|C|D|F)$/);
    }
    assert.deepEqual(rows[2].cells.slice(3), ['--', '--', '--', '--', '--']);
    assert.deepEqual(await warnings(page), ['线路 wan2 未接通（接口不存在、未启用或没有 IPv4 地址），已跳过']);
    // Each line waited, ran and finished in turn; the one that is down was skipped.
    const tags = (await page.evaluate(() => window.__tags)).filter((t, i, a) => t !== a[i - 1]);
    assert.deepEqual(tags, ['等待,等待,等待', '测速中,等待,等待', '等待,等待', '测速中,等待', '等待', '未接通']);

    // The service wrote one record per tested line as it ended, and the card showed them.
    await waitInPage(page, () => document.getElementById('hist-count').textContent === '共 2 条', null, { what: 'the records in the history' });
    assert.deepEqual(posts, [], 'the page posts none');
    const stored = await storedOldestFirst(svc);
    assert.deepEqual(stored.map((p) => [p.line, p.egress_isp, p.source]), [['wan0', LINES.wan0.isp, 'compare'], ['wan1', LINES.wan1.isp, 'compare']]);
    for (const [i, p] of stored.entries()) {
      assert.deepEqual(Object.keys(p).filter((k) => k !== 'id' && k !== 'time'), RECORD_KEYS);
      assert.equal(p.endpoint, NODE);
      assert.ok(rows[i].cells[3].startsWith(`${(p.download_mbps / 8).toFixed(2)} MB/s · `), rows[i].cells[3]);
      assert.equal(rows[i].cells[7], `响应 ${p.grade}`);
    }
    // Bars: the faster line's is full in each direction, the other's in proportion.
    for (const [key, bar] of [['download_mbps', 0], ['upload_mbps', 1]]) {
      const best = Math.max(...stored.map((p) => p[key]));
      assert.deepEqual(rows.slice(0, 2).map((r) => parseFloat(r.bars[bar])), stored.map((p) => Number(((p[key] / best) * 100).toFixed(1))), key);
    }
    assert.deepEqual(rows[2].bars, ['0%', '0%']);
    const hist = await page.evaluate(() => [...document.querySelectorAll('#hist-body tr')].map((r) => [...r.cells].slice(0, 3).map((c) => c.textContent)));
    assert.deepEqual(hist, [['外网', 'wan1', stored[1].isp || '--'], ['外网', 'wan0', stored[0].isp || '--']]);
    await screenshot(page, 'lines-compare.png', { fullPage: true });
    assertNoConsoleErrors(errors);
    await context.close();
  });

  test('two lines leaving by the same public address: the warning', async () => {
    exitOf = () => SHARED_EXIT;
    try {
      const { page, context, errors, posts } = await open();
      const before = (await storedOldestFirst(svc)).length;
      await page.click('#btn-cmp');
      await finished(page);
      const rows = await table(page);
      assert.deepEqual(rows.map((r) => r.cells[1]), [SHARED_EXIT, SHARED_EXIT]);
      assert.deepEqual(await warnings(page), [`线路 wan0 与 wan1 的公网出口相同（${SHARED_EXIT}），策略路由可能未生效`]);
      assert.equal(await page.evaluate(() => document.getElementById('cmp-warn').hidden), false);
      await until(async () => (await storedOldestFirst(svc)).length === before + 2, 'the records');
      assert.deepEqual((await storedOldestFirst(svc)).slice(before).map((p) => p.line), ['wan0', 'wan1']);
      assert.deepEqual(posts, []);
      await screenshot(page, 'lines-same-exit.png', { fullPage: true });
      assertNoConsoleErrors(errors);
      await context.close();
    } finally {
      exitOf = (line) => LINES[line]?.pub ?? '';
    }
  });

  test('a second page is refused while a comparison runs; stop ends the run at the service', async () => {
    const a = await open();
    const b = await open();
    // b does not learn of the run from the status (its start button would wait disabled), so
    // its start reaches the service and is refused.
    const idle = (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"running":false,"status":"ok","time":"","wan_threads":2}' });
    await b.page.route('**/api/status', idle);
    await a.page.click('#btn-cmp');
    await waitInPage(a.page, () => document.querySelector('#cmp-body .cmp-tag')?.textContent === '测速中', null, { what: 'the first line running' });

    await b.page.click('#btn-cmp');
    await waitInPage(b.page, () => document.getElementById('btn-cmp').textContent === '开始对比', null, { what: 'the refusal' });
    assert.equal(await text(b.page, 'cmp-status'), '已有测速在进行');
    assert.deepEqual(b.posts, []);
    // Told by the status, b's start buttons wait, with the reason as their title.
    await b.page.unroute('**/api/status', idle);
    await waitInPage(b.page, () => document.getElementById('btn-cmp').disabled && document.getElementById('btn-wan').disabled, null, { what: 'the waiting buttons' });
    assert.deepEqual(await b.page.evaluate(() => ['btn-cmp', 'btn-wan'].map((id) => document.getElementById(id).title)), ['已有测速在进行', '已有测速在进行']);

    await a.page.click('#btn-cmp');
    await waitInPage(a.page, () => document.getElementById('btn-cmp').textContent === '开始对比', null, { what: 'the stop' });
    assert.equal(await text(a.page, 'cmp-status'), '已停止');
    // The service lets go of the test once the stream is cut.
    await until(async () => JSON.parse((await svc.request('/api/status')).body.toString()).running === false, 'the service to end the run');
    assert.deepEqual(a.posts, [], 'the cut line leaves no record');
    assertNoConsoleErrors(b.errors.filter((e) => !/status of 409/.test(e)));
    assertNoConsoleErrors(a.errors);
    await a.context.close();
    await b.context.close();
  });
});
