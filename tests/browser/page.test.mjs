// The page as served by the real executable: structure and initial texts, layout at the
// breakpoint, start-up requests, and the cards drawn from the service's answers (given by the
// browser's interception where the service would not give them), outside text kept as text.
// The pure helpers are tested without a browser, in tests/web.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer } from '../e2e/lib/harness.mjs';
import { assertNoConsoleErrors, launchBrowser, openPage, text, waitInPage } from './lib/browser.mjs';

// Identifier -> initial text content, exactly as the page ships it.
const INITIAL_TEXT = {
  'conn-badge': '连接中…',
  'sb-time': '--:--:--',
  'conn-access': '内网访问路由',
  'conn-client-ip': '—',
  'conn-router-ip': '—',
  'conn-model': '—',
  'conn-pub-ip': '—',
  'conn-loc': '—',
  'conn-node-ip': '—',
  'conn-node-loc': '—',
  'wan-gauge-num': '0.00',
  'wan-gauge-unit': 'Mbps',
  'wan-ul': '00.00 MB/s',
  'wan-dl': '00.00 MB/s',
  'wan-lat': '-- ms',
  'wan-jit': '-- ms',
  'wan-loss': '-- %',
  'wan-loaded': '-- ms',
  'wan-grade': '',
  'node-current': '自动选择',
  'node-list': '测速时自动发现候选节点',
  'btn-wan': '开始测速',
  'lan-gauge-num': '0.00',
  'lan-gauge-unit': 'Mbps',
  'lan-ul': '00.00 MB/s',
  'lan-dl': '00.00 MB/s',
  'lan-ping': '-- ms',
  'lan-jitter': '-- ms',
  'lan-loaded': '-- ms',
  'lan-grade': '',
  'lan-access-note': '内网吞吐测试代表当前客户端到路由器之间的路径速度。',
  'btn-lan': '开始测速',
  'btn-clear': '全部清空',
  'hist-status': '',
  'hist-body': '暂无记录',
  'hist-count': '共 0 条',
};
const OTHER_IDS = ['app', 'card-conn', 'card-wan', 'card-lan', 'wan-iface', 'wan-threads', 'wan-gauge-svg',
  'wan-gauge-arc', 'node-picker', 'lan-dur', 'lan-continuous', 'lan-gauge-svg', 'lan-gauge-arc'];
const ARC = 'M20 110 A90 90 0 0 1 180 110';

let svc;
let browser;

// The page's history request answered with these records (by the browser's interception), for
// the next load of the page.
async function answerHistory(page, records) {
  await page.unroute('**/api/history');
  await page.route('**/api/history', (route) => (route.request().method() === 'GET'
    ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ records }) })
    : route.continue()));
}

// Reloads the page and waits until `pred(arg)` holds in it.
async function reloadUntil(page, pred, arg, what) {
  await page.reload();
  await waitInPage(page, pred, arg, { what });
}

