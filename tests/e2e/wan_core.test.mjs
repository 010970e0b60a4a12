// WAN measurement core against a fake measurement service over real TLS (test authority,
// HTTP/2 and HTTP/1.1) on several loopback addresses of a private namespace: pinning, IPv4
// only, source binding and firewall marks, the request headers of the service contract, byte
// caps, faults, and cancellation. The driver is the real tarnvale-wanbench executable.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';
import { BIN, serviceEnv, sleep } from './lib/harness.mjs';
import * as netns from './lib/netns.mjs';
import { startOutsideWorld } from './lib/world.mjs';
import { PATHS, startMeasureService } from './fakes/measure.mjs';

const WANBENCH = process.env.TARNVALE_WANBENCH ?? path.join(path.dirname(BIN), 'tarnvale-wanbench');
const HOST = 'mensura.cdn-apple.com';
const SANITIZER = /ERROR: (AddressSanitizer|LeakSanitizer|ThreadSanitizer)|WARNING: ThreadSanitizer|runtime error:/;
const MB = 1_000_000;

// Node addresses and what each one does.
const GOOD = '127.0.0.2';
const GOOD2 = '127.0.0.3';
const RESET = '127.0.0.4';
const STALL = '127.0.0.5';
const ERR = '127.0.0.6'; // 404 on GETs, 500 after 10 MB of an upload
const LOOP = '127.0.0.7';
const WRONG_CERT = '127.0.0.8';
const REFUSE = '127.0.0.9'; // nothing listens
const SILENT_TCP = '127.0.0.10'; // accepts, never speaks TLS
const TRICKLE = '127.0.0.11';
const H1 = '127.0.0.20'; // HTTP/1.1 only
const OLD_TLS = '127.0.0.30'; // one TLS version only, per test

const url = (name, host = HOST) => `https://${host}${PATHS[name]}`;

let world;
let ca;
let svc;
let h1;
let wrong;

async function wanbench(mode, args, { expectLeakFree = true, env = ca.trustEnv() } = {}) {
  let stdout, stderr;
  try {
    ({ stdout, stderr } = await promisify(execFile)(WANBENCH, [mode, ...args], {
      env: serviceEnv(env),
      maxBuffer: 1 << 24,
    }));
  } catch (e) {
    throw new Error(`tarnvale-wanbench ${mode} ${args.join(' ')} failed: ${e.message}\n${e.stderr}`);
  }
  assert.doesNotMatch(stderr, SANITIZER);
  const out = JSON.parse(stdout);
  if (expectLeakFree) {
    // Once every client is gone, none of the client, worker or progress threads remains.
    assert.equal(out.own_threads_after, 0, 'threads left behind');
    assert.equal(out.sockets_after, 0, 'sockets left open');
  }
  return out;
}

const pins = (...addrs) => addrs.flatMap((a) => ['--pin', a]);

