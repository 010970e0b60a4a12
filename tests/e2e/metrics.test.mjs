// /metrics end to end: the text format as promtool reads it, and a real Prometheus server
// (started here, on loopback inside the suite's namespace, scraping every second) that answers
// queries with the newest record's values.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { freePort, request, sleep, startServer, tmpDir } from './lib/harness.mjs';
import { post } from './lib/history.mjs';

const PROMTOOL = process.env.PROMTOOL ?? '/usr/bin/promtool';
const PROMETHEUS = process.env.PROMETHEUS ?? '/usr/bin/prometheus';
const inNamespace = process.env.TARNVALE_NETNS === '1';

// A line name that needs every escape of a label value, and Chinese text.
const ODD_LINE = 'wan "2" \\ 备用\n线';

// promtool lints names (base units, no abbreviations) as well as checking the format: it must
// report nothing at all.
function promtoolCheck(text) {
  const r = spawnSync(PROMTOOL, ['check', 'metrics'], { input: text, encoding: 'utf8' });
  const complaints = `${r.stdout}${r.stderr}`.split('\n').filter((l) => l.trim() !== '');
  return { status: r.status, complaints };
}

describe('metrics', () => {
  let svc;
  before(async () => {
    svc = await startServer();
  });
  after(() => svc?.stop());

  test('GET only, the 0.0.4 content type, no caching; a fresh service has the always-present series', async () => {
    const res = await svc.request('/metrics');
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'text/plain; version=0.0.4; charset=utf-8');
    assert.equal(res.headers['cache-control'], 'no-store');
    const text = res.text();
    assert.match(text, /^tarnvale_build_info\{version="\d+\.\d+\.\d+",commit="(?:[0-9a-f]+|unknown)"\} 1$/m);
    assert.match(text, /^tarnvale_wan_test_running 0$/m);
    for (const s of ['compare', 'page', 'schedule']) assert.match(text, new RegExp(`^tarnvale_wan_tests_total\\{source="${s}"\\} 0$`, 'm'));
    assert.doesNotMatch(text, /tarnvale_wan_download_|tarnvale_lan_|tarnvale_schedule_month_bytes/);
    for (const method of ['POST', 'PUT', 'DELETE']) {
      const r = await svc.request('/metrics', { method });
      assert.equal(r.status, 405, method);
      assert.equal(r.text(), '{"error":"method not allowed"}\n');
    }
    assert.equal((await svc.request('/metrics/')).status, 404);
  });

  test('promtool reads a scrape of WAN, LAN and failed records with no complaint; failed figures are left out', { skip: !fs.existsSync(PROMTOOL) && 'no promtool' }, async () => {
    const records = [
      { type: 'wan', line: 'wan', download_mbps: 100, upload_mbps: 10, latency_ms: 20, loaded_down_ms: 80, loaded_up_ms: 120 },
      { type: 'wan', line: ODD_LINE, download_mbps: 50.25, upload_mbps: 5, latency_ms: 30.5, source: 'schedule' },
      { type: 'lan', download_mbps: 940.5, upload_mbps: 900, latency_ms: 0.4 },
      { type: 'wan', line: 'wan', download_mbps: 512.5, upload_mbps: 40.75, latency_ms: 12.3, source: 'compare' },
      // A test whose upload failed: its upload figures are no measurement.
      { type: 'wan', line: 'wan', download_mbps: 600, upload_mbps: 0, latency_ms: 11, loaded_down_ms: 90, loaded_up_ms: 5, fault: 'upload' },
      // A test on the automatic line counts for the interface it left through.
      { type: 'wan', line: '自动', egress_iface: 'wan9', download_mbps: 8, upload_mbps: 0, latency_ms: 0, fault: 'latency,upload' },
      { type: 'lan', download_mbps: 0, upload_mbps: 0, latency_ms: 0.5, fault: 'download,upload' },
    ];
    for (const r of records) assert.equal((await post(svc, JSON.stringify(r))).status, 200);
    const text = (await svc.request('/metrics')).text();
    const want = [
      'tarnvale_wan_download_bytes_per_second{line="wan",family="4"} 75000000',
      'tarnvale_wan_upload_bytes_per_second{line="wan",family="4"} 5093750',
      'tarnvale_wan_latency_seconds{line="wan",family="4"} 0.011',
      'tarnvale_wan_loaded_latency_seconds{line="wan",family="4",direction="down"} 0.09',
      'tarnvale_wan_download_bytes_per_second{line="wan9",family="4"} 1000000',
      'tarnvale_lan_download_bytes_per_second 117562500',
      'tarnvale_lan_latency_seconds 0.0005',
    ];
    for (const line of want) assert.ok(text.split('\n').includes(line), `${line}\n${text}`);
    assert.ok(text.includes('tarnvale_wan_download_bytes_per_second{line="wan \\"2\\" \\\\ 备用\\n线",family="4"} 6281250\n'), text);
    // No figure of a failed phase, and no sample for the failed ones at all.
    assert.doesNotMatch(text, /direction="up"\} 0\.005$|line="自动"|tarnvale_wan_latency_seconds\{line="wan9"\}|tarnvale_wan_upload_bytes_per_second\{line="wan9"\}/m);
    assert.match(text, /^tarnvale_wan_tests_total\{source="page"\} 3$/m);
    assert.match(text, /^tarnvale_wan_tests_total\{source="schedule"\} 1$/m);
    assert.match(text, /^tarnvale_wan_tests_total\{source="compare"\} 1$/m);
    const check = promtoolCheck(text);
    assert.deepEqual(check.complaints, [], text);
    assert.equal(check.status, 0);
    // A format error is reported as one.
    const broken = promtoolCheck(text.replace('line="wan"', 'line="wan'));
    assert.notDeepEqual(broken.complaints, []);
  });
});

