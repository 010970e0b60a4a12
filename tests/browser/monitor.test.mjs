// The line monitor's strips in the comparison card against the real executable: a line on a
// veth interface of the suite's namespace (WAN_LINES), its buckets and outages from a
// DATA_DIR/monitor.json written here as the service writes it, and a service without a monitor
// whose card shows no strip and asks for nothing that fails.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startServer, tmpDir } from '../e2e/lib/harness.mjs';
import * as netns from '../e2e/lib/netns.mjs';
import { MEASURE_HOST, startOutsideWorld } from '../e2e/lib/world.mjs';
import { assertNoConsoleErrors, launchBrowser, openPage, screenshot, waitInPage } from './lib/browser.mjs';

const NODE = '127.0.0.2';
const MIN = 60;

// A day of buckets for wan0: 10 ms, every tenth minute 30 ms, three minutes with a lost probe,
// and two outages, one of them still open when the file was saved.
function monitorFile(nowS) {
  const now = Math.floor(nowS / MIN);
  const buckets = [];
  for (let m = now - 601; m < now - 1; m++) {
    const med = m % 10 === 0 ? 30 : 10;
    buckets.push([m, med, med + 2, 2, [now - 100, now - 101, now - 102].includes(m) ? 1 : 0]);
  }
  return JSON.stringify({
    version: 1, saved: nowS, series: [{ line: 'wan0', family: 4, buckets }],
    outages: [
      { line: 'wan0', family: 4, start: (now - 300) * MIN, end: (now - 290) * MIN },
      { line: 'wan0', family: 4, start: (now - 20) * MIN, end: null },
    ],
  });
}

describe('the line monitor strips', { skip: netns.needsNamespace }, () => {
  let world, browser, dataDir;
  const services = [];

  before(async () => {
    netns.addInterface('wan0', ['10.74.0.2/24']);
    world = await startOutsideWorld({ nodes: { addresses: [NODE] }, hosts: { [MEASURE_HOST]: NODE } });
    await netns.settle();
    browser = await launchBrowser();
    dataDir = tmpDir('tarnvale-strips-');
  });

  after(async () => {
    await browser?.close();
    for (const s of services) await s.stop();
    await world?.close();
    if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
  });

  async function start(env) {
    const svc = await startServer({ dataDir, env: { ...world.env, WAN_LINES: 'wan0', ...env } });
    services.push(svc);
    return svc;
  }

  test('a strip per watched line: a bar a minute, loss marked, outages shaded, the day summed up', async () => {
    fs.writeFileSync(path.join(dataDir, 'monitor.json'), monitorFile(Math.floor(Date.now() / 1000)));
    const svc = await start({ MONITOR_EVERY: '1h' });
    const { page, errors } = await openPage(browser, svc.url('/'), { width: 1280, height: 1000 });
    await waitInPage(page, () => !document.getElementById('cmp-monitor').hidden, null, { what: 'the strips' });
    const strip = await page.evaluate(() => {
      const row = document.querySelector('#cmp-monitor .mon-row');
      return {
        rows: document.querySelectorAll('#cmp-monitor .mon-row').length,
        line: row.querySelector('.mon-line').textContent,
        bars: row.querySelectorAll('rect.mon-bar').length,
        tall: [...row.querySelectorAll('rect.mon-bar')].filter((r) => Number(r.getAttribute('height')) === 32).length,
        loss: row.querySelectorAll('rect.mon-loss').length,
        outages: row.querySelectorAll('rect.mon-out').length,
        sum: row.querySelector('.mon-sum').textContent,
        label: row.querySelector('svg').getAttribute('aria-label'),
      };
    });
    assert.equal(strip.rows, 1);
    assert.equal(strip.line, 'wan0');
    assert.equal(strip.bars, 600);
    assert.equal(strip.tall, 60, 'the 30 ms minutes reach the top');
    assert.equal(strip.loss, 3);
    assert.equal(strip.outages, 2);
    assert.equal(strip.sum, '中位 10 ms · 丢包 0.25% · 中断 2 次');
    assert.match(strip.label, /^wan0 24 小时延迟与丢包：/);
    await screenshot(page, 'monitor-strips.png');
    assertNoConsoleErrors(errors);
    await page.close();
  });

  test('without a monitor: no strip, and no request that fails', async () => {
    const svc = await start({});
    const { page, errors } = await openPage(browser, svc.url('/'), { width: 1280, height: 1000 });
    await waitInPage(page, () => document.querySelectorAll('#cmp-lines input').length === 1, null, { what: 'the lines' });
    await page.waitForTimeout(500);
    assert.equal(await page.evaluate(() => document.getElementById('cmp-monitor').hidden), true);
    assertNoConsoleErrors(errors);
    await page.close();
  });
});
