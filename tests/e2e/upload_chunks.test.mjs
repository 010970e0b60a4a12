// WAN_UL_CHUNK against a stock nginx (Debian's) that caps request bodies with
// client_max_body_size, as measurement servers commonly do: nginx terminates TLS in the test
// namespace and passes each upload on unbuffered to the fake node's sink, reading (and counting
// against its cap) every byte. Without chunks every worker's one long request is refused with
// 413; with chunks below the cap the upload is not faulted, each worker sends several requests
// on its connection, and the rate stays within 10 % of a run against nginx without a cap.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { sleep, startServer, tmpDir } from './lib/harness.mjs';
import * as netns from './lib/netns.mjs';
import { nginxConfHead } from './lib/nginx.mjs';
import { openStream } from './lib/sse.mjs';
import { MEASURE_HOST as HOST, startOutsideWorld } from './lib/world.mjs';
import { answerJSON } from './fakes/doh.mjs';

const NODE = '127.0.0.2'; // the fake node's sink behind nginx
const NGINX = '127.0.0.5'; // what discovery finds: nginx on 443
const NGINX_BIN = process.env.NGINX ?? '/usr/sbin/nginx';
const MB = 1_000_000;

describe('bounded upload requests against nginx', { skip: netns.needsNamespace || (!fs.existsSync(NGINX_BIN) && 'no nginx') }, () => {
  let world, dir;

  before(async () => {
    world = await startOutsideWorld({ nodes: { addresses: [NODE], http2: false } });
    world.doh.cloudflare.mode = { body: answerJSON([NGINX]) };
    world.doh.alidns.mode = { body: '[]' };
    netns.ip('addr', 'add', `${NGINX}/8`, 'dev', 'lo');
    dir = tmpDir('tarnvale-nginx-');
    const leaf = world.ca.issue([HOST]);
    // One server per cap, on its own port; every request is logged with its connection.
    const server = (port, cap) => `
  server {
    listen ${NGINX}:${port} ssl http2;
    server_name ${HOST};
    ssl_certificate ${leaf.certPath};
    ssl_certificate_key ${leaf.keyPath};
    keepalive_requests 100000;
    client_max_body_size ${cap};
    access_log ${dir}/access-${port}.log chunks;
    location / {
      proxy_pass https://node;
      proxy_ssl_server_name on;
      proxy_ssl_name ${HOST};
      proxy_ssl_verify off;
      proxy_http_version 1.1;
      proxy_request_buffering off;
      proxy_buffering off;
      proxy_set_header Host $host;
      proxy_set_header Connection "";
    }
  }`;
    fs.writeFileSync(path.join(dir, 'nginx.conf'), `${nginxConfHead(dir, { workers: 2 })}  # Idle connections to the node are dropped well before node's own 5 s keep-alive ends them:
  # an unbuffered body cannot be retried on a connection the node closed meanwhile.
  upstream node {
    server ${NODE}:443;
    keepalive 16;
    keepalive_timeout 2s;
  }
  log_format chunks '$connection $connection_requests $request_method $uri $status $request_length';
  ${server(443, '0')}
  ${server(8443, '64m')}
  ${server(9443, '250m')}
}
`);
    const r = spawnSync(NGINX_BIN, ['-p', dir, '-c', path.join(dir, 'nginx.conf')], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
  });

  after(async () => {
    if (dir && fs.existsSync(path.join(dir, 'nginx.pid'))) {
      const pid = Number(fs.readFileSync(path.join(dir, 'nginx.pid'), 'utf8'));
      process.kill(pid, 'SIGTERM');
      for (let i = 0; i < 50 && fs.existsSync(path.join(dir, 'nginx.pid')); i++) await sleep(100);
    }
    await world?.close();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  // One upload round through nginx's server on `port`; its events and nginx's log lines of it.
  async function upload(port, env) {
    const base = `https://${HOST}${port === 443 ? '' : `:${port}`}/api/v1/gm`;
    const svc = await startServer({
      env: {
        ...world.env, WAN_THREADS: '2', WAN_TIMEOUT: '3',
        WAN_DL_URL: `${base}/large`, WAN_UL_URL: `${base}/slurp`, WAN_LATENCY_URL: `${base}/small`, ...env,
      },
    });
    const log = path.join(dir, `access-${port}.log`);
    const seen = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').length : 0;
    try {
      const s = openStream(svc, '?dl=0&ul=1&latency=0&threads=2');
      await s.done;
      await sleep(300);
      const lines = fs.readFileSync(log, 'utf8').slice(seen).split('\n').filter((l) => / PUT /.test(l));
      const puts = lines.map((l) => {
        const [conn, , , , status, length] = l.split(' ');
        return { conn, status: Number(status), length: Number(length) };
      });
      const ev = (name) => s.events.find((e) => e.name === name && e.json.phase === 'upload')?.json;
      return { result: ev('result').data, fault: ev('fault'), puts };
    } finally {
      await svc.stop();
    }
  }

  const perConnection = (puts) => {
    const n = {};
    for (const p of puts) n[p.conn] = (n[p.conn] ?? 0) + 1;
    return Object.values(n);
  };

  test('without chunks a 64 MiB cap refuses every worker with 413, and the fault says what to set', async () => {
    // Long enough for each worker to pass the cap even on a busy machine.
    const { result, fault, puts } = await upload(8443, { WAN_TIMEOUT: '5' });
    assert.equal(result.fault, true);
    assert.equal(result.total_bytes, 0);
    assert.deepEqual(fault, { phase: 'upload', status: 413, error: 'HTTP 413; the sink caps request bodies: set WAN_UL_CHUNK', workers: 2, workers_failed: 2 });
    assert.ok(puts.every((p) => p.status === 413), JSON.stringify(puts));
  });

  test('chunks below the cap: not faulted, several requests per worker on its connection, the rate of a run without a cap', async (t) => {
    const rates = { capped: [], open: [] };
    // The line is shaped (htb at 300 Mbit/s toward nginx), so the two runs measure the same
    // line rather than how busy the machine is; what chunking could lose is the time between
    // requests. Alternating runs, medians of three.
    netns.shapeAddress(NGINX, { rate: '300mbit', limit: 375000 });
    t.after(() => netns.unshape());
    for (let round = 0; round < 3; round++) {
      const capped = await upload(8443, { WAN_UL_CHUNK: '32MB' });
      assert.equal(capped.result.fault, false, JSON.stringify(capped.fault));
      assert.equal(capped.fault, undefined);
      assert.ok(capped.puts.length >= 4, JSON.stringify(capped.puts));
      // Each request but one cut by the round's end was taken whole. nginx logs a cut one as 400
      // or 499, or as 500 when the cut reaches it while it is passing the body on; either way it
      // is the last of its connection.
      const cut = capped.puts.filter((p) => p.status !== 200);
      const lastOf = (p) => capped.puts.findLast((q) => q.conn === p.conn) === p;
      assert.ok(cut.length <= 2 && cut.every((p) => [400, 499, 500].includes(p.status) && lastOf(p)), JSON.stringify(capped.puts));
      // Two workers, two connections, each carrying a run of requests of at most 32 MB.
      const runs = perConnection(capped.puts);
      assert.equal(runs.length, 2, JSON.stringify(capped.puts));
      assert.ok(runs.every((n) => n >= 2), JSON.stringify(runs));
      assert.ok(capped.puts.every((p) => p.length <= 32 * MB + 2000), JSON.stringify(capped.puts));
      rates.capped.push(capped.result.mbps);
      const open = await upload(443, {});
      assert.equal(open.result.fault, false);
      rates.open.push(open.result.mbps);
    }
    const median = (v) => [...v].sort((a, b) => a - b)[1];
    t.diagnostic(`upload Mbit/s with 32 MB chunks under a 64 MiB cap ${rates.capped.join(', ')}; one request each, no cap ${rates.open.join(', ')}`);
    const ratio = median(rates.capped) / median(rates.open);
    assert.ok(ratio >= 0.9 && ratio <= 1.1, `ratio ${ratio.toFixed(3)}`);
  });

  test('a 250 MB cap with 100 MB chunks: not faulted, several requests per worker', async (t) => {
    const { result, fault, puts } = await upload(9443, { WAN_UL_CHUNK: '100MB', WAN_TIMEOUT: '6' });
    t.diagnostic(`${result.mbps} Mbit/s, ${puts.length} requests`);
    assert.equal(result.fault, false, JSON.stringify(fault));
    assert.ok(perConnection(puts).every((n) => n >= 2), JSON.stringify(puts));
    assert.ok(puts.every((p) => p.length <= 100 * MB + 2000), JSON.stringify(puts));
  });
});