before(async () => {
  svc = await startServer({ env: { WAN_THREADS: '12' } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await svc?.stop();
});

describe('page as shipped (script off)', () => {
  test('every identifier with its initial content, head, headings and gauges', async () => {
    const { page, context } = await openPage(browser, svc.url('/'), { javaScriptEnabled: false });
    const got = await page.evaluate(([texts, others]) => {
      const out = { missing: [], texts: {} };
      for (const id of [...Object.keys(texts), ...others]) {
        const el = document.getElementById(id);
        if (!el) out.missing.push(id);
        else if (id in texts) out.texts[id] = el.textContent.trim();
      }
      const $ = (id) => document.getElementById(id);
      const opts = (id) => [...$(id).options].map((o) => [o.value, o.textContent, o.selected]);
      const arc = (id) => [...$(id).querySelectorAll('path')].map((p) => [p.getAttribute('d'), p.getAttribute('pathLength'), p.getAttribute('stroke-dasharray')]);
      const threads = $('wan-threads');
      return {
        ...out,
        lang: document.documentElement.lang,
        charset: document.characterSet,
        viewport: document.querySelector('meta[name=viewport]').content,
        title: document.title,
        iconLinks: document.querySelectorAll('link[rel~=icon]').length,
        stylesheet: document.querySelector('link[rel=stylesheet]').getAttribute('href'),
        scriptSrc: [...document.scripts].map((s) => s.getAttribute('src')),
        scriptLast: document.body.lastElementChild.tagName,
        logo: [document.querySelector('img').getAttribute('src'), document.querySelector('img').alt],
        cardOrder: [...document.querySelectorAll('.card')].map((c) => c.id),
        cardTitles: [...document.querySelectorAll('.card-title')].map((c) => c.textContent),
        headings: [...document.querySelectorAll('thead th')].map((c) => c.textContent),
        emptyColspan: document.querySelector('#hist-body td').colSpan,
        iface: opts('wan-iface'),
        dur: opts('lan-dur'),
        threads: [threads.type, threads.value, threads.min, threads.max, threads.step, threads.inputMode],
        continuous: [$('lan-continuous').type, $('lan-continuous').checked],
        pickerOpen: $('node-picker').open,
        summary: $('node-picker').querySelector('summary').textContent,
        wanGauge: [$('wan-gauge-svg').getAttribute('viewBox'), arc('wan-gauge-svg')],
        lanGauge: [$('lan-gauge-svg').getAttribute('viewBox'), arc('lan-gauge-svg')],
        labels: [...document.querySelectorAll('.card-head label')].map((l) => l.firstChild.textContent.trim()),
        rowKeys: [...document.querySelectorAll('#card-conn .k, #card-wan .rk, #card-lan .rk')].map((k) => k.textContent),
      };
    }, [INITIAL_TEXT, OTHER_IDS]);

    assert.deepEqual(got.missing, []);
    assert.deepEqual(got.texts, INITIAL_TEXT);
    assert.equal(got.lang, 'zh-CN');
    assert.equal(got.charset, 'UTF-8');
    assert.equal(got.viewport, 'width=device-width, initial-scale=1.0');
    assert.equal(got.title, 'Tarnvale');
    assert.equal(got.iconLinks, 0);
    assert.equal(got.stylesheet, '/style.css');
    assert.deepEqual(got.scriptSrc, ['/app.js']);
    assert.equal(got.scriptLast, 'SCRIPT');
    assert.deepEqual(got.logo, ['/icon-fill.png', 'Tarnvale']);
    assert.deepEqual(got.cardOrder, ['card-conn', 'card-wan', 'card-lan']);
    assert.deepEqual(got.cardTitles, ['连接信息', '外网测速', '内网测速', '历史记录']);
    assert.deepEqual(got.headings, ['类型', '线路', '运营商', '时间', '上行速率', '下行速率', '延迟', '抖动', '丢包', '负载延迟', '操作']);
    assert.equal(got.emptyColspan, 11);
    assert.deepEqual(got.iface, [['auto', '自动', true]]);
    assert.deepEqual(got.dur, [['5', '5s', false], ['10', '10s', true], ['20', '20s', false]]);
    assert.deepEqual(got.threads, ['number', '8', '1', '64', '1', 'numeric']);
    assert.deepEqual(got.continuous, ['checkbox', false]);
    assert.equal(got.pickerOpen, false);
    assert.equal(got.summary, '测速节点：自动选择');
    for (const g of [got.wanGauge, got.lanGauge]) {
      assert.deepEqual(g, ['0 0 200 120', [[ARC, null, null], [ARC, '100', '0 100']]]);
    }
    assert.deepEqual(got.labels, ['线路', '协议', '线程', '时长', '持续']);
    assert.deepEqual(got.rowKeys, ['client', 'router', '设备型号', '公网IP地址', '位置', '测速节点', '节点归属',
      '上传', '下载', '延迟', '抖动', '丢包', '负载延迟', '上传', '下载', '延迟', '抖动', '负载延迟']);
    await context.close();
  });

  test('the logo is a 138 x 138 RGBA PNG served as image/png', async () => {
    const res = await svc.request('/icon-fill.png');
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'image/png');
    const b = res.body;
    assert.equal(b.subarray(0, 8).toString('latin1'), '\x89PNG\r\n\x1a\n');
    assert.equal(b.subarray(12, 16).toString('latin1'), 'IHDR');
    assert.deepEqual([b.readUInt32BE(16), b.readUInt32BE(20), b[24], b[25]], [138, 138, 8, 6]);
  });
});

describe('layout', () => {
  // Positions of the three cards at a viewport width.
  async function cardBoxes(width) {
    const { page, context } = await openPage(browser, svc.url('/'), { width, height: 900 });
    const boxes = await page.evaluate(() => ['card-conn', 'card-wan', 'card-lan'].map((id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return { x: r.x, y: r.y, w: r.width };
    }));
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    await context.close();
    return { boxes, overflow };
  }

  test('three cards side by side at 941 px, one column at 940 px', async () => {
    const wide = await cardBoxes(941);
    assert.ok(wide.boxes.every((b) => b.y === wide.boxes[0].y), `same row: ${JSON.stringify(wide.boxes)}`);
    assert.ok(wide.boxes[0].x < wide.boxes[1].x && wide.boxes[1].x < wide.boxes[2].x);
    assert.ok(Math.abs(wide.boxes[0].w - wide.boxes[2].w) < 1, 'equal columns');

    const narrow = await cardBoxes(940);
    assert.ok(narrow.boxes.every((b) => b.x === narrow.boxes[0].x), `one column: ${JSON.stringify(narrow.boxes)}`);
    assert.ok(narrow.boxes[0].y < narrow.boxes[1].y && narrow.boxes[1].y < narrow.boxes[2].y);
    assert.equal(narrow.overflow, 0, 'no sideways scrolling of the page');
  });

  // A long value breaks inside its card at every width. Above 600 px the history table keeps
  // its columns and scrolls sideways inside its section when it must; below, each record is a
  // block of its cells, figures first, so the numbers need no sideways scrolling.
  // At 1280 px the whole table fits its card (a long ISP name is cut short, whole in its title).
  for (const [width, stacked] of [[390, true], [700, false], [1280, false]]) {
    test(`a long value breaks inside its card; the history table at ${width} px`, async () => {
      const { page, context, errors } = await openPage(browser, null, { width, height: 844 });
      await answerHistory(page, [{ id: '1', type: 'wan', line: 'pppoe-wan-very-long-line-name', isp: '某某运营商宽带某某运营商宽带某某运营商宽带', time: '2024-05-01T12:00:00Z',
        upload_mbps: 941.2, download_mbps: 943.3, latency_ms: 12.3, jitter_ms: 1.2, loss_pct: 0, loaded_down_ms: 38.2, loaded_up_ms: 195.1, grade: 'C' }]);
      await page.goto(svc.url('/'));
      await waitInPage(page, () => document.getElementById('hist-count').textContent === '共 1 条', null, { what: 'the record' });
      const got = await page.evaluate(() => {
        document.getElementById('conn-node-ip').textContent = '2001:0db8:85a3:0000:0000:8a2e:0370:7334:ffff:eeee:dddd';
        const card = document.getElementById('card-conn').getBoundingClientRect();
        const wrap = document.querySelector('.table-wrap');
        const cells = [...document.querySelectorAll('#hist-body td')];
        return {
          cardRight: card.right,
          viewport: document.documentElement.clientWidth,
          pageOverflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
          tableScrolls: wrap.scrollWidth > wrap.clientWidth,
          cellWrap: getComputedStyle(cells[1]).whiteSpace,
          cellsRight: Math.max(...cells.map((c) => c.getBoundingClientRect().right)),
          wrapRight: wrap.getBoundingClientRect().right,
          // Top of the upload rate and of the type cell.
          rateTop: cells[4].getBoundingClientRect().top,
          typeTop: cells[0].getBoundingClientRect().top,
          labels: cells.map((c) => getComputedStyle(c, '::before').content),
        };
      });
      assert.ok(got.cardRight <= got.viewport, JSON.stringify(got));
      assert.equal(got.pageOverflow, 0);
      if (stacked) {
        assert.equal(got.tableScrolls, false, 'no sideways scrolling');
        assert.ok(got.cellsRight <= got.wrapRight + 0.5, JSON.stringify(got));
        assert.ok(got.rateTop < got.typeTop, 'figures first');
        assert.deepEqual(got.labels.slice(0, 10), ['"类型"', '"线路"', '"运营商"', '"时间"', '"上行速率"', '"下行速率"', '"延迟"', '"抖动"', '"丢包"', '"负载延迟"']);
      } else if (width >= 1280) {
        assert.equal(got.tableScrolls, false, `the table fits its card: ${JSON.stringify(got)}`);
        assert.equal(got.rateTop, got.typeTop, 'one line per record');
      } else {
        assert.ok(got.tableScrolls, 'the table scrolls sideways');
        assert.equal(got.cellWrap, 'nowrap');
        assert.equal(got.rateTop, got.typeTop, 'one line per record');
      }
      assertNoConsoleErrors(errors);
      await context.close();
    });
  }
});

describe('start-up', () => {
  test('clock, badge, threads from the status, history and the refresh every 3 s; no console errors', async () => {
    const { page, context, errors } = await openPage(browser, null);
    const seen = [];
    page.on('request', (r) => seen.push({ url: new URL(r.url()).pathname, t: Date.now() }));
    const t0 = Date.now();
    await page.goto(svc.url('/'));
    await waitInPage(page, () => document.getElementById('conn-badge').textContent === '已连接', null, { what: 'badge' });
    await waitInPage(page, () => document.getElementById('wan-threads').value === '12', null, { what: 'thread field' });
    assert.match(await text(page, 'sb-time'), /^\d\d:\d\d:\d\d$/);
    assert.equal(await text(page, 'conn-access'), '内网访问路由');
    assert.equal(await text(page, 'hist-count'), '共 0 条');
    assert.equal(await text(page, 'hist-body'), '暂无记录');
    const options = await page.evaluate(() => [...document.getElementById('wan-iface').options].map((o) => o.value));
    assert.equal(options[0], 'auto');

    // The connection refresh repeats; wait for the third request (at 0, 3 and 6 s).
    const deadline = Date.now() + 12000;
    while (seen.filter((s) => s.url === '/api/connection').length < 3 && Date.now() < deadline) await page.waitForTimeout(200);
    const conn = seen.filter((s) => s.url === '/api/connection');
    assert.ok(conn.length >= 3, `connection requests: ${conn.length}`);
    assert.ok(conn[2].t - t0 >= 5500, 'the third comes about 6 s after load');
    for (const p of ['/api/lan/ping', '/api/status', '/api/interfaces', '/api/history']) {
      assert.ok(seen.some((s) => s.url === p), `requested ${p}`);
    }
    assertNoConsoleErrors(errors);
    await context.close();
  });
});

describe('start-up when the service fails', () => {
  test('a failed ping shows offline; failed status, interfaces, connection and history change nothing', async () => {
    const { page, context, errors } = await openPage(browser, null);
    await page.route('**/api/lan/ping', (route) => route.abort());
    await page.route('**/api/connection', (route) => route.fulfill({ status: 500, body: '{"access_ip":"203.0.113.1"}' }));
    await page.route('**/api/status', (route) => route.fulfill({ status: 200, body: 'not json' }));
    await page.route('**/api/interfaces', (route) => route.abort());
    await page.route('**/api/history', (route) => route.fulfill({ status: 200, body: '{"records":[' }));
    await page.goto(svc.url('/'));
    await waitInPage(page, () => document.getElementById('conn-badge').textContent === '离线', null, { what: 'offline badge' });
    await page.waitForTimeout(500);
    const got = await page.evaluate(() => ({
      badge: document.getElementById('conn-badge').className,
      client: document.getElementById('conn-client-ip').textContent,
      threads: document.getElementById('wan-threads').value,
      lines: document.getElementById('wan-iface').options.length,
      hist: [document.getElementById('hist-body').textContent, document.getElementById('hist-count').textContent],
      pill: document.getElementById('conn-access').textContent,
    }));
    assert.deepEqual(got, { badge: 'badge off', client: '—', threads: '8', lines: 1, hist: ['暂无记录', '共 0 条'], pill: '内网访问路由' });
    // The browser logs the failed loads; the script itself lets no failure escape.
    assert.deepEqual(errors.filter((e) => e.startsWith('pageerror')), []);
    await context.close();
  });
});

describe('cards drawn from the service\'s answers', () => {
  let page;
  let context;
  let errors;
  before(async () => {
    ({ page, context, errors } = await openPage(browser, svc.url('/')));
  });
  after(async () => {
    assertNoConsoleErrors(errors);
    await context.close();
  });

  test('history rows: columns, dashes, types, and outside text kept as text', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    await answerHistory(page, [
      { id: '1700000000000000001', type: 'wan', line: '自动', isp: evil, time: '2024-05-01T04:00:00Z',
        upload_mbps: 80, download_mbps: 400, latency_ms: 12.34, jitter_ms: 1.25, loss_pct: 0, endpoint: '192.0.2.1' },
      { id: '2', type: 'lan', time: '', upload_mbps: 0, download_mbps: 8, latency_ms: 0, loss_pct: 2.5 },
      { id: '3', type: 'other', line: evil, time: 'not a time' },
      { id: '4', type: 'wan', time: '', loaded_down_ms: 38.24, loaded_up_ms: 95.1, grade: 'C' },
      { id: '5', type: 'lan', time: '', loaded_up_ms: 3, grade: evil },
    ]);
    await reloadUntil(page, () => document.getElementById('hist-count').textContent === '共 5 条', null, 'the records');
    const got = await page.evaluate(() => {
      const rows = [...document.querySelectorAll('#hist-body tr')];
      return {
        count: document.getElementById('hist-count').textContent,
        cells: rows.map((r) => [...r.cells].map((c) => c.textContent)),
        dots: rows.map((r) => r.querySelector('.dot').className),
        pills: rows.map((r) => [...r.querySelectorAll('.grade')].map((p) => [p.className, p.textContent, getComputedStyle(p).backgroundColor])),
        imgs: document.querySelectorAll('#hist-body img').length,
        pwned: window.__pwned === 1,
        expectedTime: (() => {
          const d = new Date('2024-05-01T04:00:00Z');
          const p = (n) => String(n).padStart(2, '0');
          return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
        })(),
      };
    });
    assert.equal(got.count, '共 5 条');
    assert.deepEqual(got.cells[0], ['外网', '自动', evil, got.expectedTime, '↑10.00 MB/s', '↓50.00 MB/s', '12.3 ms', '1.3 ms', '0.0%', '--', '删除']);
    assert.match(got.cells[1][3], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/, 'an empty time shows now');
    assert.deepEqual(got.cells[1].filter((_, i) => i !== 3), ['内网', '--', '--', '↑0.00 MB/s', '↓1.00 MB/s', '--', '--', '2.5%', '--', '删除']);
    assert.deepEqual(got.cells[2].slice(0, 2), ['内网', evil]);
    assert.deepEqual(got.cells[2].slice(4, 9), ['↑00.00 MB/s', '↓00.00 MB/s', '--', '--', '0.0%']);
    // The column 负载延迟: old records (above) show "--"; a graded one its pill, in its colour; an
    // unknown grade no pill.
    assert.deepEqual(got.cells[3].slice(9), ['↓ 38.2 ms · ↑ 95.1 msC', '删除']);
    assert.deepEqual(got.pills[3], [['grade g3', 'C', 'rgb(224, 165, 38)']]);
    assert.deepEqual(got.cells[4].slice(9), ['↑ 3.0 ms', '删除']);
    assert.deepEqual(got.pills.map((p) => p.length), [0, 0, 0, 1, 0]);
    assert.deepEqual(got.dots, ['dot wan', 'dot', 'dot', 'dot wan', 'dot']);
    assert.equal(got.imgs, 0);
    assert.equal(got.pwned, false);

    await answerHistory(page, []);
    await reloadUntil(page, () => document.getElementById('hist-count').textContent === '共 0 条', null, 'the empty history');
    const empty = await page.evaluate(() => {
      const td = document.querySelector('#hist-body td');
      return [document.querySelectorAll('#hist-body tr').length, td.textContent, td.colSpan, document.getElementById('hist-count').textContent];
    });
    assert.deepEqual(empty, [1, '暂无记录', 11, '共 0 条']);
  });

  test('connection card: first present value wins, outside text stays text', async () => {
    const cases = [
      [{ access_ip: '10.0.0.2', router_ip: '10.0.0.1', route: { egress_ip: '198.51.100.1', bind_ip: '192.0.2.9' },
        client: { ip: '198.51.100.1', location: '上海' }, router: { model_name: 'X1', model_type: 'T' },
        server: { ip: '17.0.0.1', isp: 'Apple', location: '美国' }, selected_endpoint: { ip: '17.0.0.2', description: 'd' } },
      ['10.0.0.2', '10.0.0.1', 'X1', '198.51.100.1', '上海', '17.0.0.1  (Apple)', '美国']],
      [{ access_ip: '', route: { egress_ip: '198.51.100.1', bind_ip: 'default' }, client: { ip: '198.51.100.7' },
        router: { model_type: 'T' }, server: { status: 'unavailable' }, selected_endpoint: { ip: '17.0.0.2', description: '<b>x</b>' } },
      ['198.51.100.1', '—', 'T', '198.51.100.7', '—', '17.0.0.2', '<b>x</b>']],
      [{ route: { bind_ip: '192.0.2.9' }, client: { ip: '198.51.100.7' }, router: {}, server: { isp: 'NoIP' }, selected_endpoint: {} },
      ['198.51.100.7', '192.0.2.9', '—', '198.51.100.7', '—', '—', '—']],
    ];
    const shown = () => page.evaluate(() => ['conn-client-ip', 'conn-router-ip', 'conn-model', 'conn-pub-ip', 'conn-loc', 'conn-node-ip', 'conn-node-loc']
      .map((id) => document.getElementById(id).textContent));
    for (const [info, want] of cases) {
      await page.route('**/api/connection', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(info) }));
      await page.reload();
      // The card is drawn from the first answer and again every 3 s from the same one.
      await waitInPage(page, (w) => ['conn-client-ip', 'conn-router-ip', 'conn-model', 'conn-pub-ip', 'conn-loc', 'conn-node-ip', 'conn-node-loc']
        .map((id) => document.getElementById(id).textContent).join('|') === w.join('|'), want, { what: JSON.stringify(info), timeoutMs: 3000 }).catch(() => {});
      assert.deepEqual(await shown(), want, JSON.stringify(info));
      assert.equal(await page.evaluate(() => document.querySelectorAll('#card-conn b').length), 0);
      await page.unroute('**/api/connection');
    }
  });

  test('node list: rows, notes, latencies, picking and a pick that disappears', async () => {
    const answers = [
      {
        selected_endpoint: { ip: '17.0.0.1' },
        candidates: [
          { ip: '17.0.0.1', description: '美国 <i>Apple</i>', rtt_ms: 12.345, source: 'doh', status: 'ok' },
          { ip: '17.0.0.2', rtt_ms: 30, source: 'doh', status: 'degraded', error: 'timeout' },
          { ip: '17.0.0.3', source: 'doh', status: 'degraded', error: 'refused' },
          { ip: '17.0.0.4', source: 'doh', status: 'ok' },
        ],
      },
      { selected_endpoint: { ip: '17.0.0.9' }, candidates: [{ ip: '17.0.0.9', status: 'ok', rtt_ms: 1 }] },
      { selected_endpoint: { source: 'default_dns', status: 'degraded' }, candidates: null },
    ];
    let answer = 0;
    await page.route('**/api/wan/nodes?*', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answers[answer++]) }));
    await page.reload();
    const state = () => page.evaluate(() => ({
      rows: [...document.querySelectorAll('#node-list > *')].map((r) => [r.className, r.textContent]),
      current: document.getElementById('node-current').textContent,
    }));
    // Opening the picker asks for the nodes; closing and opening it again asks once more.
    const open = async (n) => {
      if (await page.evaluate(() => document.getElementById('node-picker').open)) await page.click('#node-picker > summary');
      const asked = answer;
      await Promise.all([page.waitForResponse('**/api/wan/nodes?*'), page.click('#node-picker > summary')]);
      assert.equal(answer, asked + 1, 'one request per opening');
      await waitInPage(page, (k) => document.querySelectorAll('#node-list > *').length === k && !document.getElementById('node-list').textContent.includes('探测中'), n, { what: 'the node list' });
    };
    const clickRow = (i) => page.evaluate((k) => document.querySelectorAll('#node-list .node-row')[k].click(), i);

    await open(5);
    const first = await state();
    await clickRow(2); // degraded: not clickable
    const afterBad = await state();
    await clickRow(1);
    const picked = await state();
    await open(2);
    const gone = await state();
    await open(2);
    const none = (await state()).rows;
    await clickRow(0);
    const auto = await state();
    const italics = await page.evaluate(() => document.querySelectorAll('#node-list i').length);
    await page.unroute('**/api/wan/nodes?*');

    assert.deepEqual(first.rows, [
      ['node-row selected', '自动选择延迟最低优先'],
      ['node-row', '17.0.0.1美国 <i>Apple</i> · 12.3 ms'],
      ['node-row off', '17.0.0.2timeout · 30.0 ms'],
      ['node-row off', '17.0.0.3refused · 不可达'],
      ['node-row', '17.0.0.4— · —'],
    ]);
    assert.equal(first.current, '自动（17.0.0.1）');
    assert.deepEqual(afterBad, first, 'a degraded row picks nothing');
    assert.equal(picked.current, '17.0.0.1');
    assert.deepEqual(picked.rows.map((r) => r[0]), ['node-row', 'node-row selected', 'node-row off', 'node-row off', 'node-row']);
    // A vanished pick is kept: no row is selected, the auto row neither.
    assert.equal(gone.current, '17.0.0.1', 'a vanished pick is kept');
    assert.deepEqual(gone.rows.map((r) => r[0]), ['node-row', 'node-row']);
    assert.deepEqual(none, [['node-row', '自动选择延迟最低优先'], ['node-note', '未发现候选节点（默认 DNS 路径）']]);
    assert.equal(auto.current, '自动选择');
    assert.deepEqual(auto.rows[0], ['node-row selected', '自动选择延迟最低优先']);
    assert.equal(italics, 0);
  });
});

