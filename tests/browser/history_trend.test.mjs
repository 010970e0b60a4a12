// The history card's trend chart and export buttons against the real executable: 30 days of
// records in the data directory, one point per record of the selected line, the files the
// buttons download, the schedule's line, and a screenshot of the card.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startServer } from '../e2e/lib/harness.mjs';
import { fileLayout } from '../e2e/lib/history.mjs';
import { assertNoConsoleErrors, launchBrowser, openPage, outputDir, waitInPage } from './lib/browser.mjs';

const DAY = 86400000;
let svc;
let browser;

// One stored record in the file's layout; `id` is a BigInt.
function stored(id, fields) {
  const out = [['id', String(id)], ['type', JSON.stringify(fields.type)]];
  if (fields.line) out.push(['line', JSON.stringify(fields.line)]);
  if (fields.isp) out.push(['isp', JSON.stringify(fields.isp)]);
  out.push(['time', JSON.stringify(new Date(Number(id / 1000000n)).toISOString().replace(/\.\d+Z$/, 'Z'))]);
  for (const k of ['upload_mbps', 'download_mbps', 'latency_ms', 'jitter_ms', 'loss_pct']) out.push([k, String(fields[k] ?? 0)]);
  if (fields.endpoint) out.push(['endpoint', JSON.stringify(fields.endpoint)]);
  if (fields.source) out.push(['source', JSON.stringify(fields.source)]);
  return out;
}

// 30 days of tests: line "wan" twice a day (one scheduled), "wwan0" every third day, LAN tests,
// and records older than the window. Newest first, as the service writes the file.
function seed() {
  const now = BigInt(Date.now()) * 1000000n;
  const ns = (days) => now - BigInt(Math.round(days * DAY)) * 1000000n;
  const recs = [];
  for (let d = 0; d < 30; d++) {
    const wave = Math.sin(d / 3);
    recs.push([ns(d + 0.1), { type: 'wan', line: 'wan', isp: '中国电信', download_mbps: +(480 + 60 * wave).toFixed(2), upload_mbps: +(42 + 6 * wave).toFixed(2), latency_ms: 11.5, jitter_ms: 1.2, endpoint: '17.253.84.253' }]);
    recs.push([ns(d + 0.6), { type: 'wan', line: 'wan', isp: '中国电信', download_mbps: +(300 + 40 * Math.cos(d)).toFixed(2), upload_mbps: +(38 + 4 * Math.cos(d)).toFixed(2), latency_ms: 14, jitter_ms: 2, endpoint: '17.253.84.253', source: 'schedule' }]);
    if (d % 3 === 1) recs.push([ns(d + 0.3), { type: 'wan', line: 'wwan0', isp: '中国移动', download_mbps: 80 + d, upload_mbps: 20, latency_ms: 35 }]);
    if (d % 5 === 0) recs.push([ns(d + 0.2), { type: 'lan', download_mbps: 930, upload_mbps: 910, latency_ms: 0.6 }]);
  }
  recs.push([ns(31), { type: 'wan', line: 'wan', download_mbps: 9999 }]);
  recs.push([ns(40), { type: 'wan', line: 'old', download_mbps: 1 }]);
  recs.sort((a, b) => (a[0] < b[0] ? 1 : -1));
  fs.writeFileSync(path.join(svc.dataDir, 'history.json'), fileLayout(recs.map(([id, f]) => stored(id, f))));
  return recs;
}

