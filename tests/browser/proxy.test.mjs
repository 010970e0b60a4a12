// The page behind a front proxy, as on a router: nginx answers the browser under a .lan name and
// passes requests on with its default Host (the upstream address, 127.0.0.1:PORT). The page's
// own requests carry the proxy's origin and must pass the cross-site rule; a page of another
// site, served by the same nginx under another name, must not change anything.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { connect, sleep, startServer, tmpDir } from '../e2e/lib/harness.mjs';
import * as netns from '../e2e/lib/netns.mjs';
import { nginxConfHead } from '../e2e/lib/nginx.mjs';
import { startOutsideWorld } from '../e2e/lib/world.mjs';
import { answerJSON } from '../e2e/fakes/doh.mjs';
import { ok } from '../e2e/fakes/echo.mjs';
import { assertNoConsoleErrors, launchBrowser, openPage, text, waitInPage } from './lib/browser.mjs';

const PANEL = { name: 'router.lan', address: '127.0.0.5', port: 8080 };
const EVIL = { name: 'evil.example', address: '127.0.0.6', port: 8081 };
const NODE = '127.0.0.2';
const PANEL_URL = `http://${PANEL.name}:${PANEL.port}`;

// The attacker's page: an image that starts a WAN test, a simple POST that needs no preflight,
// and a DELETE, whose preflight must fail so that the DELETE itself is never sent.
const EVIL_PAGE = `<!doctype html><title>cute cats</title>
<img id="wan" src="${PANEL_URL}/api/wan/test?dl=0&ul=0&latency=0">
<script>
  fetch("${PANEL_URL}/api/history", { method: "POST", mode: "no-cors", body: '{"type":"evil"}' }).catch(() => {});
  fetch("${PANEL_URL}/api/history", { method: "DELETE" }).catch(() => {});
</script>`;

// Starts nginx in the foreground with the given http-block lines; resolves once it listens.
async function startNginx(dir, httpLines, listen) {
  const conf = path.join(dir, 'nginx.conf');
  fs.writeFileSync(conf, `${nginxConfHead(dir, { user: 'root' })}  log_format brief '$host $request_method $uri $status';
  access_log ${dir}/access.log brief;
${httpLines}
}
`);
  const proc = spawn('nginx', ['-p', dir, '-c', conf, '-g', 'daemon off;'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  for (let i = 0; ; i++) {
    try {
      (await connect(listen.port, listen.address)).destroy();
      return proc;
    } catch (e) {
      if (proc.exitCode !== null || i > 200) throw new Error(`nginx did not start: ${stderr}`);
      await sleep(25);
    }
  }
}

describe('behind a front proxy', { skip: netns.needsNamespace }, () => {
  let world, svc, nginx, browser, dir;

  const accessLog = () => fs.readFileSync(path.join(dir, 'access.log'), 'utf8').split('\n').filter(Boolean);

  before(async () => {
    world = await startOutsideWorld({
      nodes: { addresses: [NODE] },
      hosts: { [PANEL.name]: PANEL.address, [EVIL.name]: EVIL.address },
    });
    world.doh.cloudflare.mode = { body: answerJSON([NODE]) };
    world.echo.tencent.answer = () => ok('QZOutputJson={"ip":"203.0.113.9"};');
    svc = await startServer({ env: { ...world.env, WAN_TIMEOUT: '1' } });
    dir = tmpDir('tarnvale-nginx-');
    fs.writeFileSync(path.join(dir, 'evil.html'), EVIL_PAGE);
    nginx = await startNginx(dir, `
  server {
    listen ${PANEL.address}:${PANEL.port};
    server_name ${PANEL.name};
    client_max_body_size 0;
    proxy_buffering off;
    proxy_request_buffering off;
    proxy_http_version 1.1;
    location / { proxy_pass http://127.0.0.1:${svc.port}; }
  }
  server {
    listen ${EVIL.address}:${EVIL.port};
    server_name ${EVIL.name};
    root ${dir};
    location / { try_files /evil.html =404; }
  }`, PANEL);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (nginx && nginx.exitCode === null) {
      nginx.kill('SIGTERM');
      await new Promise((r) => nginx.once('exit', r));
    }
    await svc?.stop();
    await world?.close();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('the page loads, fills its connection card, runs a LAN test and keeps its history', async () => {
    assert.equal((await svc.request('/api/history', { method: 'DELETE' })).status, 200);
    const { page, context, errors } = await openPage(browser, `${PANEL_URL}/`);
    const refused = [];
    page.on('response', (r) => {
      if (r.status() === 403) refused.push(r.url());
    });
    await waitInPage(page, () => document.getElementById('conn-badge').textContent === '已连接', null, { what: 'badge' });
    await waitInPage(page, () => document.getElementById('conn-pub-ip').textContent === '203.0.113.9', null, { timeoutMs: 20000, what: 'the public IP' });
    assert.equal(await text(page, 'conn-client-ip'), '127.0.0.1', 'the proxy, as it sends no X-Real-IP');

    // A short LAN test: pings, a download, an upload, then the page posts its record.
    await page.evaluate(() => {
      const sel = document.getElementById('lan-dur');
      const o = document.createElement('option');
      o.value = '1';
      o.textContent = '1s';
      sel.appendChild(o);
      sel.value = '1';
    });
    await page.click('#btn-lan');
    await waitInPage(page, () => document.getElementById('btn-lan').textContent === '开始测速', null, { timeoutMs: 60000, what: 'the end of the test' });
    await waitInPage(page, () => document.getElementById('hist-count').textContent === '共 1 条', null, { what: 'the history row' });
    assert.match(await text(page, 'lan-ping'), /^\d+\.\d ms$/);
    assert.match((await svc.request('/api/history')).text(), /^\{"records":\[\{"id":\d+,"type":"lan",/);

    // Delete it from the page, as the admin would.
    await page.click('#hist-body tr .del');
    await waitInPage(page, () => document.getElementById('hist-count').textContent === '共 0 条', null, { what: 'the deletion' });
    assert.equal((await svc.request('/api/history')).text(), '{"records":[]}\n');

    assert.deepEqual(refused, []);
    const viaProxy = accessLog().filter((l) => l.startsWith(`${PANEL.name} `));
    assert.ok(viaProxy.some((l) => / POST \/api\/history 200$/.test(l)), viaProxy.join('\n'));
    assert.ok(viaProxy.some((l) => / DELETE \/api\/history 200$/.test(l)), viaProxy.join('\n'));
    assertNoConsoleErrors(errors);
    await context.close();
  });

  test("another site's page reaches the panel through the same proxy and is refused", async () => {
    const post = await svc.request('/api/history', { method: 'POST', body: '{"type":"lan"}' });
    assert.equal(post.status, 200);
    const before = (await svc.request('/api/history')).text();
    world.nodes.requests.length = 0;
    const seen = accessLog().length;
    const { context } = await openPage(browser, `http://${EVIL.name}:${EVIL.port}/`);
    const hits = () => accessLog().slice(seen).filter((l) => l.startsWith(`${PANEL.name} `) && / (POST|DELETE|OPTIONS) \/api\/history | \/api\/wan\/test /.test(l));
    for (let i = 0; i < 200 && hits().length < 3; i++) await sleep(25);
    await sleep(200);
    assert.deepEqual(hits().map((l) => l.split(' ').slice(1).join(' ')).sort(), [
      'GET /api/wan/test 403',
      'OPTIONS /api/history 403',
      'POST /api/history 403',
    ]);
    assert.equal((await svc.request('/api/history')).text(), before);
    assert.equal(world.nodes.requests.length, 0);
    await context.close();
  });
});
