// What the page says when things go wrong, and how it reads for everyone: a table of error
// states (refusal, broken stream, fault events, a failed save, a degraded lookup, a test
// already running) and what the card shows; rates in Mbps beside MB/s; the grade's title and
// legend; keyboard reach of delete; the phone layout; axe-core at both sizes before and after
// a test, in both colour schemes; polling only while visible.
// The cases that need answers the service never gives (a refusal, a cut stream, a fault on
// demand) are answered by the browser's request interception; nothing here uploads.

import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { after, before, describe, test } from 'node:test';
import { startServer } from '../e2e/lib/harness.mjs';
import { assertNoConsoleErrors, launchBrowser, openPage, screenshot, text, waitInPage } from './lib/browser.mjs';

const AXE = createRequire(import.meta.url).resolve('axe-core');

const sse = (events) => events.map(([type, data]) => `event: ${type}\ndata: ${JSON.stringify(data)}\n\n`).join('');
const START = [
  ['phase', { phase: 'discovery', status: 'start' }],
  ['endpoint', { host: 'h', candidates: null, selected_endpoint: { ip: '17.0.0.7', description: '某地 节点', status: 'ok' }, default_dns: false }],
  ['phase', { phase: 'latency', status: 'start' }],
  ['result', { data: { median: 10.04, jitter: 2.26, n: 20 }, phase: 'latency', status: 'done' }],
];
const round = (phase, mbps, extra = []) => [
  ['phase', { phase, status: 'start', threads: 8 }],
  ['progress', { bytes: 1, elapsed: 0.5, mbps, phase }],
  ['result', { data: { mbps, fault: extra.length > 0 }, phase, status: 'done' }],
  ['responsiveness', { phase, idle_ms: 10.04, loaded_ms: 95.28, loaded_p90_ms: 120, increase_ms: 85.24, samples: 20, lost: 0, rpm: 630,
    grade: extra.length ? null : 'C' }],
  ...extra,
];
const fault = (phase, status, error) => ['fault', { phase, status, error, workers: 8, workers_failed: 8 }];
const COMPLETE = [['complete', { status: 'ok' }]];
const stream = (events) => ({ status: 200, contentType: 'text/event-stream', body: sse(events) });

