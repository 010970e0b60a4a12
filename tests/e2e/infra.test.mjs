// The test namespace itself: isolated, names mapped by the private hosts file, virtual
// interfaces available, and the TLS fake base trusted through the test authority.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import dns from 'node:dns/promises';
import os from 'node:os';
import { after, test } from 'node:test';
import { startFake } from './lib/fake.mjs';
import * as netns from './lib/netns.mjs';
import { createTestCA } from './lib/tls.mjs';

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
