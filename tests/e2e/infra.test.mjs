// The test namespace itself: isolated, names mapped by the private hosts file, virtual
// interfaces available, the TLS fake base trusted through the test authority, and the outside
// world fixture built from them.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import dns from 'node:dns/promises';
import fs from 'node:fs';
import os from 'node:os';
import { after, test } from 'node:test';
import { startFake } from './lib/fake.mjs';
import * as netns from './lib/netns.mjs';
import { createTestCA } from './lib/tls.mjs';
import { MEASURE_HOST, startOutsideWorld } from './lib/world.mjs';
import { listJSON } from './fakes/doh.mjs';

const opts = { skip: netns.needsNamespace };

test('no route leaves the namespace', opts, () => {
  const names = netns.links().map((l) => l.ifname);
  assert.deepEqual(names, ['lo']);
  assert.throws(() => netns.ip('route', 'get', '192.0.2.1'));
});

test('veth, bridge, ifb and tap devices can be made and carry addresses', opts, () => {
  netns.addInterface('wan0', ['10.77.0.2/24']);
  netns.addBridge('br-lan');
  netns.addVeth('lan0', 'lan0-p');
  netns.setMaster('lan0-p', 'br-lan');
  netns.addAddress('br-lan', '192.168.77.1/24');
  netns.addIfb('ifb7');
  netns.addTap('tap7');
  const ifs = os.networkInterfaces();
  assert.equal(ifs.wan0?.find((a) => a.family === 'IPv4')?.address, '10.77.0.2');
  assert.equal(ifs['br-lan']?.find((a) => a.family === 'IPv4')?.address, '192.168.77.1');
  const names = netns.links().map((l) => l.ifname);
  for (const n of ['wan0', 'wan0-p', 'br-lan', 'lan0', 'lan0-p', 'ifb7', 'tap7']) assert.ok(names.includes(n), n);
});

test('outside names resolve to loopback fakes served over TLS with HTTP/2', opts, async (t) => {
  const ca = createTestCA();
  after(() => ca.cleanup());
  netns.setHosts({ 'svc.example': '127.0.0.2', 'other.example': '127.0.0.3' });
  assert.deepEqual(await dns.lookup('svc.example', { family: 4 }), { address: '127.0.0.2', family: 4 });

  const fake = await startFake({
    addresses: ['127.0.0.2', '127.0.0.3'],
    port: 443,
    tls: ca.issue(['svc.example', 'other.example']),
    routes: { '/hello': (req, res) => res.end('hi\n') },
  });
  t.after(() => fake.close());
  // curl runs asynchronously: the fake lives in this process's event loop.
  const curl = async (url, ...extra) =>
    (
      await promisify(execFile)('curl', ['-sS', '--max-time', '10', '--noproxy', '*', '--cacert', ca.caCertPath, '-w', ' %{http_version}', ...extra, url], {
        env: { ...process.env, ...ca.trustEnv() },
      })
    ).stdout;
  assert.equal(await curl('https://svc.example/hello'), 'hi\n 2');
  assert.equal(await curl('https://other.example/hello', '--http1.1'), 'hi\n 1.1');
  assert.deepEqual(fake.requests.map((r) => [r.local, r.httpVersion]), [
    ['127.0.0.2:443', '2.0'],
    ['127.0.0.3:443', '1.1'],
  ]);
  // A name the certificate does not cover is refused.
  netns.setHosts({ 'svc.example': '127.0.0.2', 'wrong.example': '127.0.0.2' });
  await assert.rejects(curl('https://wrong.example/hello'), /SSL|certificate|subject/i);
});

test('the outside world: service names map to their fakes over TLS, the measurement host only through DNS; close ends it all', opts, async () => {
  const options = { nodes: { addresses: ['127.0.0.2'] }, dns: { [MEASURE_HOST]: '127.0.0.2' }, hosts: { 'extra.example': '127.0.0.9' } };
  const world = await startOutsideWorld(options);
  let closed = false;
  try {
    const names = Object.keys(world.hosts());
    for (const name of ['cloudflare-dns.com', 'dns.alidns.com', 'vv.video.qq.com', 'g3.letv.com', 'r.inews.qq.com', 'opendata.baidu.com', 'ip-api.com']) {
      assert.ok(names.includes(name), name);
    }
    const hostsFile = fs.readFileSync('/etc/hosts', 'utf8');
    for (const [name, address] of Object.entries(world.hosts())) assert.ok(hostsFile.includes(`${address} ${name}\n`), name);
    assert.ok(hostsFile.includes('127.0.0.9 extra.example\n'));
    assert.ok(!hostsFile.includes(MEASURE_HOST));
    assert.deepEqual(await dns.lookup(MEASURE_HOST, { family: 4 }), { address: '127.0.0.2', family: 4 });
    assert.deepEqual(world.dns.queries.map((q) => q.name), [MEASURE_HOST]);

    const curl = async (url) =>
      (await promisify(execFile)('curl', ['-sS', '--max-time', '10', '--noproxy', '*', '--cacert', world.ca.caCertPath, url])).stdout;
    world.doh.cloudflare.mode = { body: listJSON(['127.0.0.2']) };
    assert.equal(await curl('https://cloudflare-dns.com/dns-query?name=x'), '["127.0.0.2"]');
    assert.equal(await curl(`https://${MEASURE_HOST}/api/v1/gm/small`), 'x'.repeat(32));
    assert.equal(world.nodes.requests.length, 1);
    assert.deepEqual(Object.keys(world.env).sort(), ['SSL_CERT_DIR', 'SSL_CERT_FILE']);

    world.reset();
    assert.deepEqual(world.doh.cloudflare.mode, {});
    assert.equal(world.doh.cloudflare.requests.length + world.nodes.requests.length + world.dns.queries.length, 0);

    await world.close();
    closed = true;
    assert.ok(!fs.existsSync(world.ca.dir), 'the authority is removed');
    // Every address and port is free again: a second world starts in its place.
    const again = await startOutsideWorld(options);
    await again.close();
  } finally {
    if (!closed) await world.close();
  }
});