describe('WAN measurement core', { skip: netns.needsNamespace }, () => {
  before(async () => {
    // The test authority and the hosts file only: the clients are driven directly, no
    // resolver or information service is asked.
    world = await startOutsideWorld({
      services: false,
      hosts: [
        [GOOD, HOST, 'dual.example'],
        [GOOD2, 'alt.example'],
        ['::1', 'v6only.example', 'dual.example'],
      ],
    });
    ca = world.ca;
    const leaf = ca.issue([HOST, 'alt.example', 'dual.example', 'v6only.example']);
    svc = world.track(await startMeasureService({
      tls: leaf,
      addresses: [GOOD, GOOD2, RESET, STALL, ERR, LOOP, TRICKLE, '::1'],
      faults: { [RESET]: 'reset', [STALL]: 'stall', [ERR]: 'error', [LOOP]: 'loop', [TRICKLE]: 'trickle' },
    }));
    h1 = world.track(await startMeasureService({ tls: leaf, addresses: [H1], http2: false }));
    wrong = world.track(await startMeasureService({ tls: ca.issue(['other.example']), addresses: [WRONG_CERT] }));
    // Reads (and drops) what arrives, so a client's close is seen, but never answers.
    const silentSockets = new Set();
    const silent = net.createServer((s) => {
      silentSockets.add(s);
      s.on('error', () => {}).on('close', () => silentSockets.delete(s)).resume();
    });
    await new Promise((r) => silent.listen(443, SILENT_TCP, r));
    world.track({
      close: () => {
        for (const s of silentSockets) s.destroy();
        return new Promise((r) => silent.close(r));
      },
    });
  });
  after(async () => {
    await world?.close();
  });

  test('a pinned client connects to the pin while TLS and Host keep the name', async () => {
    const before = svc.connections.length;
    const out = await wanbench('latency', ['--url', url('small'), '--probes', '5', '--server-name', HOST, ...pins(GOOD2)]);
    assert.equal(out.result.n, 5);
    assert.equal(out.connections, 1, 'later probes reuse the first connection');
    const conns = svc.connections.slice(before);
    assert.deepEqual(conns.map((c) => [c.local, c.servername, c.alpn]), [[GOOD2, HOST, 'h2']]);
    const reqs = svc.requests.slice(-5);
    for (const r of reqs) {
      assert.equal(r.headers[':authority'], HOST);
      assert.equal(r.local.replace(/:443$/, ''), GOOD2);
    }
  });

  test('only the exact server name is pinned; the TLS name is fixed for every host', async () => {
    const cases = [
      // [URL host, server name, pin] -> [where it went, name presented, authority sent]
      { host: HOST.toUpperCase(), name: HOST, pin: GOOD2, want: [GOOD, HOST, HOST.toUpperCase()] },
      { host: 'alt.example', name: HOST, pin: '', want: [GOOD2, HOST, 'alt.example'] },
      { host: 'alt.example', name: HOST, pin: RESET, want: [GOOD2, HOST, 'alt.example'] },
      { host: HOST, name: '', pin: GOOD2, want: [GOOD, HOST, HOST] }, // a pin without a name pins nothing
    ];
    for (const c of cases) {
      const before = svc.connections.length;
      const args = ['--url', url('small', c.host), ...(c.name ? ['--server-name', c.name] : []), ...(c.pin ? pins(c.pin) : [])];
      const out = await wanbench('fetch', args);
      assert.equal(out.status, 200, JSON.stringify({ c, out }));
      const conn = svc.connections.slice(before)[0];
      const req = svc.requests.at(-1);
      assert.deepEqual([conn.local, conn.servername, req.headers[':authority']], c.want, JSON.stringify(c));
    }
  });

  test('connections are IPv4 only', async () => {
    const before = svc.requests.length;
    const v6 = await wanbench('fetch', ['--url', url('small', 'v6only.example')]);
    assert.ok(v6.error, 'a name with only an IPv6 address cannot be reached');
    const dual = await wanbench('fetch', ['--url', url('small', 'dual.example')]);
    assert.equal(dual.status, 200);
    const pinned6 = await wanbench('fetch', ['--url', url('small'), '--server-name', HOST, '--pin', '::1']);
    assert.ok(pinned6.error, 'an IPv6 pin cannot be reached');
    const seen = svc.requests.slice(before).map((r) => r.local);
    assert.deepEqual(seen, [`${GOOD}:443`]);
  });

  test('binds the source address of a virtual interface', async () => {
    netns.addInterface('wan0', ['10.77.0.2/24']);
    netns.addBridge('brwan');
    netns.addAddress('brwan', '10.78.0.2/24');
    netns.addIfb('ifbwan');
    netns.addAddress('ifbwan', '10.79.0.2/24');
    netns.addAddress('ifbwan', '10.79.0.3/24');
    const cases = [
      ['wan0', '10.77.0.2'],
      [' brwan\t', '10.78.0.2'],
      ['ifbwan', '10.79.0.2'], // the first address in the system's order
      ['auto', '127.0.0.1'],
      ['nosuchif', '127.0.0.1'],
    ];
    for (const [iface, want] of cases) {
      const out = await wanbench('fetch', ['--url', url('small'), '--iface', iface]);
      assert.equal(out.status, 200, iface);
      assert.equal(svc.requests.at(-1).remote.replace(/:\d+$/, ''), want, iface);
    }
  });

  test('sends the headers of the service contract, uploads of unannounced length', async () => {
    const upBefore = svc.uploads.length + h1.uploads.length;
    const up = await wanbench('round', ['--url', url('slurp'), '--direction', 'upload', '--workers', '4', '--cap', '3000000',
      '--time-limit-ms', '15000', '--server-name', HOST, ...pins(GOOD, H1)]);
    assert.equal(up.result.fault, false);
    assert.equal(up.result.total_bytes, 4 * 3 * MB);
    const uploads = [...svc.uploads, ...h1.uploads];
    assert.equal(uploads.length - upBefore, 4);
    const common = { 'user-agent': 'Tarnvale/1.1.0', accept: '*/*', 'accept-encoding': 'identity', 'upload-draft-interop-version': '6', 'upload-complete': '?1' };
    for (const u of [...svc.uploads.slice(-2), ...h1.uploads.slice(-2)]) {
      assert.equal(u.bytes, 3 * MB);
      assert.ok(u.complete);
      const names = Object.keys(u.headers).filter((k) => !k.startsWith(':')).sort();
      if (u.httpVersion === '1.1') {
        assert.deepEqual(names, [...Object.keys(common), 'host', 'transfer-encoding'].sort());
        assert.equal(u.headers['transfer-encoding'], 'chunked');
      } else {
        assert.equal(u.httpVersion, '2.0');
        assert.deepEqual(names, Object.keys(common).sort());
        assert.equal(u.headers[':method'], 'PUT');
      }
      for (const [k, v] of Object.entries(common)) assert.equal(u.headers[k], v, k);
    }

    await wanbench('round', ['--url', url('large'), '--workers', '2', '--cap', '100000', '--server-name', HOST, ...pins(GOOD, H1)]);
    for (const r of [svc.requests.at(-1), h1.requests.at(-1)]) {
      const names = Object.keys(r.headers).filter((k) => !k.startsWith(':')).sort();
      assert.deepEqual(names, r.httpVersion === '1.1' ? ['accept', 'accept-encoding', 'host', 'user-agent'] : ['accept', 'accept-encoding', 'user-agent']);
      assert.equal(r.headers['accept-encoding'], 'identity');
      assert.equal(r.method, 'GET');
    }
  });

  test('byte caps bound each worker, each worker on its own connection', async () => {
    const before = svc.connections.length;
    const cap = 4 * MB;
    const out = await wanbench('round', ['--url', url('large'), '--workers', '6', '--cap', String(cap), '--time-limit-ms', '15000',
      '--progress', '--server-name', HOST, ...pins(GOOD, GOOD2, H1)]);
    assert.equal(out.result.fault, false);
    assert.ok(out.result.total_bytes >= 6 * cap, String(out.result.total_bytes));
    assert.ok(out.result.total_bytes < 6 * (cap + 256 * 1024), String(out.result.total_bytes));
    assert.deepEqual(out.connections, [2, 2, 2]);
    const conns = svc.connections.slice(before);
    assert.deepEqual(conns.map((c) => c.alpn), ['h2', 'h2', 'h2', 'h2']);
    assert.deepEqual(conns.map((c) => c.local).sort(), [GOOD, GOOD, GOOD2, GOOD2]);
    assert.equal(h1.connections.at(-1).alpn, 'http/1.1');
  });

  test('faulty nodes fail their workers; the round keeps the others\' bytes and ends in time', async () => {
    const loopBefore = svc.requests.filter((r) => r.local.startsWith(`${LOOP}:`)).length;
    const limit = 1500;
    const nodes = [GOOD, REFUSE, RESET, STALL, ERR, LOOP, WRONG_CERT, SILENT_TCP];
    const out = await wanbench('round', ['--url', url('large'), '--workers', String(nodes.length), '--cap', String(50 * MB),
      '--time-limit-ms', String(limit), '--server-name', HOST, ...pins(...nodes)]);
    assert.equal(out.result.fault, true);
    // The good node streams until the deadline; the reset node's 1 MiB stays counted.
    assert.ok(out.result.total_bytes > 1 << 20, String(out.result.total_bytes));
    assert.ok(out.result.duration_ms >= limit - 50 && out.result.duration_ms < limit + 1000, String(out.result.duration_ms));
    const loops = svc.requests.filter((r) => r.local.startsWith(`${LOOP}:`)).length - loopBefore;
    assert.equal(loops, 11, 'ten redirects are followed, the eleventh is not');

    // A good node alone within the same limit: success, since bytes had arrived.
    const ok = await wanbench('round', ['--url', url('large'), '--workers', '1', '--cap', String(10_000 * MB),
      '--time-limit-ms', '800', '--server-name', HOST, ...pins(GOOD)]);
    assert.equal(ok.result.fault, false);
    assert.ok(ok.result.total_bytes > 0);
  });

  test('an upload answered 500 takes its bytes back', async () => {
    const out = await wanbench('round', ['--url', url('slurp'), '--direction', 'upload', '--workers', '2', '--cap', String(30 * MB),
      '--time-limit-ms', '15000', '--server-name', HOST, ...pins(GOOD, ERR)]);
    assert.equal(out.result.fault, true);
    assert.equal(out.result.total_bytes, 30 * MB);
    const refused = svc.uploads.filter((u) => u.local === ERR).at(-1);
    assert.ok(refused.bytes >= 10 * MB, String(refused.bytes));
  });

  test('latency: error answers are timed, failed probes are dropped', async () => {
    const err = await wanbench('latency', ['--url', url('small'), '--probes', '3', '--server-name', HOST, ...pins(ERR)]);
    assert.equal(err.result.n, 3);
    const refused = await wanbench('latency', ['--url', url('small'), '--probes', '3', '--server-name', HOST, ...pins(REFUSE)]);
    assert.deepEqual(refused.result, { min: 0, avg: 0, median: 0, max: 0, jitter: 0, n: 0 });
  });

  test('TLS 1.2 at least, certificates checked against the trusted authorities only', async (t) => {
    const leaf = ca.issue([HOST]);
    for (const [version, ok] of [['TLSv1.1', false], ['TLSv1.2', true], ['TLSv1.3', true]]) {
      const srv = https.createServer({ cert: leaf.cert, key: leaf.key, minVersion: 'TLSv1', maxVersion: version, ciphers: 'DEFAULT@SECLEVEL=0' }, (q, r) => r.end('ok'));
      srv.on('tlsClientError', () => {});
      await new Promise((r) => srv.listen(443, OLD_TLS, r));
      const out = await wanbench('fetch', ['--url', url('small'), '--server-name', HOST, ...pins(OLD_TLS)]);
      await new Promise((r) => srv.close(r));
      if (ok) assert.equal(out.status, 200, version);
      else assert.match(out.error, /protocol version|unsupported protocol/i, version);
    }
    const badCert = await wanbench('fetch', ['--url', url('small'), '--server-name', HOST, ...pins(WRONG_CERT)]);
    assert.match(badCert.error, /certificate|SSL/i);
    // Without SSL_CERT_FILE and SSL_CERT_DIR the system store applies, which lacks the test CA.
    const system = await wanbench('fetch', ['--url', url('small')], { env: { SSL_CERT_FILE: undefined, SSL_CERT_DIR: undefined } });
    assert.match(system.error, /certificate/i);
    // Either variable alone replaces the system store.
    const fileOnly = await wanbench('fetch', ['--url', url('small')], { env: { SSL_CERT_FILE: ca.caCertPath, SSL_CERT_DIR: undefined } });
    assert.equal(fileOnly.status, 200);
  });

  test('an ended context stops the work within 100 ms in every phase', async () => {
    const cases = [
      ['TLS handshake', 'round', ['--url', url('large'), ...pins(SILENT_TCP)]],
      ['waiting for the answer', 'round', ['--url', url('large'), ...pins(STALL)]],
      ['body flowing', 'round', ['--url', url('large'), '--cap', String(100_000 * MB), ...pins(GOOD)]],
      ['body stalled', 'round', ['--url', url('large'), ...pins(TRICKLE)]],
      ['upload', 'round', ['--url', url('slurp'), '--direction', 'upload', '--cap', String(100_000 * MB), ...pins(GOOD)]],
      ['upload not read', 'round', ['--url', url('slurp'), '--direction', 'upload', ...pins(STALL)]],
      ['latency probe', 'latency', ['--url', url('small'), ...pins(STALL)]],
    ];
    for (const [name, mode, args] of cases) {
      const out = await wanbench(mode, [...args, '--workers', '2', '--time-limit-ms', '20000', '--server-name', HOST, '--cancel-after-ms', '700']);
      assert.ok(out.cancel_return_ms !== undefined, `${name}: the run ended before the cancel`);
      assert.ok(out.cancel_return_ms < 100, `${name}: returned ${out.cancel_return_ms} ms after the cancel`);
    }
  });

  // Last: it changes the namespace's routing rules.
  test('sets the firewall mark on every socket before it connects', async () => {
    // Marked 0x42 traffic is prohibited: a mark set after connect would not be stopped.
    netns.ip('rule', 'add', 'pref', '200', 'lookup', 'local');
    netns.ip('rule', 'del', 'pref', '0');
    netns.ip('rule', 'add', 'pref', '100', 'fwmark', '0x42', 'prohibit');
    const blocked = await wanbench('fetch', ['--url', url('small'), '--mark', String(0x42)]);
    assert.ok(blocked.error, 'the marked connection must be refused by the rule');
    for (const mark of ['0', '-1', String(0x41), String(2 ** 32 + 0x41)]) {
      const ok = await wanbench('fetch', ['--url', url('small'), '--mark', mark]);
      assert.equal(ok.status, 200, `mark ${mark}`);
    }
    // The low 32 bits of the mark: 2^32 + 0x42 is blocked too.
    const wrapped = await wanbench('fetch', ['--url', url('small'), '--mark', String(2 ** 32 + 0x42)]);
    assert.ok(wrapped.error);

    // Read the mark back from a connection that stays open.
    const run = wanbench('round', ['--url', url('large'), '--workers', '1', '--mark', String(0x1234), '--cancel-after-ms', '1500',
      '--time-limit-ms', '20000', '--server-name', HOST, ...pins(STALL)]);
    await sleep(800);
    const { stdout } = await promisify(execFile)('ss', ['-tnHe', 'state', 'established', 'dst', STALL]);
    await run;
    assert.match(stdout, /fwmark:0x1234/);
  });
});
