// Results pushed to a real broker: Debian's mosquitto, started here on loopback ports (plain with
// a login, and TLS with a certificate of the test authority), read back with mosquitto_sub. The
// one line is the loopback interface, probed by the monitor every 400 ms (the test builds' hook)
// against the fake measurement node on 127.0.0.2.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { freePort, sleep, startServer, tmpDir } from './lib/harness.mjs';
import * as netns from './lib/netns.mjs';
import { MEASURE_HOST, startOutsideWorld } from './lib/world.mjs';
import { answerJSON } from './fakes/doh.mjs';

const NODE = '127.0.0.2';
// The TLS broker's name, on its certificate and in /etc/hosts.
const BROKER_NAME = 'broker.test';
const USER = 'hub';
const PASSWORD = 's3cret-Pw';
const ID = 'rt1';
const SENSORS = ['download_mbps', 'upload_mbps', 'latency_ms', 'loaded_down_ms', 'loaded_up_ms', 'grade', 'rtt_ms', 'up', 'time'];

// One mosquitto process; start() again after stop() brings it back on the same port, empty.
class Broker {
  constructor(dir, { port, tls } = {}) {
    this.dir = dir;
    this.port = port;
    this.tls = tls;
    this.log = '';
  }

  async start() {
    const passwd = path.join(this.dir, 'passwd');
    if (!fs.existsSync(passwd)) execFileSync('mosquitto_passwd', ['-b', '-c', passwd, USER, PASSWORD]);
    const conf = path.join(this.dir, `mosquitto-${this.port}.conf`);
    const lines = [
      'persistence false',
      // Run as root, it would drop to its own user, who cannot read this private directory.
      'user root',
      'allow_anonymous false',
      `password_file ${passwd}`,
      `listener ${this.port} 127.0.0.1`,
      'log_dest stderr',
    ];
    if (this.tls) lines.push(`certfile ${this.tls.certPath}`, `keyfile ${this.tls.keyPath}`);
    fs.writeFileSync(conf, `${lines.join('\n')}\n`);
    this.proc = spawn('mosquitto', ['-c', conf], { stdio: ['ignore', 'ignore', 'pipe'] });
    this.proc.stderr.on('data', (d) => (this.log += d));
    this.exited = new Promise((r) => this.proc.on('exit', r));
    for (let i = 0; i < 100; i++) {
      if (/Opening ipv4 listen socket/.test(this.log)) return;
      await sleep(50);
    }
    throw new Error(`mosquitto did not start:\n${this.log}`);
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    this.proc.kill('SIGKILL');
    await this.exited;
  }

  // The retained messages, as { topic: payload }; waits `seconds` for them.
  retained({ seconds = 2, cafile } = {}) {
    const args = ['-h', '127.0.0.1', '-p', String(this.port), '-u', USER, '-P', PASSWORD, '-v', '-t', 'homeassistant/#', '-t', 'tarnvale/#', '-W', String(seconds)];
    if (cafile) args.push('--cafile', cafile, '--insecure');
    let out = '';
    try {
      out = execFileSync('mosquitto_sub', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    } catch (e) {
      out = e.stdout ?? ''; // -W ends it with a non-zero status
    }
    const got = {};
    for (const line of out.split('\n')) {
      const i = line.indexOf(' ');
      if (i > 0) got[line.slice(0, i)] = line.slice(i + 1);
    }
    return got;
  }

  // Every message from now on, in arrival order, until the returned stop() is called.
  watch() {
    const sub = spawn('mosquitto_sub', ['-h', '127.0.0.1', '-p', String(this.port), '-u', USER, '-P', PASSWORD, '-v', '-t', 'homeassistant/#', '-t', 'tarnvale/#'], { stdio: ['ignore', 'pipe', 'ignore'] });
    const seen = [];
    let buf = '';
    sub.stdout.on('data', (d) => {
      buf += d;
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, i);
        buf = buf.slice(i + 1);
        const sp = line.indexOf(' ');
        seen.push({ topic: line.slice(0, sp), payload: line.slice(sp + 1) });
      }
    });
    const ended = new Promise((r) => sub.on('exit', r));
    return { seen, stop: async () => { sub.kill(); await ended; } };
  }
}