// What the WAN card says after a start that the service answered with `reply`; `post` is the
// history post's answer (null: the service's own).
const WAN_CASES = [
  {
    name: 'a refusal (409) while another test runs',
    reply: { status: 409, contentType: 'text/plain; charset=utf-8', body: '{"error":"test already running"}\n' },
    msg: ['已有测速在进行（定时测速或多线路对比），请稍后再试'],
    figures: { 'wan-gauge-num': '0.0', 'wan-dl': '00.00 MB/s', 'wan-lat': '-- ms' },
    posted: null,
  },
  {
    name: 'a connection that breaks before any event',
    reply: 'abort',
    msg: ['测速中断：与路由器的连接断开'],
    figures: { 'wan-gauge-num': 'ERR', 'wan-gauge-label': '连接断开', 'wan-dl': '00.00 MB/s' },
    posted: null,
  },
  {
    name: 'a stream that breaks after the download',
    reply: { ...stream([]), body: sse([...START, ...round('download', 120)]) + 'event: progress\ndata: {cut\n\n' },
    msg: ['测速中断：与路由器的连接断开'],
    figures: { 'wan-gauge-num': 'ERR', 'wan-gauge-label': '连接断开', 'wan-dl': '15.00 MB/s', 'wan-dl-mbps': ' · 120.0 Mbps', 'wan-ul': '00.00 MB/s' },
    posted: { download_mbps: 120, upload_mbps: 0, fault: undefined },
  },
  {
    name: 'a fault event of the download',
    reply: stream([...START, ...round('download', 0, [fault('download', 500, 'HTTP 500')]), ...round('upload', 42.2), ...COMPLETE]),
    msg: ['下载失败：测速服务器出错（HTTP 500），8 个连接全部失败'],
    figures: { 'wan-dl': '失败', 'wan-dl-mbps': '', 'wan-ul': '5.28 MB/s', 'wan-ul-mbps': ' · 42.2 Mbps', 'wan-gauge-num': '42.2',
      'wan-gauge-label': '上传（两者中较大值）', 'wan-loaded': '↑ 95.3 ms', 'wan-grade': '响应 C' },
    posted: { download_mbps: 0, upload_mbps: 42.2, fault: 'download' },
    // The stored record's failed figure shows as failed in the table; the rest as measured.
    row: { 4: '↑5.28 MB/s', 5: '失败', 6: '10.0 ms', 9: '↑ 95.3 msC' },
  },
  {
    name: 'an upload refused as too large',
    reply: stream([...START, ...round('download', 80), ...round('upload', 0, [fault('upload', 413, 'HTTP 413; the sink caps request bodies: set WAN_UL_CHUNK')]), ...COMPLETE]),
    msg: ['上传失败：测速服务器拒绝了过大的请求（HTTP 413），请设置 WAN_UL_CHUNK 分段上传，8 个连接全部失败'],
    figures: { 'wan-ul': '失败', 'wan-dl': '10.00 MB/s', 'wan-gauge-label': '下载（两者中较大值）' },
    posted: { download_mbps: 80, upload_mbps: 0, fault: 'upload' },
  },
  {
    name: 'every phase failed',
    reply: stream([
      START[0], START[1], ['result', { data: { median: 0, jitter: 0, n: 0 }, phase: 'latency', status: 'done' }], fault('latency', 0, 'timed out after 3 s'),
      ...round('download', 0, [fault('download', 0, 'connection reset by peer')]),
      ...round('upload', 0, [fault('upload', 0, 'connection reset by peer')]), ...COMPLETE]),
    msg: ['延迟测试失败：连接超时（timed out after 3 s），8 次探测全部失败', '下载失败：连接被重置（connection reset by peer），8 个连接全部失败',
      '上传失败：连接被重置（connection reset by peer），8 个连接全部失败'],
    figures: { 'wan-lat': '失败', 'wan-jit': '失败', 'wan-dl': '失败', 'wan-ul': '失败', 'wan-gauge-label': '测速失败' },
    posted: null,
  },
  {
    name: 'a save the service refuses',
    reply: stream([...START, ...round('download', 80), ...round('upload', 40), ...COMPLETE]),
    post: { status: 500, contentType: 'text/plain; charset=utf-8', body: '{"error":"history not saved"}\n' },
    msg: [],
    figures: { 'wan-dl': '10.00 MB/s', 'wan-dl-mbps': ' · 80.0 Mbps', 'hist-status': '保存失败：路由器无法写入历史文件（HTTP 500）' },
    posted: { download_mbps: 80, upload_mbps: 40, fault: undefined },
    retry: true,
  },
];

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