before(async () => {
  // A schedule whose first run is hours away: the card shows its line, nothing runs.
  svc = await startServer({ env: { HISTORY_MAX: '200', SCHEDULE_EVERY: '6h' } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await svc?.stop();
});

// The records as listed, IDs as exact digits.
async function listed() {
  const res = await svc.request('/api/history');
  const ids = [...res.text().matchAll(/"id":(-?\d+)/g)].map((m) => m[1]);
  return res.json().records.map((r, i) => ({ ...r, id: ids[i] }));
}

function localDate(d = new Date()) {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}`;
}

describe('history card', () => {
  let page;
  let context;
  let errors;
  let records;

  before(async () => {
    const seeded = seed();
    records = await listed();
    assert.equal(records.length, seeded.length);
    ({ page, context, errors } = await openPage(browser, svc.url('/'), { width: 1280, height: 900 }));
    await waitInPage(page, (n) => document.getElementById('hist-count').textContent === `共 ${n} 条`, records.length, { what: 'the history' });
  });

  after(async () => {
    await context?.close();
  });

  // The card's head and chart, without the table.
  async function chartShot(name) {
    const clip = await page.evaluate(() => {
      const card = document.querySelector('section.hist').getBoundingClientRect();
      const chart = document.querySelector('section.hist .trend').getBoundingClientRect();
      return { x: card.x + scrollX, y: card.y + scrollY, width: card.width, height: chart.bottom - card.y };
    });
    await page.screenshot({ path: path.join(outputDir, name), fullPage: true, clip });
  }

  // Per series of the chart, the IDs of its points in drawing order.
  const pointIds = () => page.evaluate(() => Object.fromEntries(['down', 'up', 'lat'].map((k) =>
    [k, [...document.querySelectorAll(`#trend-svg circle.tr-${k}`)].map((c) => c.getAttribute('data-id'))])));

  // The records of `line` inside the last 30 days, oldest first.
  const inWindow = (line) => records
    .filter((r) => r.type === 'wan' && r.line === line && Date.parse(r.time) >= Date.now() - 30 * DAY)
    .reverse();

  test('the selector offers the lines of the last 30 days, the most recent first; one point per record of the selected line', async () => {
    const options = await page.evaluate(() => [...document.getElementById('trend-line').options].map((o) => [o.value, o.textContent, o.selected]));
    assert.deepEqual(options, [['wan', 'wan', true], ['wwan0', 'wwan0', false]]);

    const wan = inWindow('wan');
    assert.equal(wan.length, 60);
    const ids = await pointIds();
    assert.deepEqual(ids.down, wan.map((r) => r.id));
    assert.deepEqual(ids.up, wan.map((r) => r.id));
    // Latency under load only where a record holds it (none do until the service records it).
    const loaded = wan.filter((r) => typeof r.loaded_down_ms === 'number' || typeof r.loaded_up_ms === 'number');
    assert.deepEqual(ids.lat, loaded.map((r) => r.id));
    const lines = await page.evaluate(() => [...document.querySelectorAll('#trend-svg path.tr-line')].map((p) => p.getAttribute('class')));
    assert.deepEqual(lines, ['tr-line tr-down', 'tr-line tr-up']);

    // Points rise with the value: the fastest download is drawn highest.
    const ys = await page.evaluate(() => [...document.querySelectorAll('#trend-svg circle.tr-down')].map((c) => Number(c.getAttribute('cy'))));
    const fastest = wan.reduce((best, r, i) => (r.download_mbps > wan[best].download_mbps ? i : best), 0);
    assert.equal(Math.min(...ys), ys[fastest]);
    // Its title names the time, the series and the value.
    const title = await page.evaluate(() => document.querySelector('#trend-svg circle.tr-down title').textContent);
    assert.match(title, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d · 下载 [\d.]+ Mbps$/);

    await page.selectOption('#trend-line', 'wwan0');
    const other = await pointIds();
    assert.deepEqual(other.down, inWindow('wwan0').map((r) => r.id));
    assert.equal(other.down.length, 10);
    await page.selectOption('#trend-line', 'wan');
    assert.equal((await pointIds()).down.length, 60);
  });

  test('the buttons download the export under its name, the same bytes as the service answers', async () => {
    for (const [button, ext] of [['#btn-export-csv', 'csv'], ['#btn-export-json', 'json']]) {
      const before = localDate();
      const [download] = await Promise.all([page.waitForEvent('download'), page.click(button)]);
      const name = download.suggestedFilename();
      assert.ok([`tarnvale-history-${before}.${ext}`, `tarnvale-history-${localDate()}.${ext}`].includes(name), name);
      assert.equal(new URL(download.url()).pathname + new URL(download.url()).search, `/api/history/export?format=${ext}`);
      const file = await download.path();
      const want = (await svc.request(`/api/history/export?format=${ext}`)).body;
      assert.ok(fs.readFileSync(file).equals(want), `${ext} download differs from the service's answer`);
    }
    const texts = await page.evaluate(() => ['btn-export-csv', 'btn-export-json'].map((id) => document.getElementById(id).textContent));
    assert.deepEqual(texts, ['导出 CSV', '导出 JSON']);
  });

  test('the schedule line: every 6 hours, and the next run as /api/schedule gives it', async () => {
    const s = await (await svc.request('/api/schedule')).json();
    assert.equal(s.enabled, true);
    const text = await waitInPage(page, () => {
      const el = document.getElementById('sched-line');
      return !el.hidden && el.textContent;
    }, undefined, { what: 'the schedule line' });
    const shown = await text.jsonValue();
    const next = new Date(s.next_run);
    const pad = (n) => String(n).padStart(2, '0');
    const when = `${next.getFullYear()}-${pad(next.getMonth() + 1)}-${pad(next.getDate())} ${pad(next.getHours())}:${pad(next.getMinutes())}:${pad(next.getSeconds())}`;
    assert.equal(shown, `定时测速：每 6 小时，下次 ${when}`);
  });

  test('screenshot of the history card; no console errors', async () => {
    fs.mkdirSync(outputDir, { recursive: true });
    const file = path.join(outputDir, 'history-trend.png');
    await page.locator('section.hist').screenshot({ path: file });
    assert.ok(fs.statSync(file).size > 0);
    await chartShot('history-trend-chart.png');
    assertNoConsoleErrors(errors);
  });

  test('latency under load is drawn on its own axis where records hold it', async () => {
    // Given by the browser's interception: the service's own records carry it once its tests
    // measure it.
    const now = Date.now();
    const recs = [];
    for (let d = 0; d < 30; d++) {
      const t = now - (d + 0.5) * 86400000;
      recs.push({ id: String(BigInt(t) * 1000000n), type: 'wan', line: 'wan', time: new Date(t).toISOString(),
        download_mbps: 400 + 50 * Math.sin(d / 2), upload_mbps: 40, latency_ms: 12,
        ...(d % 2 ? { loaded_down_ms: 40 + d, loaded_up_ms: 90 + 2 * d } : {}) });
    }
    await page.route('**/api/history', (route) => (route.request().method() === 'GET'
      ? route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ records: recs }) })
      : route.continue()));
    await page.reload();
    await waitInPage(page, () => document.querySelectorAll('#trend-svg circle.tr-down').length === 30, null, { what: 'the chart of the given records' });
    const got = await page.evaluate(() => {
      const ms = [...document.querySelectorAll('#trend-svg text.tr-tick')].filter((t) => t.getAttribute('text-anchor') === 'start');
      return {
        lat: document.querySelectorAll('#trend-svg circle.tr-lat').length,
        down: document.querySelectorAll('#trend-svg circle.tr-down').length,
        paths: [...document.querySelectorAll('#trend-svg path.tr-line')].map((p) => p.getAttribute('class')),
        msTicks: ms.map((t) => t.textContent),
        worst: document.querySelector('#trend-svg circle.tr-lat title').textContent,
      };
    });
    assert.deepEqual(got.paths, ['tr-line tr-down', 'tr-line tr-up', 'tr-line tr-lat']);
    assert.deepEqual([got.down, got.lat], [30, 15]);
    assert.deepEqual(got.msTicks, ['0', '50', '100', '150', '200']);
    assert.match(got.worst, / · 负载延迟 148 ms$/);  // the oldest, d = 29: the worse of 69 and 148
    await chartShot('history-trend-loaded.png');
    await page.unroute('**/api/history');
    await page.reload();
    await waitInPage(page, (n) => document.getElementById('hist-count').textContent === `共 ${n} 条`, records.length, { what: 'the history again' });
  });

  test('a narrow screen redraws the chart to its width, without sideways scrolling', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await waitInPage(page, () => {
      const svg = document.getElementById('trend-svg');
      return svg.getAttribute('viewBox') === `0 0 ${Math.max(320, Math.round(svg.getBoundingClientRect().width))} 220`;
    }, undefined, { what: 'the redraw' });
    const got = await page.evaluate(() => ({
      overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      points: document.querySelectorAll('#trend-svg circle.tr-down').length,
    }));
    assert.deepEqual(got, { overflow: 0, points: 60 });
    await chartShot('history-trend-narrow.png');
  });
});

describe('an empty history', () => {
  test('the chart says so, the selector is off, the export has its header only', async () => {
    fs.writeFileSync(path.join(svc.dataDir, 'history.json'), '[]');
    const { page, context, errors } = await openPage(browser, svc.url('/'));
    await waitInPage(page, () => document.querySelector('#trend-svg text.tr-empty'), undefined, { what: 'the empty chart' });
    const got = await page.evaluate(() => ({
      empty: document.querySelector('#trend-svg text.tr-empty').textContent,
      points: document.querySelectorAll('#trend-svg circle').length,
      disabled: document.getElementById('trend-line').disabled,
      options: document.getElementById('trend-line').options.length,
    }));
    assert.deepEqual(got, { empty: '近 30 天暂无外网测速记录', points: 0, disabled: true, options: 0 });
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#btn-export-csv')]);
    assert.equal(fs.readFileSync(await download.path(), 'utf8'), '\ufeffid,type,line,isp,time,upload_mbps,download_mbps,latency_ms,jitter_ms,loss_pct,endpoint,loaded_down_ms,loaded_up_ms,grade,source,fault,egress_iface,egress_isp,family\r\n');
    assertNoConsoleErrors(errors);
    await context.close();
  });
});
