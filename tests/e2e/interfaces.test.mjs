// /api/interfaces over real interfaces of a private network namespace: the name and up-flag
// tests, the first IPv4 address, system order, and null when nothing passes.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startServer } from './lib/harness.mjs';
import { addAddress, addBridge, addIfb, addTap, addVeth, ip, linkDown, linkUp, needsNamespace } from './lib/netns.mjs';

async function listing(svc, { method = 'GET', path = '/api/interfaces' } = {}) {
  const res = await svc.request(path, { method });
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'application/json');
  return res.text();
}

describe('/api/interfaces', { skip: needsNamespace }, () => {
  let svc;
  before(async () => {
    svc = await startServer();
  });
  after(() => svc?.stop());

  test('only lo, or only interfaces that fail a test: null, not []', async () => {
    assert.equal(await listing(svc), '{"interfaces":null}\n');
    addIfb('eno1');
    addIfb('eth1', { up: false });
    addAddress('eth1', '10.3.0.1/24');
    assert.equal(await listing(svc), '{"interfaces":null}\n');
  });

  test('names, up flag, first IPv4 address, system order', async () => {
    // Created in this order, so their indexes follow it (eno1 and eth1 came first).
    addIfb('eth0');
    addAddress('eth0', '192.168.1.1/24');
    ip('addr', 'add', '2001:db8::1/64', 'dev', 'eth0', 'nodad');
    addIfb('wan');
    addBridge('br-lan');
    addIfb('WAN2');
    addAddress('WAN2', '10.2.0.1/24');
    addTap('pppoe-wan'); // up without carrier still counts as up
    addAddress('pppoe-wan', '100.64.9.1/32');
    for (const name of ['enx001122334455', 'ppp0', 'lan1', 'wlan0', 'en', 'xeth0']) addIfb(name);
    // Several IPv4 addresses: the kernel lists primaries first, then secondaries.
    addVeth('wan1', 'v-wan1');
    addAddress('wan1', '10.1.0.1/24');
    addAddress('wan1', '10.9.0.1/24');
    addAddress('wan1', '10.1.0.9/24');
    addIfb('eth1.100');
    ip('addr', 'add', '2001:db8:100::1/64', 'dev', 'eth1.100', 'nodad'); // IPv6 only
    addIfb('ens18');
    ip('addr', 'add', '2001:db8:18::1/64', 'dev', 'ens18', 'nodad');
    ip('addr', 'add', '::ffff:10.0.0.5/128', 'dev', 'ens18', 'nodad'); // counts as IPv4
    addIfb('enp3s0');
    addAddress('enp3s0', '172.16.0.1/12');
    addIfb('bond0');
    addBridge('br-wan');
    addBridge('br-wan2');

    const want = [
      { name: 'eth0', ip: '192.168.1.1' },
      { name: 'wan' },
      { name: 'WAN2', ip: '10.2.0.1' },
      { name: 'pppoe-wan', ip: '100.64.9.1' },
      { name: 'wan1', ip: '10.1.0.1' },
      { name: 'eth1.100' },
      { name: 'ens18', ip: '10.0.0.5' },
      { name: 'enp3s0', ip: '172.16.0.1' },
      { name: 'bond0' },
      { name: 'br-wan' },
      { name: 'br-wan2' },
    ];
    const body = `${JSON.stringify({ interfaces: want })}\n`;
    assert.equal(await listing(svc), body);
    // Any method, any query.
    assert.equal(await listing(svc, { method: 'POST', path: '/api/interfaces?x=1' }), body);
    assert.equal(await listing(svc, { method: 'DELETE' }), body);
  });

  test('every request lists afresh: links going up and down, addresses coming and going', async () => {
    linkUp('eth1'); // index before eth0: first in the list
    linkDown('wan');
    ip('addr', 'del', '192.168.1.1/24', 'dev', 'eth0');
    addAddress('bond0', '10.5.0.1/24');
    const got = JSON.parse(await listing(svc)).interfaces;
    assert.deepEqual(got.slice(0, 3), [
      { name: 'eth1', ip: '10.3.0.1' },
      { name: 'eth0' },
      { name: 'WAN2', ip: '10.2.0.1' },
    ]);
    assert.deepEqual(got.find((i) => i.name === 'bond0'), { name: 'bond0', ip: '10.5.0.1' });
    assert.equal(got.some((i) => i.name === 'wan'), false);
  });
});
