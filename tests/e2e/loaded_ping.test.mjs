// The loaded prober against ICMP ping on a deep buffer. The service runs in a router namespace
// whose WAN link leads through an "ISP" namespace that forwards, with the bottleneck there: htb
// at 50 Mbit/s in front of a bfifo on its egress in each direction (so the queue really fills;
// on the sender's own veth TCP's small queues would keep it short). This suite's namespace plays
// the Internet with the fake node. During each round `ping -i 0.2` runs in the router; the
// round's summarised loaded_ms (its second half) must lie within 20 % of ping's median over the
// same half-round, for a 200 ms and a 1 s buffer.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { BIN, sleep, startServer } from './lib/harness.mjs';
import * as netns from './lib/netns.mjs';
import { openStream } from './lib/sse.mjs';
import { startOutsideWorld } from './lib/world.mjs';
import { answerJSON } from './fakes/doh.mjs';

const RT = 'tvrt-ping';
const ISP = 'tvisp-ping';
const LAN = '192.168.72.1';
const NODE = '198.51.100.2';
const PING = process.env.PING ?? '/usr/bin/ping';
const RATE_MBIT = 50;
const internet = (a) => a.replace(/^127\.0\.0\./, '198.51.100.');

function buildNetwork() {
  const rt = netns.addNetns(RT);
  const isp = netns.addNetns(ISP);
  const inNs = (ns, ...args) => execFileSync('ip', ['netns', 'exec', ns, ...args], { encoding: 'utf8' });
  for (const ns of [RT, ISP]) {
    inNs(ns, 'sysctl', '-qw', 'net.ipv4.conf.all.rp_filter=0', 'net.ipv4.conf.default.rp_filter=0');
    // Loss-based flows, as most bulk senders are: BBR paces at the bottleneck and keeps queues short.
    inNs(ns, 'sysctl', '-qw', 'net.ipv4.tcp_congestion_control=reno');
  }
  inNs(ISP, 'sysctl', '-qw', 'net.ipv4.ip_forward=1');
  const link = (a, aNs, aAddr, b, bNs, bAddr) => {
    netns.addVeth(a, b, { up: false });
    for (const [dev, ns, addr] of [[a, aNs, aAddr], [b, bNs, bAddr]]) {
      if (ns) ns.moveIn(dev);
      const run = ns ? ns.ip : netns.ip;
      run('addr', 'add', `${addr}/24`, 'dev', dev);
      run('link', 'set', 'dev', dev, 'mtu', '1500', 'gso_max_size', '1500', 'up');
    }
  };
  link('lan0', rt, LAN, 'lanc', null, '192.168.72.2');
  link('wan0', rt, '10.72.1.2', 'isp-r', isp, '10.72.1.1');
  link('isp-i', isp, '10.72.2.1', 'inet0', null, '10.72.2.2');
  rt.ip('route', 'add', 'default', 'via', '10.72.1.1', 'dev', 'wan0');
  isp.ip('route', 'add', 'default', 'via', '10.72.2.2', 'dev', 'isp-i');
  netns.ip('route', 'add', '10.72.1.0/24', 'via', '10.72.2.1', 'dev', 'inet0');
  for (const a of ['2', '20', '21', '30', '31', '32', '40', '41']) netns.addAddress('lo', `198.51.100.${a}/32`);
}

// Both directions through a queue of `seconds` at the bottleneck's rate.
function shape(seconds) {
  const limit = Math.round((RATE_MBIT * 1e6 / 8) * seconds);
  netns.shapeSending('isp-r', { rate: `${RATE_MBIT}mbit`, limit, netns: ISP }); // downloads
  netns.shapeSending('isp-i', { rate: `${RATE_MBIT}mbit`, limit, netns: ISP }); // uploads
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};

describe('loaded latency against ICMP ping on a deep buffer', { skip: netns.needsNamespace || (!fs.existsSync(PING) && 'no ping') }, () => {
  let world, svc;

  before(async () => {
    netns.setCongestionControl('reno');
    buildNetwork();
    // HTTP/1.1: only TCP's windows bound what is in flight (an HTTP/2 stream window of 64 KiB
    // would keep the queue short).
    world = await startOutsideWorld({ nodes: { addresses: [NODE], http2: false }, at: internet });
    world.doh.cloudflare.mode = { body: answerJSON([NODE]) };
    world.doh.alidns.mode = { body: '[]' };
    svc = await startServer({
      bin: 'ip', args: ['netns', 'exec', RT, BIN], host: LAN, port: 8765,
      env: { ...world.env, WAN_TIMEOUT: '12', WAN_THREADS: '4' },
    });
  });

  after(async () => {
    await svc?.stop();
    await world?.close();
  });

  // One test with both rounds while ping runs in the router: per round, the summary and ping's
  // replies (sent time in ms since the epoch, round trip in ms).
  async function measure() {
    const ping = spawn('ip', ['netns', 'exec', RT, PING, '-D', '-n', '-i', '0.2', NODE], { stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    ping.stdout.setEncoding('utf8').on('data', (d) => (out += d));
    try {
      const s = openStream(svc, '?dl=1&ul=1&latency=1&threads=4');
      await s.done;
      const replies = [...out.matchAll(/^\[(\d+\.\d+)\].* time=([\d.]+) ms$/gm)].map((m) => {
        const rtt = Number(m[2]);
        return { sent: Number(m[1]) * 1000 - rtt, rtt };
      });
      const rounds = {};
      for (const phase of ['download', 'upload']) {
        const start = s.events.find((e) => e.name === 'phase' && e.json.phase === phase).at;
        const end = s.events.find((e) => e.name === 'result' && e.json.phase === phase).at;
        const half = start + (end - start) / 2;
        const window = replies.filter((r) => r.sent >= half && r.sent < end).map((r) => r.rtt);
        rounds[phase] = { resp: s.events.find((e) => e.name === 'responsiveness' && e.json.phase === phase).json, ping: window };
      }
      return rounds;
    } finally {
      ping.kill('SIGINT');
    }
  }

  for (const [name, seconds] of [['200 ms', 0.2], ['1 s', 1]]) {
    test(`a ${name} buffer: loaded_ms within 20 % of ping's median over the round's second half`, async (t) => {
      shape(seconds);
      try {
        const rounds = await measure();
        for (const [phase, { resp, ping }] of Object.entries(rounds)) {
          const icmp = median(ping);
          t.diagnostic(`${phase}: loaded_ms ${resp.loaded_ms} (p90 ${resp.loaded_p90_ms}, ${resp.samples} samples, ${resp.lost} lost, idle ${resp.idle_ms}); ping median ${icmp.toFixed(1)} ms over ${ping.length} replies`);
          assert.ok(ping.length >= 10, `${phase}: ${ping.length} ping replies`);
          assert.ok(resp.samples >= 5, JSON.stringify(resp));
          // The queue was really full: ping waits most of the buffer.
          assert.ok(icmp >= seconds * 1000 * 0.5, `${phase}: ping median ${icmp} ms`);
          const ratio = resp.loaded_ms / icmp;
          assert.ok(ratio >= 0.8 && ratio <= 1.2, `${phase}: loaded_ms ${resp.loaded_ms} vs ping ${icmp.toFixed(1)} (${ratio.toFixed(2)})`);
        }
      } finally {
        for (const dev of ['isp-r', 'isp-i']) netns.unshapeLink(dev, { netns: ISP });
        // What the closed connections still had queued drains before the next test.
        await sleep(seconds * 3000);
      }
    });
  }
});