describe('MQTT and Home Assistant discovery', { skip: netns.needsNamespace }, () => {
  let world, dir, broker, svc;

  before(async () => {
    world = await startOutsideWorld({ nodes: { addresses: [NODE], http2: false }, hosts: { [MEASURE_HOST]: NODE, [BROKER_NAME]: '127.0.0.1' } });
    world.doh.cloudflare.mode = { body: answerJSON([NODE]) };
    world.doh.alidns.mode = { body: '[]' };
    dir = tmpDir('tarnvale-mqtt-');
    broker = new Broker(dir, { port: await freePort() });
    await broker.start();
  });

  after(async () => {
    await svc?.stop();
    await broker?.stop();
    await world?.close();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  function start(url, env = {}) {
    return startServer({
      env: {
        ...world.env,
        WAN_LINES: 'lo',
        MONITOR_EVERY: '5s',
        TARNVALE_TEST_MONITOR_EVERY_MS: '400',
        MQTT_URL: url,
        MQTT_ID: ID,
        WAN_TIMEOUT: '1',
        WAN_THREADS: '1',
        ...env,
      },
    });
  }
  const url = (port = broker.port, scheme = 'mqtt', host = '127.0.0.1') => `${scheme}://${USER}:${PASSWORD}@${host}:${port}`;
  const assertNoPassword = (s) => {
    assert.doesNotMatch(s.stdout.text, new RegExp(PASSWORD));
    assert.doesNotMatch(s.stderr.text, new RegExp(PASSWORD));
  };
  async function runTest(s) {
    const t0 = Date.now();
    const r = await s.request('/api/wan/test?iface=lo&dl=0&ul=0&latency=1', { timeoutMs: 30000 });
    assert.equal(r.status, 200);
    assert.match(r.text(), /event: complete/);
    return Date.now() - t0;
  }

  test('on connect: availability, every line\'s discovery configs, then states; a test and each monitor minute update the retained state', async () => {
    const watch = broker.watch();
    await sleep(300);
    svc = await start(url());
    await svc.stdout.waitFor(new RegExp(`^\\[tarnvale\\] mqtt: mqtt://${USER}@127\\.0\\.0\\.1:${broker.port}: connected$`));
    await runTest(svc);
    const stateTopic = `tarnvale/${ID}/lo/state`;
    const deadline = Date.now() + 5000;
    while (!watch.seen.some((m) => m.topic === stateTopic) && Date.now() < deadline) await sleep(100);
    await watch.stop();

    const topics = watch.seen.map((m) => m.topic);
    assert.equal(topics[0], `tarnvale/${ID}/availability`);
    assert.equal(watch.seen[0].payload, 'online');
    const configs = SENSORS.map((k) => `homeassistant/sensor/tarnvale_${ID}_lo_${k}/config`);
    for (const c of configs) assert.ok(topics.includes(c), c);
    const firstState = topics.indexOf(stateTopic);
    assert.ok(firstState > Math.max(...configs.map((c) => topics.indexOf(c))), topics.join('\n'));

    const got = broker.retained();
    const cfg = JSON.parse(got[`homeassistant/sensor/tarnvale_${ID}_lo_download_mbps/config`]);
    assert.deepEqual(cfg, {
      name: 'lo 下载',
      unique_id: `tarnvale_${ID}_lo_download_mbps`,
      object_id: `tarnvale_${ID}_lo_download_mbps`,
      state_topic: stateTopic,
      value_template: '{{ value_json.download_mbps }}',
      unit_of_measurement: 'Mbit/s',
      device_class: 'data_rate',
      state_class: 'measurement',
      availability_topic: `tarnvale/${ID}/availability`,
      payload_available: 'online',
      payload_not_available: 'offline',
      device: { identifiers: [`tarnvale_${ID}`], name: `Tarnvale ${ID}`, manufacturer: 'Tarnvale', model: 'Tarnvale', sw_version: cfg.device.sw_version },
    });
    const state = JSON.parse(got[stateTopic]);
    assert.deepEqual(Object.keys(state), ['download_mbps', 'upload_mbps', 'latency_ms', 'loaded_down_ms', 'loaded_up_ms', 'grade', 'family', 'time', 'rtt_ms', 'up']);
    assert.ok(state.latency_ms > 0, JSON.stringify(state));
    assert.equal(state.download_mbps, null, 'not measured, not made up');
    assert.equal(state.family, 4);
    assert.equal(got[`tarnvale/${ID}/availability`], 'online');

    // The next monitor minute adds the line's round trip and that it is up.
    const minute = await (async () => {
      for (let i = 0; i < 140; i++) {
        const s = JSON.parse(broker.retained({ seconds: 1 })[stateTopic] ?? '{}');
        if (s.rtt_ms != null) return s;
        await sleep(500);
      }
      return null;
    })();
    assert.ok(minute, 'a monitor minute was published');
    assert.equal(minute.up, true);
    assert.ok(minute.rtt_ms > 0);
    assert.equal(minute.latency_ms, state.latency_ms, 'the test\'s figures are kept');
    assertNoPassword(svc);
  });

  test('a broker that vanishes costs one log line and no stuck test; it gets everything again when it is back', async () => {
    const from = svc.stdout.lines.length;
    await broker.stop();
    await svc.stdout.waitFor(/mqtt: .*: connection lost: .*; trying again with back-off$/, { from, timeoutMs: 10000 });
    const took = await runTest(svc);
    assert.ok(took < 10000, `the test took ${took} ms`);
    await sleep(3000);
    const lines = svc.stdout.lines.slice(from).filter((l) => l.includes('mqtt:'));
    assert.ok(lines.length <= 2, lines.join('\n'));
    await broker.start();
    await svc.stdout.waitFor(/mqtt: .*: connected$/, { from, timeoutMs: 20000 });
    await sleep(500);
    const got = broker.retained();
    assert.equal(got[`tarnvale/${ID}/availability`], 'online');
    for (const k of SENSORS) assert.ok(got[`homeassistant/sensor/tarnvale_${ID}_lo_${k}/config`], k);
    assert.ok(JSON.parse(got[`tarnvale/${ID}/lo/state`]).latency_ms > 0);
    // A clean stop says "offline".
    await svc.stop({ signal: 'SIGTERM' });
    svc = null;
    assert.equal(broker.retained()[`tarnvale/${ID}/availability`], 'offline');
  });

  test('a comparison\'s line and a scheduled run publish the line\'s state as well', async () => {
    const stateTopic = `tarnvale/${ID}/lo/state`;
    const other = await start(url(), { MONITOR_EVERY: undefined, TARNVALE_TEST_MONITOR_EVERY_MS: undefined });
    try {
      await other.stdout.waitFor(/mqtt: .*: connected$/, { timeoutMs: 10000 });
      const r = await other.request('/api/wan/compare?lines=lo&dl=0&ul=0&latency=1', { timeoutMs: 30000 });
      assert.match(r.text(), /event: complete/);
      const got = broker.retained();
      const st = JSON.parse(got[stateTopic]);
      assert.ok(st.latency_ms > 0, JSON.stringify(st));
      assert.equal(st.rtt_ms, null, 'no monitor: no round trip');
    } finally {
      await other.stop();
    }
    // A schedule whose waits are cut to a second runs by itself; its test lands in the state.
    const before = JSON.parse(broker.retained()[stateTopic]).time;
    await sleep(1100);
    const sched = await start(url(), { MONITOR_EVERY: undefined, TARNVALE_TEST_MONITOR_EVERY_MS: undefined, SCHEDULE_EVERY: '10m', TARNVALE_TEST_SCHEDULE_SPEEDUP: '600' });
    try {
      let st = null;
      for (let i = 0; i < 60 && !(st && st.time !== before && st.download_mbps != null); i++) {
        await sleep(500);
        st = JSON.parse(broker.retained({ seconds: 1 })[stateTopic] ?? '{}');
      }
      assert.ok(st.download_mbps > 0 && st.upload_mbps > 0, JSON.stringify(st));
      assert.notEqual(st.time, before);
    } finally {
      await sched.stop();
    }
  });

  test('a broker that refuses the login: one log line, retried without more, tests unaffected, no password shown', async () => {
    const other = await start(`mqtt://${USER}:wrong-${PASSWORD}@127.0.0.1:${broker.port}`);
    try {
      await other.stdout.waitFor(/mqtt: .*: refused by the broker: .*; trying again with back-off$/, { timeoutMs: 10000 });
      await runTest(other);
      await sleep(4000);
      assert.equal(other.stdout.lines.filter((l) => l.includes('mqtt:')).length, 1, other.stdout.text);
      assert.doesNotMatch(other.stdout.text, /wrong-/);
      assertNoPassword(other);
    } finally {
      await other.stop();
    }
  });

  test('mqtts:// checks the broker\'s certificate against the trusted store and its name', async () => {
    const tlsBroker = new Broker(dir, { port: await freePort(), tls: world.ca.issue([BROKER_NAME]) });
    await tlsBroker.start();
    try {
      const ok = await start(url(tlsBroker.port, 'mqtts', BROKER_NAME));
      try {
        await ok.stdout.waitFor(/mqtt: mqtts:\/\/.*: connected$/, { timeoutMs: 10000 });
      } finally {
        await ok.stop();
      }
      // By address, the name on the certificate does not match.
      const wrongName = await start(url(tlsBroker.port, 'mqtts', '127.0.0.1'));
      try {
        await wrongName.stdout.waitFor(/mqtt: mqtts:\/\/.*; trying again with back-off$/, { timeoutMs: 10000 });
        assert.doesNotMatch(wrongName.stdout.text, /: connected$/m);
      } finally {
        await wrongName.stop();
      }
      // Another authority's store.
      const other = tmpDir('tarnvale-otherca-');
      try {
        execFileSync('openssl', ['req', '-x509', '-new', '-nodes', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-keyout', path.join(other, 'k'), '-out', path.join(other, 'ca.crt'), '-days', '1', '-subj', '/CN=Other'], { stdio: 'ignore' });
        const untrusted = await start(url(tlsBroker.port, 'mqtts', BROKER_NAME), { SSL_CERT_FILE: path.join(other, 'ca.crt') });
        try {
          await untrusted.stdout.waitFor(/mqtt: mqtts:\/\/.*; trying again with back-off$/, { timeoutMs: 10000 });
          assert.doesNotMatch(untrusted.stdout.text, /: connected$/m);
        } finally {
          await untrusted.stop();
        }
      } finally {
        fs.rmSync(other, { recursive: true, force: true });
      }
    } finally {
      await tlsBroker.stop();
    }
  });

  test('an unusable MQTT_URL is a warning that shows no password; nothing is published', async () => {
    const other = await start(`http://${USER}:${PASSWORD}@127.0.0.1:1`);
    try {
      await other.stdout.waitFor(/MQTT_URL/);
      assert.ok(other.stdout.lines.includes('[tarnvale] MQTT_URL: ignored: the scheme must be mqtt or mqtts'), other.stdout.text);
      assertNoPassword(other);
    } finally {
      await other.stop();
    }
  });
});
