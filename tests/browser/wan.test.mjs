// The page's WAN side against the real executable, inside the test namespace with the fakes of
// the outside services (resolvers, IP information, measurement nodes over TLS from a test
// authority): line selector, access pill, node picker and a whole WAN test from the button.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer } from '../e2e/lib/harness.mjs';
import * as netns from '../e2e/lib/netns.mjs';
import { MEASURE_HOST, startOutsideWorld } from '../e2e/lib/world.mjs';
import { answerJSON } from '../e2e/fakes/doh.mjs';
import { json } from '../e2e/fakes/ipinfo.mjs';
import { PATHS } from '../e2e/fakes/measure.mjs';
import { assertNoConsoleErrors, launchBrowser, openPage, screenshot, text, waitInPage } from './lib/browser.mjs';

const FAST = '127.0.0.2';
const SLOW = '127.0.0.3';
const BROKEN = '127.0.0.4';
const EVIL = '<img src=x onerror="window.__pwned=1">';
// The address a browser on the "WAN side" reaches; it sits on an interface named wan0.
const WAN_SIDE = '10.77.0.1';

const addressOf = (info) => info.local.slice(0, info.local.lastIndexOf(':')).replace(/^::ffff:/, '');

describe('WAN side of the page', { skip: netns.needsNamespace }, () => {
  let world, doh, info, nodes, svc, browser;

  before(async () => {
    // BROKEN answers every probe with 500, so it is listed but not reachable.
    world = await startOutsideWorld({ nodes: { addresses: [FAST, SLOW, BROKEN], faults: { [BROKEN]: '500' } } });
    ({ doh, info, nodes } = world);
    doh.cloudflare.mode = { body: answerJSON([FAST, SLOW, BROKEN]) };
    doh.alidns.mode = { body: '[]' };
    info.baidu.answer = (ip) => {
      if (ip === FAST) return json({ status: '0', data: [{ location: '杭州 电信', origip: ip }] });
      if (ip === BROKEN) return json({ status: '0', data: [{ location: EVIL, origip: ip }] });
      return json({ status: 0, data: [] });
    };
    info.ipapi.answer = (ip) => (ip === SLOW
      ? json({ status: 'success', isp: 'Example Telecom', as: 'AS64500 EXAMPLE', city: 'Hangzhou', regionName: 'Zhejiang', country: 'China', query: ip })
      : json({ status: 'fail', message: 'reserved range' }));
    netns.addInterface('eth9', ['10.99.0.1/24']);
    netns.addInterface('wan0', [`${WAN_SIDE}/24`]);
    // Rounds of 2 s bring several progress events each.
    svc = await startServer({ env: { ...world.env, WAN_TIMEOUT: '2', WAN_THREADS: '2' } });
    await netns.settle();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await svc?.stop();
    await world?.close();
  });

  test('line selector from the interfaces; access pill by the side the browser came in', async () => {
    const { page, context, errors } = await openPage(browser, svc.url('/'));
    await waitInPage(page, () => document.getElementById('wan-iface').options.length > 1, null, { what: 'interfaces' });
    const options = await page.evaluate(() => [...document.getElementById('wan-iface').options].map((o) => [o.value, o.textContent]));
    assert.deepEqual(options.slice(0, 1), [['auto', '自动']]);
    assert.ok(options.some(([v, t]) => v === 'eth9' && t === 'eth9 (10.99.0.1)'), JSON.stringify(options));
    await waitInPage(page, () => document.getElementById('conn-badge').textContent === '已连接', null, { what: 'badge' });
    assert.equal(await text(page, 'conn-access'), '内网访问路由');
    assertNoConsoleErrors(errors);
    await context.close();

    // A second service listening on the address of wan0 sees the browser come in there.
    const wanSvc = await startServer({ host: WAN_SIDE });
    try {
      const wan = await openPage(browser, wanSvc.url('/'));
      await waitInPage(wan.page, () => document.getElementById('conn-badge').textContent === '已连接', null, { what: 'badge' });
      assert.equal(await text(wan.page, 'conn-access'), '外网访问路由');
      assert.equal(await wan.page.evaluate(() => document.getElementById('conn-access').className), 'pill wan');
      assertNoConsoleErrors(wan.errors);
      await wan.context.close();
    } finally {
      await wanSvc.stop();
    }
  });

  test('node picker and a WAN test with a picked node', async () => {
    const { page, context, errors } = await openPage(browser, svc.url('/'));
    const nodeRequests = [];
    const wanRequests = [];
    const posts = [];
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname === '/api/wan/nodes') nodeRequests.push(u.search);
      if (u.pathname === '/api/wan/test') wanRequests.push(u.search);
      if (u.pathname === '/api/history' && r.method() === 'POST') posts.push(r.postData());
    });

    // Opening the picker probes; the list shows every candidate with its note and latency.
    await page.click('#node-picker summary');
    await waitInPage(page, () => document.querySelectorAll('#node-list .node-row').length === 4, null, { timeoutMs: 20000, what: 'node rows' });
    const rows = await page.evaluate(() => [...document.querySelectorAll('#node-list .node-row')].map((r) => ({
      ip: r.querySelector('.n-ip').textContent, note: r.querySelector('.n-note').textContent, cls: r.className,
    })));
    assert.deepEqual(nodeRequests, ['?iface=auto']);
    assert.deepEqual(rows[0], { ip: '自动选择', note: '延迟最低优先', cls: 'node-row selected' });
    const byIp = Object.fromEntries(rows.slice(1).map((r) => [r.ip, r]));
    assert.deepEqual(Object.keys(byIp).sort(), [FAST, SLOW, BROKEN]);
    assert.match(byIp[FAST].note, /^杭州 电信 · \d+\.\d ms$/);
    assert.match(byIp[SLOW].note, /^Example Telecom \(AS64500\) · Hangzhou, China · \d+\.\d ms$/);
    assert.equal(byIp[BROKEN].note, `${EVIL} · 不可达`);
    assert.equal(byIp[BROKEN].cls, 'node-row off');
    assert.equal(rows[3].ip, BROKEN, 'unreachable nodes last');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#node-list img').length), 0);
    const auto = (await text(page, 'node-current')).match(/^自动（(.+)）$/);
    assert.ok(auto && [FAST, SLOW].includes(auto[1]), await text(page, 'node-current'));
    const selectedByDiscovery = auto[1];
    const other = selectedByDiscovery === FAST ? SLOW : FAST;

    // The unreachable row cannot be picked; a reachable one can, and carries the selection.
    const rowOf = (ip) => page.locator('#node-list .node-row', { has: page.locator('.n-ip', { hasText: ip }) });
    await rowOf(BROKEN).click();
    assert.equal(await page.locator('#node-list .node-row').first().evaluate((r) => r.className), 'node-row selected', 'the auto row stays picked');
    assert.match(await text(page, 'node-current'), /^自动（/);
    await rowOf(other).click();
    assert.equal(await text(page, 'node-current'), other);
    assert.equal(await rowOf(other).evaluate((r) => r.className), 'node-row selected');
    assert.equal(await rowOf(other).evaluate((r) => getComputedStyle(r).backgroundColor), 'rgba(47, 111, 237, 0.08)');

    // Closing and opening again probes afresh; the pick stays.
    const resolverCalls = doh.cloudflare.requests.length;
    // The old rows stay until the new answer replaces them: wait for the second request itself.
    const probedAgain = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/wan/nodes', { timeout: 20000 });
    await page.click('#node-picker summary');
    await page.click('#node-picker summary');
    await probedAgain;
    await waitInPage(page, () => document.querySelectorAll('#node-list .node-row').length === 4, null, { timeoutMs: 20000, what: 'node rows again' });
    await waitInPage(page, (ip) => document.querySelector('#node-list .node-row.selected .n-ip')?.textContent === ip, other, { what: 'the pick' });
    assert.equal(nodeRequests.length, 2);
    assert.ok(doh.cloudflare.requests.length > resolverCalls, 'a new discovery');
    assert.equal(await text(page, 'node-current'), other);

    // The WAN test: live progress, latency and jitter, then both rates and a record.
    await page.evaluate(() => {
      window.__seen = {};
      for (const id of ['wan-dl', 'wan-ul', 'wan-gauge-num', 'wan-lat', 'wan-loss', 'wan-loaded']) {
        const el = document.getElementById(id);
        window.__seen[id] = [el.textContent];
        new MutationObserver(() => window.__seen[id].push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
      }
    });
    nodes.requests.length = 0;
    // A record from before the latency under load was kept: it still shows, with "--".
    const old = await svc.request('/api/history', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ type: 'wan', line: 'old', isp: '', upload_mbps: 8, download_mbps: 16, latency_ms: 9, jitter_ms: 1, loss_pct: 0, endpoint: '' }),
    });
    assert.equal(old.status, 200);
    const histBefore = await text(page, 'hist-count');
    await page.click('#btn-wan');
    assert.equal(await text(page, 'btn-wan'), '测速中…');
    assert.equal(await page.evaluate(() => document.getElementById('btn-wan').disabled), true);
    await waitInPage(page, () => document.getElementById('btn-wan').textContent === '开始测速', null, { timeoutMs: 90000, what: 'the end of the WAN test' });
    await waitInPage(page, (h) => document.getElementById('hist-count').textContent !== h, histBefore, { what: 'the history row' });

    assert.deepEqual(wanRequests, [`?dl=1&ul=1&latency=1&threads=2&iface=auto&endpoint=${other}`]);
    const largeTo = [...new Set(nodes.requestsFor(PATHS.large).map(addressOf))];
    assert.deepEqual(largeTo, [other], 'transfers go to the picked node');

    const seen = await page.evaluate(() => window.__seen);
    const dl = await text(page, 'wan-dl');
    const ul = await text(page, 'wan-ul');
    assert.match(dl, /^\d+\.\d\d MB\/s$/);
    assert.match(ul, /^\d+\.\d\d MB\/s$/);
    assert.notEqual(dl, '0.00 MB/s');
    assert.notEqual(ul, '0.00 MB/s');
    const liveDl = seen['wan-dl'].filter((t) => t !== '00.00 MB/s');
    assert.ok(liveDl.length >= 2, `progress before the result: ${JSON.stringify(seen['wan-dl'])}`);
    assert.ok(seen['wan-gauge-num'].filter((t) => t !== '0.0' && t !== '0.00').length >= 3, JSON.stringify(seen['wan-gauge-num']));
    assert.match(await text(page, 'wan-lat'), /^\d+\.\d ms$/);
    assert.match(await text(page, 'wan-jit'), /^\d+\.\d ms$/);
    assert.deepEqual([...new Set(seen['wan-loss'])], ['-- %'], 'loss stays unknown');
    assert.notEqual(await text(page, 'wan-gauge-num'), 'ERR');

    assert.equal(posts.length, 1);
    const rec = JSON.parse(posts[0]);
    assert.deepEqual(Object.keys(rec), ['type', 'line', 'isp', 'upload_mbps', 'download_mbps', 'latency_ms', 'jitter_ms', 'loss_pct', 'endpoint',
      'loaded_down_ms', 'loaded_up_ms', 'grade']);
    // The row "负载延迟" filled live (the download alone first), then shows both rounds' medians
    // and the worse grade in the pill.
    const loadedSeen = seen['wan-loaded'].filter((t, i, a) => t !== a[i - 1]);
    assert.ok(loadedSeen.some((t) => /^↓ \d+\.\d ms$/.test(t)), JSON.stringify(loadedSeen));
    assert.equal(await text(page, 'wan-loaded'), `↓ ${rec.loaded_down_ms.toFixed(1)} ms · ↑ ${rec.loaded_up_ms.toFixed(1)} ms`);
    assert.ok(['A+', 'A', 'B', 'C', 'D', 'F'].includes(rec.grade), rec.grade);
    assert.equal(await text(page, 'wan-grade'), `响应 ${rec.grade}`);
    assert.equal(await page.evaluate(() => document.getElementById('wan-grade').hidden), false);
    assert.equal(rec.type, 'wan');
    assert.equal(rec.line, '自动');
    assert.equal(rec.loss_pct, 0);
    // The record names the endpoint that the test's own discovery selected (its latency probes
    // went there), with that node's description, whichever node the transfers used.
    assert.ok([FAST, SLOW].includes(rec.endpoint), rec.endpoint);
    assert.ok(nodes.requestsFor(PATHS.small).filter((r) => addressOf(r) === rec.endpoint).length >= 20);
    assert.equal(rec.isp, rec.endpoint === FAST ? '杭州 电信' : 'Example Telecom (AS64500) · Hangzhou, China');
    assert.equal(dl, `${(rec.download_mbps / 8).toFixed(2)} MB/s`);
    assert.equal(ul, `${(rec.upload_mbps / 8).toFixed(2)} MB/s`);
    assert.equal(await text(page, 'wan-lat'), `${rec.latency_ms.toFixed(1)} ms`);
    const histRows = await page.evaluate(() => [...document.querySelectorAll('#hist-body tr')].map((r) => [...r.cells].map((c) => c.textContent)));
    assert.deepEqual(histRows[0].slice(0, 3), ['外网', '自动', rec.isp]);
    assert.equal(histRows[0][9], `↓ ${rec.loaded_down_ms.toFixed(1)} ms · ↑ ${rec.loaded_up_ms.toFixed(1)} ms${rec.grade}`);
    assert.equal(await page.evaluate(() => document.querySelector('#hist-body tr td.loaded .grade').className.startsWith('grade g')), true);
    const oldRow = histRows.find((r) => r[1] === 'old');
    assert.deepEqual(oldRow.slice(6, 11), ['9.0 ms', '1.0 ms', '0.0%', '--', '删除']);

    // The connection card follows the test's endpoint once the service refreshed its cache.
    await waitInPage(page, (ip) => document.getElementById('conn-node-ip').textContent.startsWith(ip), rec.endpoint, { timeoutMs: 20000, what: 'the node in the connection card' });
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await screenshot(page, 'wan-1280x800.png');
    assertNoConsoleErrors(errors);
    await context.close();
  });

  // Phases that fail at the node (its paths answer 404): the card says which and why, a test
  // with a measured phase left is posted naming the failed ones, one with none left is not.
  const missing = `https://${MEASURE_HOST}/missing`;
  const failCases = [
    // The upload URL defaults to the download URL: it is named to keep the upload working.
    ['the download fails', { WAN_DL_URL: missing, WAN_UL_URL: `https://${MEASURE_HOST}${PATHS.slurp}` }, { 'wan-dl': '失败' }, ['下载失败：测速服务器上没有这个测速地址（HTTP 404），2 个连接全部失败'], 'download'],
    ['every phase fails', { WAN_DL_URL: missing, WAN_UL_URL: missing, WAN_LATENCY_URL: missing },
      { 'wan-dl': '失败', 'wan-ul': '失败', 'wan-lat': '失败', 'wan-jit': '失败' }, null, null],
  ];
  for (const [name, env, figures, lines, fault] of failCases) {
    test(`a node where ${name}: the card tells it, the record names it or is not posted`, async () => {
      const failing = await startServer({ env: { ...world.env, WAN_TIMEOUT: '2', WAN_THREADS: '2', ...env } });
      try {
        const { page, context, errors } = await openPage(browser, failing.url('/'));
        const posts = [];
        page.on('request', (r) => {
          if (new URL(r.url()).pathname === '/api/history' && r.method() === 'POST') posts.push(JSON.parse(r.postData()));
        });
        await page.click('#btn-wan');
        await waitInPage(page, () => document.getElementById('btn-wan').textContent === '开始测速', null, { timeoutMs: 90000, what: 'the end of the WAN test' });
        await page.waitForTimeout(300);
        for (const [id, want] of Object.entries(figures)) assert.equal(await text(page, id), want, id);
        const shown = await page.evaluate(() => [...document.querySelectorAll('#wan-msg .msg-line')].map((d) => d.textContent));
        if (lines) assert.deepEqual(shown, lines);
        else assert.deepEqual(shown.map((t) => t.split('：')[0]), ['延迟测试失败', '下载失败', '上传失败'], JSON.stringify(shown));
        assert.notEqual(await text(page, 'wan-gauge-num'), 'ERR');
        if (fault) {
          // The pill is the measured upload's grade alone.
          assert.equal(await text(page, 'wan-grade'), posts[0]?.grade ? `响应 ${posts[0].grade}` : '');
          assert.equal(posts.length, 1);
          assert.equal(posts[0].fault, fault);
          assert.equal(Object.keys(posts[0]).at(-1), 'fault');
          assert.equal(posts[0].loaded_down_ms, undefined, "the failed round's latency under load is not kept");
        } else {
          assert.equal(await page.evaluate(() => document.getElementById('wan-grade').hidden), true, 'no grade for failed rounds');
          assert.deepEqual(posts, []);
        }
        await screenshot(page, `wan-fault-${fault ?? 'all'}.png`, { fullPage: true });
        assertNoConsoleErrors(errors);
        await context.close();
      } finally {
        await failing.stop();
      }
    });
  }

  test('the stop button ends a running test at the service; nothing is posted', async () => {
    const { page, context, errors } = await openPage(browser, svc.url('/'));
    const posts = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/history' && r.method() === 'POST') posts.push(r.postData());
    });
    assert.equal(await page.evaluate(() => document.getElementById('btn-wan-stop').hidden), true);
    await page.click('#btn-wan');
    await waitInPage(page, () => document.getElementById('wan-gauge-label').textContent === '下载', null, { timeoutMs: 30000, what: 'the download' });
    assert.equal(await page.evaluate(() => document.getElementById('btn-wan-stop').hidden), false);
    await page.click('#btn-wan-stop');
    await waitInPage(page, () => document.getElementById('btn-wan').textContent === '开始测速', null, { what: 'the stop' });
    assert.equal(await text(page, 'wan-msg'), '已停止测速，本次结果不保存');
    assert.notEqual(await text(page, 'wan-gauge-num'), 'ERR');
    assert.equal(await page.evaluate(() => document.getElementById('btn-wan-stop').hidden), true);
    const deadline = Date.now() + 10000;
    while ((await svc.request('/api/status')).json().running && Date.now() < deadline) await page.waitForTimeout(100);
    assert.equal((await svc.request('/api/status')).json().running, false, 'the service let go of the test');
    await page.waitForTimeout(300);
    assert.deepEqual(posts, []);
    assertNoConsoleErrors(errors);
    await context.close();
  });
});
