// Debian's Chromium driven by playwright-core, for the page suites.
//
//   const browser = await launchBrowser();
//   const { page, errors } = await openPage(browser, svc.url('/'), { width: 1280, height: 800 });
//   ...
//   assertNoConsoleErrors(errors);
//   await browser.close();

import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { repoRoot } from '../../e2e/lib/harness.mjs';

export const CHROMIUM = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';

// Screenshots and other artefacts of a run.
export const outputDir = path.resolve(process.env.BROWSER_OUTPUT_DIR ?? path.join(repoRoot, 'tests/browser/test-results'));

// Never a browser download of the tool's own, and nothing that phones home: the tests run in
// a namespace without a way out, and a browser that keeps trying only slows them down.
const ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-dev-shm-usage',
];

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS, chromiumSandbox: false });
}

// DevTools copies the bytes of every request body into its protocol stream, and Playwright
// enables its network domain without a size cap (a cap on a second CDP session of ours does not
// change Playwright's own). Measured here: a 10 MiB upload took 12 s and grew the driver by
// 200 MB; the page's 100 MiB upload never finished. Blob bodies are not copied, so large byte
// bodies are handed to the browser as a Blob of the same bytes. The page's code is unchanged;
// the service receives exactly what the page built.
const UPLOAD_SHIM = `(() => {
  const fetch0 = window.fetch;
  window.fetch = function (input, init) {
    if (init && init.body && ArrayBuffer.isView(init.body) && init.body.byteLength > 1048576) {
      init = Object.assign({}, init, { body: new Blob([init.body]) });
    }
    return fetch0.call(this, input, init);
  };
})();`;

// Opens `url` in a fresh context. Console errors and uncaught page errors are collected in
// `errors`.
export async function openPage(browser, url, { width = 1280, height = 800, javaScriptEnabled = true, waitUntil = 'load' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, javaScriptEnabled });
  await context.addInitScript(UPLOAD_SHIM);
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(`console: ${m.text()} (${m.location().url})`);
  });
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  if (url) await page.goto(url, { waitUntil });
  return { context, page, errors };
}

// The page declares no icon, so the browser asks for /favicon.ico by itself and logs the 404
// as a console error; that request is the browser's, not the page's, and is left out.
const BROWSER_OWN = /\(https?:\/\/[^/]+\/favicon\.ico\)$/;

export function assertNoConsoleErrors(errors) {
  const own = errors.filter((e) => !BROWSER_OWN.test(e));
  if (own.length) throw new Error(`the page reported errors:\n${own.join('\n')}`);
}

export async function screenshot(page, name, { fullPage = false } = {}) {
  fs.mkdirSync(outputDir, { recursive: true });
  const file = path.join(outputDir, name);
  await page.screenshot({ path: file, fullPage });
  return file;
}

// Resolves once fn (run in the page) returns a truthy value; rejects with `what` after timeoutMs.
export async function waitInPage(page, fn, arg, { timeoutMs = 15000, what = 'condition' } = {}) {
  try {
    return await page.waitForFunction(fn, arg, { timeout: timeoutMs, polling: 50 });
  } catch (e) {
    throw new Error(`timed out waiting for ${what}: ${e.message.split('\n')[0]}`);
  }
}

export function text(page, id) {
  return page.evaluate((i) => document.getElementById(i).textContent, id);
}