describe('WAN start, answered in the browser', () => {
  // These cases need answers the service never gives (a refusal, a broken stream), so the
  // test endpoint is answered by the browser's request interception; nothing here uploads.
  let page;
  let context;
  let errors;
  let wanURLs;
  let posts;
  let reply;
  // Starts a test with the page's button and waits until the button is back.
  const startWan = async () => {
    await page.click('#btn-wan');
    await waitInPage(page, () => {
      const b = document.getElementById('btn-wan');
      return !b.disabled && b.textContent === '开始测速';
    }, null, { what: 'the end of the test' });
  };
  before(async () => {
    ({ page, context, errors } = await openPage(browser, svc.url('/')));
    wanURLs = [];
    posts = [];
    await page.route('**/api/wan/test?*', (route) => {
      wanURLs.push(route.request().url());
      route.fulfill(reply());
    });
    page.on('request', (r) => {
      if (r.method() === 'POST' && r.url().endsWith('/api/history')) posts.push(JSON.parse(r.postData()));
    });
    // The start-up fills the thread field from the status; the cases below come after it.
    await waitInPage(page, () => document.getElementById('wan-threads').value === '12', null, { what: 'thread field' });
  });
  after(async () => {
    // The browser itself logs every 409 answer it receives; that one is expected here.
    assertNoConsoleErrors(errors.filter((e) => !/status of 409/.test(e)));
    await context.close();
  });

  test('thread field limits, query order, and a refusal that ends without a record', async () => {
    reply = () => ({ status: 409, contentType: 'text/plain; charset=utf-8', body: '{"error":"test already running"}\n' });
    const cases = [['0', 8], ['', 8], ['abc', 8], ['-3', 1], ['100', 64], ['12.7', 12], ['64', 64]];
    for (const [field, want] of cases) {
      const got = await page.evaluate(async (v) => {
        const f = document.getElementById('wan-threads');
        const btn = document.getElementById('btn-wan');
        f.value = v;
        btn.click();
        const during = [btn.textContent, btn.disabled];
        const end = Date.now() + 5000;
        while ((btn.disabled || btn.textContent !== '开始测速') && Date.now() < end) await new Promise((r) => setTimeout(r, 20));
        return { field: f.value, during, after: [document.getElementById('btn-wan').textContent, document.getElementById('btn-wan').disabled],
          num: document.getElementById('wan-gauge-num').textContent };
      }, field);
      assert.equal(got.field, String(want), `field ${JSON.stringify(field)}`);
      assert.deepEqual(got.during, ['测速中…', true]);
      assert.deepEqual(got.after, ['开始测速', false]);
      assert.equal(got.num, '0.0', 'no ERR for a reply without events');
      assert.equal(new URL(wanURLs.at(-1)).search, `?dl=1&ul=1&latency=1&threads=${want}&iface=auto`);
    }
    // A node picked in the list goes with the test; picking the auto row again takes it back.
    await page.route('**/api/wan/nodes?*', (route) => route.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify({ selected_endpoint: { ip: '17.0.0.5' }, candidates: [{ ip: '17.0.0.5', status: 'ok', rtt_ms: 1 }] }) }));
    await page.click('#node-picker > summary');
    await waitInPage(page, () => document.querySelectorAll('#node-list .node-row').length === 2, null, { what: 'the node list' });
    await page.evaluate(() => document.querySelectorAll('#node-list .node-row')[1].click());
    await startWan();
    assert.equal(new URL(wanURLs.at(-1)).search, '?dl=1&ul=1&latency=1&threads=64&iface=auto&endpoint=17.0.0.5');
    await page.evaluate(() => document.querySelectorAll('#node-list .node-row')[0].click());
    await page.click('#node-picker > summary');
    await page.unroute('**/api/wan/nodes?*');
    await startWan();
    assert.equal(new URL(wanURLs.at(-1)).search, '?dl=1&ul=1&latency=1&threads=64&iface=auto');
    assert.deepEqual(posts, []);
  });

  test('a stream that breaks shows ERR and still posts what arrived', async () => {
    reply = () => ({
      status: 200,
      contentType: 'text/event-stream',
      body: [
        'event: phase\ndata: {"phase":"discovery","status":"start"}\n\n',
        'event: endpoint\ndata: {"host":"h","candidates":null,"selected_endpoint":{"ip":"17.0.0.7","description":"某地 <b>x</b>","status":"ok"},"default_dns":false}\n\n',
        'event: result\ndata: {"data":{"median":10.04,"jitter":2.26,"n":20},"phase":"latency","status":"done"}\n\n',
        'event: progress\ndata: {"bytes":1,"elapsed":0.5,"mbps":120,"phase":"download"}\n\n',
        'event: result\ndata: {"data":{"mbps":123.4},"phase":"download","status":"done"}\n\n',
        'event: progress\ndata: {not json}\n\n',
        'event: result\ndata: {"data":{"mbps":50},"phase":"upload","status":"done"}\n\n',
      ].join(''),
    });
    posts.length = 0;
    await startWan();
    assert.equal(await text(page, 'wan-gauge-num'), 'ERR');
    assert.equal(await text(page, 'wan-lat'), '10.0 ms');
    assert.equal(await text(page, 'wan-jit'), '2.3 ms');
    assert.equal(await text(page, 'wan-dl'), '15.43 MB/s');
    assert.equal(await text(page, 'wan-ul'), '00.00 MB/s');
    assert.equal(await text(page, 'wan-loss'), '-- %');
    assert.equal(posts.length, 1);
    assert.deepEqual(Object.entries(posts[0]), Object.entries({
      type: 'wan', line: '自动', isp: '某地 <b>x</b>', upload_mbps: 0, download_mbps: 123.4,
      latency_ms: 10.04, jitter_ms: 2.26, loss_pct: 0, endpoint: '17.0.0.7',
    }));
  });
});