// Serious or critical findings of axe-core on the page as it is now.
async function axeFindings(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: AXE });
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(', ')}`);
}

// Opens the page with the WAN test (and, when given, the history post) answered by `reply`.
async function openAnswered(reply, post, viewport = {}) {
  const opened = await openPage(browser, null, viewport);
  opened.posts = [];
  await opened.page.route('**/api/wan/test?*', (route) => (reply === 'abort' ? route.abort('connectionreset') : route.fulfill(reply)));
  await opened.page.route('**/api/history', (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    opened.posts.push(JSON.parse(route.request().postData()));
    return post ? route.fulfill(post) : route.continue();
  });
  await opened.page.goto(svc.url('/'));
  await waitInPage(opened.page, () => document.getElementById('conn-badge').textContent === '已连接', null, { what: 'badge' });
  return opened;
}

const wanEnded = (page) => waitInPage(page, () => document.getElementById('btn-wan').textContent === '开始测速' &&
  !document.getElementById('btn-wan').disabled, null, { what: 'the end of the WAN test' });

// The browser logs the refused requests of these cases itself.
const expectedErrors = (errors) => errors.filter((e) => !/status of (409|500)|ERR_CONNECTION_RESET/.test(e));

describe('what the WAN card says', () => {
  for (const c of WAN_CASES) {
    test(c.name, async () => {
      await svc.request('/api/history', { method: 'DELETE' });
      const { page, context, errors, posts } = await openAnswered(c.reply, c.post);
      await page.click('#btn-wan');
      await wanEnded(page);
      await page.waitForTimeout(200);
      const lines = await page.evaluate(() => [...document.querySelectorAll('#wan-msg .msg-line')].map((d) => d.textContent));
      assert.deepEqual(lines, c.msg);
      for (const [id, want] of Object.entries(c.figures)) assert.equal(await text(page, id), want, id);
      if (c.posted) {
        assert.equal(posts.length, 1, JSON.stringify(posts));
        for (const [k, v] of Object.entries(c.posted)) assert.equal(posts[0][k], v, k);
      } else {
        assert.deepEqual(posts, []);
      }
      if (c.row) {
        await waitInPage(page, () => document.getElementById('hist-count').textContent === '共 1 条', null, { what: 'the stored record' });
        const cells = await page.evaluate(() => [...document.querySelector('#hist-body tr').cells].map((td) => td.textContent));
        for (const [i, want] of Object.entries(c.row)) assert.equal(cells[i], want, `history cell ${i}`);
      }
      if (c.retry) {
        // The retry posts the same record again; this time the service keeps it.
        assert.equal(await page.evaluate(() => document.getElementById('btn-retry-save').hidden), false);
        await page.unroute('**/api/history');
        await page.click('#btn-retry-save');
        await waitInPage(page, () => document.getElementById('hist-count').textContent === '共 1 条', null, { what: 'the retried record' });
        assert.equal(await text(page, 'hist-status'), '');
        const [stored] = (await svc.request('/api/history')).json().records;
        assert.deepEqual([stored.download_mbps, stored.upload_mbps], [80, 40]);
      }
      await screenshot(page, `state-${WAN_CASES.indexOf(c)}.png`, { fullPage: true });
      assertNoConsoleErrors(expectedErrors(errors));
      await context.close();
    });
  }

  test('the grade\'s title and legend, and Mbps beside MB/s in the history rows', async () => {
    await svc.request('/api/history', { method: 'DELETE' });
    const reply = stream([...START, ...round('download', 80), ...round('upload', 40), ...COMPLETE]);
    const { page, context, errors } = await openAnswered(reply);
    assert.equal(await page.evaluate(() => document.getElementById('wan-grade-legend').hidden), true, 'no legend before a grade');
    await page.click('#btn-wan');
    await wanEnded(page);
    await waitInPage(page, () => document.getElementById('hist-count').textContent === '共 1 条', null, { what: 'the record' });
    const got = await page.evaluate(() => {
      const pill = document.getElementById('wan-grade');
      const row = document.querySelector('#hist-body tr');
      return {
        pill: pill.textContent,
        title: pill.title,
        legend: document.getElementById('wan-grade-legend').hidden ? null : document.getElementById('wan-grade-legend').textContent,
        rates: [row.cells[4], row.cells[5]].map((c) => [c.textContent, c.title]),
        historyPillTitle: row.querySelector('.grade').title,
        dl: document.getElementById('wan-dl').parentElement.textContent,
      };
    });
    assert.equal(got.pill, '响应 C');
    assert.equal(got.title.split('\n')[0], '响应 C：负载下延迟明显增加，下载或上传时视频通话和游戏会卡顿。下载时延迟比空闲时增加 85.2 ms。');
    assert.match(got.title.split('\n')[1], /A\+ 低于 5 ms，A 低于 30 ms，B 低于 60 ms，C 低于 200 ms，D 低于 400 ms/);
    assert.match(got.legend, /A\+\/A 流畅；B 偶有卡顿；C 视频通话和游戏会卡顿/);
    assert.deepEqual(got.rates, [['↑5.00 MB/s', '40.0 Mbps'], ['↓10.00 MB/s', '80.0 Mbps']]);
    assert.match(got.historyPillTitle, /^响应 C：/);
    assert.equal(got.dl, '10.00 MB/s · 80.0 Mbps');
    assertNoConsoleErrors(errors);
    await context.close();
  });
});

describe('what the other cards say', () => {
  test('a degraded connection lookup: the status and the time of the last good answer', async () => {
    const { page, context, errors } = await openPage(browser, null);
    let status = 'ok';
    await page.route('**/api/connection', (route) => route.fulfill({
      status: 200,
      contentType: 'application/json',
      body: JSON.stringify({ access_ip: '10.0.0.2', client: { status, ip: status === 'ok' ? '198.51.100.7' : '' }, server: {}, router: {}, route: {}, selected_endpoint: {} }),
    }));
    await page.goto(svc.url('/'));
    await waitInPage(page, () => /^已更新 \d\d:\d\d:\d\d$/.test(document.getElementById('conn-state').textContent), null, { what: 'the first answer' });
    const good = (await text(page, 'conn-state')).slice(4);
    status = 'degraded';
    await waitInPage(page, () => document.getElementById('conn-state').textContent.includes('degraded'), null, { what: 'the degraded answer' });
    assert.equal(await text(page, 'conn-state'), `公网信息查询不完整（degraded）· 上次成功 ${good}`);
    assert.equal(await text(page, 'conn-pub-ip'), '—');
    await page.unroute('**/api/connection');
    await page.route('**/api/connection', (route) => route.abort());
    await waitInPage(page, () => document.getElementById('conn-state').textContent.startsWith('无法连接路由器'), null, { what: 'no answer' });
    assert.equal(await text(page, 'conn-state'), `无法连接路由器，显示的是之前的信息 · 上次成功 ${good}`);
    await screenshot(page, 'state-connection.png');
    assertNoConsoleErrors(errors.filter((e) => !/ERR_FAILED/.test(e)));
    await context.close();
  });

  test('a test the service runs already: the start buttons wait, with the reason as their title', async () => {
    const { page, context, errors } = await openPage(browser, null);
    let running = true;
    await page.route('**/api/status', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify({ running, status: 'ok', time: '', wan_threads: 8 }),
    }));
    await page.route('**/api/wan/lines', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: '{"lines":[{"name":"wan","ipv4":"100.64.1.2","up":true,"mark":256,"budget_bytes":0}],"configured":true}',
    }));
    await page.goto(svc.url('/'));
    const buttons = () => page.evaluate(() => ['btn-wan', 'btn-cmp'].map((id) => [document.getElementById(id).disabled, document.getElementById(id).title]));
    await waitInPage(page, () => document.getElementById('btn-wan').disabled, null, { what: 'the busy start button' });
    assert.deepEqual(await buttons(), [[true, '已有测速在进行'], [true, '已有测速在进行']]);
    assert.equal(await text(page, 'btn-wan'), '开始测速');
    running = false;
    await waitInPage(page, () => !document.getElementById('btn-wan').disabled, null, { what: 'the free start button' });
    await waitInPage(page, () => !document.getElementById('btn-cmp').disabled, null, { what: 'the free compare button' });
    assert.deepEqual(await buttons(), [[false, ''], [false, '']]);
    assertNoConsoleErrors(errors);
    await context.close();
  });

  test('a hidden tab asks the router nothing; shown again, it refreshes at once', async () => {
    const { page, context, errors } = await openPage(browser, svc.url('/'));
    const asked = [];
    page.on('request', (r) => asked.push([new URL(r.url()).pathname, Date.now()]));
    await page.evaluate(() => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => window.__hidden === true });
      window.__hidden = true;
      document.dispatchEvent(new Event('visibilitychange'));
    });
    const t0 = Date.now();
    await page.waitForTimeout(3600);
    const polled = (since) => asked.filter(([p, t]) => t >= since && ['/api/connection', '/api/status', '/api/schedule'].includes(p));
    assert.deepEqual(polled(t0), [], 'nothing while hidden');
    const t1 = Date.now();
    await page.evaluate(() => {
      window.__hidden = false;
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await page.waitForTimeout(300);
    assert.deepEqual(polled(t1).map(([p]) => p).sort(), ['/api/connection', '/api/schedule', '/api/status']);
    assertNoConsoleErrors(errors);
    await context.close();
  });
});

describe('for everyone', () => {
  before(async () => {
    await svc.request('/api/history', { method: 'DELETE' });
    for (const line of ['a', 'b']) {
      await svc.request('/api/history', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ type: 'wan', line, isp: '某地', upload_mbps: 10, download_mbps: 20, latency_ms: 5, jitter_ms: 1, loss_pct: 0 }),
      });
    }
  });

  test('each row\'s 删除 is reached and worked by the keyboard', async () => {
    const { page, context, errors } = await openPage(browser, svc.url('/'));
    await waitInPage(page, () => document.querySelectorAll('#hist-body .del').length === 2, null, { what: 'two rows' });
    const deletes = [];
    page.on('request', (r) => {
      if (r.method() === 'DELETE') deletes.push(new URL(r.url()).search);
    });
    // Tab until the first row's link has the focus.
    let reached = false;
    for (let i = 0; i < 60 && !reached; i++) {
      await page.keyboard.press('Tab');
      reached = await page.evaluate(() => document.activeElement === document.querySelector('#hist-body .del'));
    }
    assert.ok(reached, 'Tab reaches the first 删除');
    assert.match(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), /^删除 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d 的记录$/);
    await page.keyboard.press('Enter');
    await waitInPage(page, () => document.getElementById('hist-count').textContent === '共 1 条', null, { what: 'the delete' });
    assert.equal(deletes.length, 1);
    assert.match(deletes[0], /^\?id=\d+$/);
    // The scroll regions are reachable too.
    const regions = await page.evaluate(() => [...document.querySelectorAll('.table-wrap, .cmp-wrap, .node-list')].map((e) => e.tabIndex));
    assert.deepEqual(regions, [0, 0, 0]);
    assertNoConsoleErrors(errors);
    await context.close();
  });

  test('at 390 x 844: no sideways scrolling, each start button in its card\'s first screen', async () => {
    const { page, context, errors } = await openPage(browser, svc.url('/'), { width: 390, height: 844 });
    await waitInPage(page, () => document.querySelectorAll('#hist-body .del').length >= 1, null, { what: 'the rows' });
    const got = await page.evaluate(() => ({
      overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      buttons: [['card-wan', 'btn-wan'], ['card-lan', 'btn-lan'], ['card-cmp', 'btn-cmp']].map(([card, btn]) =>
        [btn, document.getElementById(btn).getBoundingClientRect().bottom - document.getElementById(card).getBoundingClientRect().top]),
      wide: [...document.querySelectorAll('#app *')].filter((e) => e.getBoundingClientRect().right > document.documentElement.clientWidth + 0.5)
        .map((e) => `${e.tagName} ${e.id || e.className} ${e.textContent.slice(0, 20)}`).slice(0, 5),
    }));
    assert.equal(got.overflow, 0);
    assert.deepEqual(got.wide, []);
    for (const [btn, bottom] of got.buttons) assert.ok(bottom <= 844, `${btn} ends ${bottom} px below its card's top`);
    assertNoConsoleErrors(errors);
    await context.close();
  });

  // axe-core before and after a test (a WAN test with a failed round: messages, pill, rows),
  // at both sizes, in the light and the dark scheme.
  for (const scheme of ['light', 'dark']) {
    for (const [width, height] of [[1280, 900], [390, 844]]) {
      test(`axe: no serious or critical finding at ${width} px, ${scheme}, before and after a test`, async () => {
        const reply = stream([...START, ...round('download', 0, [fault('download', 500, 'HTTP 500')]), ...round('upload', 42.2), ...COMPLETE]);
        const { page, context, errors } = await openAnswered(reply, null, { width, height });
        await page.emulateMedia({ colorScheme: scheme });
        await page.waitForTimeout(300);
        assert.deepEqual(await axeFindings(page), [], 'before');
        await page.click('#btn-wan');
        await wanEnded(page);
        await page.waitForTimeout(300);
        assert.deepEqual(await axeFindings(page), [], 'after');
        if (scheme === 'dark') {
          const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
          assert.equal(bg, 'rgb(20, 24, 31)', 'the dark palette');
        }
        await screenshot(page, `axe-${scheme}-${width}.png`, { fullPage: true });
        assertNoConsoleErrors(errors);
        await context.close();
      });
    }
  }
});
