// The command line and the start of the process: version request, start line, listen address,
// and the fatal exit when the port cannot be opened.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import { runToExit, startServer, tmpDir } from './lib/harness.mjs';
import { needsNamespace } from './lib/netns.mjs';

// Commit and commit date come from git when the build is configured, "unknown" outside a
// checkout (tests/package/run.sh checks them against the checkout).
const VERSION_LINE =
  /^tarnvale 1\.1\.3 \(commit ([0-9a-f]{4,40}|unknown), built (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ|unknown)\)\n$/;

test('a version request prints the version line and exits 0 without starting', async () => {
  for (const arg of ['--version', '-v', 'version']) {
    const cwd = tmpDir();
    // A port that cannot work would make a started service fail: proves nothing else ran.
    const r = await runToExit({ args: [arg, 'ignored'], env: { APP_PORT: 'not-a-port', DATA_DIR: 'made-if-started' }, cwd });
    assert.deepEqual({ arg, code: r.code, stderr: r.stderr }, { arg, code: 0, stderr: '' });
    assert.match(r.stdout, VERSION_LINE, arg);
    assert.equal(fs.existsSync(path.join(cwd, 'made-if-started')), false, `${arg} created the data directory`);
    fs.rmSync(cwd, { recursive: true, force: true });
  }
});

test('other arguments start the service', async () => {
  for (const args of [['--help'], ['x', 'version'], ['-V'], ['--version=1']]) {
    const svc = await startServer({ args });
    const res = await svc.request('/api/status');
    assert.equal(res.status, 200, args.join(' '));
    await svc.stop();
  }
});

test('with the defaults the service listens on 127.0.0.1:8765 and makes ./data', { skip: needsNamespace }, async () => {
  const cwd = tmpDir();
  const svc = await startServer({ host: null, port: null, dataDir: null, cwd });
  try {
    assert.equal(svc.stdout.lines[0], '[tarnvale] listening on 127.0.0.1:8765');
    assert.equal((await svc.request('/api/status')).status, 200);
    assert.ok(fs.statSync(path.join(cwd, 'data')).isDirectory());
    // The history file comes with the first change, not at start.
    assert.equal(fs.existsSync(path.join(cwd, 'data', 'history.json')), false);
  } finally {
    await svc.stop();
    fs.rmSync(cwd, { recursive: true, force: true });
  }
});

test('the listen address comes from PANEL_LISTEN and APP_PORT_WEB / APP_PORT', { skip: needsNamespace }, async () => {
  const cases = [
    { env: { PANEL_LISTEN: '0.0.0.0', APP_PORT: '18001' }, want: '127.0.0.1:18001' },
    { env: { PANEL_LISTEN: 'router-ip', APP_PORT: '18002', APP_PORT_WEB: '18003' }, want: '127.0.0.1:18003' },
    { env: { PANEL_LISTEN: ' \t127.0.0.2 ', APP_PORT_WEB: '18004' }, want: '127.0.0.2:18004' },
  ];
  for (const c of cases) {
    const svc = await startServer({ host: null, port: null, env: c.env });
    try {
      assert.equal(svc.stdout.lines[0], `[tarnvale] listening on ${c.want}`, JSON.stringify(c.env));
      assert.equal((await svc.request('/api/status')).status, 200);
    } finally {
      await svc.stop();
    }
  }
});

test('a port already in use: start line, then fatal on stderr and exit 1', async () => {
  const blocker = net.createServer();
  await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
  const { port } = blocker.address();
  try {
    for (const env of [{ APP_PORT_WEB: String(port) }, { APP_PORT_WEB: '  ' }, { PANEL_LISTEN: '192.0.2.1', APP_PORT_WEB: '18010' }]) {
      const r = await runToExit({ env: { PANEL_LISTEN: '127.0.0.1', ...env } });
      const addr = `${env.PANEL_LISTEN ?? '127.0.0.1'}:${env.APP_PORT_WEB}`;
      assert.equal(r.code, 1, `${addr}: ${r.stderr}`);
      assert.equal(r.stdout, `[tarnvale] listening on ${addr}\n`);
      assert.match(r.stderr, /^fatal: .+\n$/);
    }
  } finally {
    blocker.close();
  }
});

test('an unusable PANEL_HOSTS name is reported once at start, the others are used', async () => {
  const r = await runToExit({ env: { PANEL_LISTEN: '127.0.0.1', APP_PORT_WEB: 'not-a-port', PANEL_HOSTS: ' ok.example , bad host,,a..b ' } });
  assert.equal(r.code, 1);
  assert.equal(r.stdout, [
    '[tarnvale] PANEL_HOSTS: ignored "bad host": not a host name',
    '[tarnvale] PANEL_HOSTS: ignored "a..b": not a host name',
    '[tarnvale] listening on 127.0.0.1:not-a-port',
    '',
  ].join('\n'));
  const svc = await startServer({ env: { PANEL_HOSTS: ' ok.example , bad host' } });
  try {
    assert.equal((await svc.request('/', { headers: { host: 'OK.example' } })).status, 200);
    assert.equal((await svc.request('/', { headers: { host: 'bad.example' } })).status, 403);
  } finally {
    await svc.stop();
  }
});