describe('a Prometheus server scraping the service', { skip: (!inNamespace && 'needs the test namespace') || (!fs.existsSync(PROMETHEUS) && 'no prometheus') }, () => {
  let svc;
  let prom;
  let promPort;
  let dir;

  before(async () => {
    svc = await startServer();
    dir = tmpDir('tarnvale-prometheus-');
    promPort = await freePort();
    fs.writeFileSync(path.join(dir, 'prometheus.yml'), [
      'global:',
      '  scrape_interval: 1s',
      '  evaluation_interval: 1s',
      'scrape_configs:',
      '  - job_name: tarnvale',
      '    scrape_interval: 1s',
      '    scrape_timeout: 1s',
      '    static_configs:',
      `      - targets: ['127.0.0.1:${svc.port}']`,
      '',
    ].join('\n'));
    prom = spawn(PROMETHEUS, [
      `--config.file=${path.join(dir, 'prometheus.yml')}`,
      `--storage.tsdb.path=${path.join(dir, 'data')}`,
      `--web.listen-address=127.0.0.1:${promPort}`,
      '--log.level=warn',
    ], { stdio: ['ignore', 'ignore', 'pipe'] });
    prom.log = '';
    prom.stderr.setEncoding('utf8').on('data', (d) => (prom.log += d));
  });

  after(async () => {
    if (prom && prom.exitCode === null) {
      const gone = new Promise((r) => prom.once('exit', r));
      prom.kill('SIGTERM');
      await gone;
    }
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
    await svc?.stop();
  });

  // The instant vector of `query`, once `ok` accepts it (Prometheus starts, then scrapes).
  async function queryUntil(query, ok, what) {
    const deadline = Date.now() + 60000;
    let last = null;
    for (;;) {
      try {
        const res = await request({ port: promPort, path: `/api/v1/query?query=${encodeURIComponent(query)}` });
        if (res.status === 200) {
          last = res.json();
          if (last.status === 'success' && ok(last.data.result)) return last.data.result;
        }
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) {
        throw new Error(`Prometheus never answered ${what}; last answer ${JSON.stringify(last)}; log:\n${prom.log}`);
      }
      if (prom.exitCode !== null) throw new Error(`prometheus exited (${prom.exitCode}):\n${prom.log}`);
      await sleep(250);
    }
  }

  const valueOf = (result, line) => result.find((s) => s.metric.line === line)?.value[1];

  test('tarnvale_wan_download_bytes_per_second is the newest record\'s value of each line, and follows a new record', async (t) => {
    const records = [
      { type: 'wan', line: 'wan', download_mbps: 100 },
      { type: 'wan', line: ODD_LINE, download_mbps: 50.25, source: 'schedule' },
      { type: 'wan', line: 'wan', download_mbps: 512.5 },
    ];
    for (const r of records) assert.equal((await post(svc, JSON.stringify(r))).status, 200);

    const up = await queryUntil('up{job="tarnvale"}', (r) => r.length === 1 && r[0].value[1] === '1', 'up == 1');
    assert.equal(up[0].metric.instance, `127.0.0.1:${svc.port}`);

    const result = await queryUntil('tarnvale_wan_download_bytes_per_second', (r) => valueOf(r, 'wan') === '64062500' && valueOf(r, ODD_LINE) === '6281250', 'the newest values');
    t.diagnostic(`Prometheus answered: ${JSON.stringify(result)}`);
    assert.deepEqual(result.map((s) => s.metric.line).sort(), ['wan', ODD_LINE].sort());
    for (const s of result) {
      assert.deepEqual(Object.keys(s.metric).sort(), ['__name__', 'family', 'instance', 'job', 'line']);
    }

    // A newer record replaces the value at the next scrape.
    assert.equal((await post(svc, JSON.stringify({ type: 'wan', line: 'wan', download_mbps: 733.125 }))).status, 200);
    await queryUntil('tarnvale_wan_download_bytes_per_second{line="wan",family="4"}', (r) => r.length === 1 && r[0].value[1] === '91640625', 'the value of the new record');

    const total = await queryUntil('tarnvale_wan_tests_total', (r) => r.length === 3 && r.find((s) => s.metric.source === 'page')?.value[1] === '3', 'three page tests');
    assert.equal(total.find((s) => s.metric.source === 'schedule').value[1], '1');
    assert.equal(total.find((s) => s.metric.source === 'compare').value[1], '0');
    const running = await queryUntil('tarnvale_wan_test_running', (r) => r.length === 1, 'the running flag');
    assert.equal(running[0].value[1], '0');
  });
});
