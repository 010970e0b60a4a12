// The page's insight warnings and budget line against the real executable on a real line: the
// measurement node at the far end of a veth pair shaped to 20 Mbit/s (tests/e2e/lib/netns.mjs),
// a UDP flow of known rate beside the test, and the router's cores kept busy by spinning
// processes, so both warnings come from figures the service measured.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import os from 'node:os';
import { after, before, describe, test } from 'node:test';
import { startServer } from '../e2e/lib/harness.mjs';
import * as netns from '../e2e/lib/netns.mjs';
import { startUdpFlow } from '../e2e/lib/udpflow.mjs';
import { startOutsideWorld } from '../e2e/lib/world.mjs';
import { answerJSON } from '../e2e/fakes/doh.mjs';
import { assertNoConsoleErrors, launchBrowser, openPage, screenshot, text, waitInPage } from './lib/browser.mjs';

const NEAR = '10.9.0.1';
const FAR = '10.9.0.2';

describe('insight on the page', { skip: netns.needsNamespace }, () => {
  let world, svc, browser;

  before(async () => {
    netns.addLoopedLine({ near: 'ins0', nearAddr: NEAR, far: 'ins1', farAddr: FAR });
    netns.shapeSending('ins1', { rate: '20mbit' });
    world = await startOutsideWorld({ nodes: { addresses: [FAR], http2: false } });
    world.doh.cloudflare.mode = { body: answerJSON([FAR]) };
    world.doh.alidns.mode = { body: '[]' };
    svc = await startServer({ env: { ...world.env, WAN_TIMEOUT: '4', WAN_THREADS: '2', WAN_BUDGET: '64MB' } });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await svc?.stop();
    await world?.close();
  });

  test('the budget line before the start; both warnings under the result', async () => {
    const { page, context, errors } = await openPage(browser, svc.url('/'));
    await waitInPage(page, () => !document.getElementById('wan-budget').hidden, null, { what: 'budget line' });
    assert.equal(await text(page, 'wan-budget'), '本次测试最多使用 61.0 MiB 流量');
    assert.equal(await page.evaluate(() => document.getElementById('wan-insight').hidden), true);

    const flow = await startUdpFlow({ from: FAR, to: NEAR, mbps: 5 });
    const spinners = [];
    try {
      for (let i = 0; i < os.availableParallelism(); i++) {
        spinners.push(spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' }));
      }
      await page.click('#btn-wan');
      await waitInPage(page, () => document.getElementById('btn-wan').textContent === '开始测速' && !document.getElementById('btn-wan').disabled,
        null, { timeoutMs: 60000, what: 'the test to end' });
    } finally {
      for (const p of spinners) p.kill('SIGKILL');
      flow.close();
    }
    const warnings = await page.evaluate(() => [...document.querySelectorAll('#wan-insight .insight-warn')].map((d) => d.textContent));
    await screenshot(page, 'insight-warnings.png');
    assert.equal(await page.evaluate(() => document.getElementById('wan-insight').hidden), false);
    assert.equal(warnings[0], '路由器 CPU 可能限制了测速结果', JSON.stringify(warnings));
    assert.match(warnings[1] ?? '', /^测试期间该线路上还有约 \d+\.\d Mbps 的其他流量，结果可能偏低$/, JSON.stringify(warnings));
    assert.equal(warnings.length, 2);
    assertNoConsoleErrors(errors);
    await context.close();
  });
});
