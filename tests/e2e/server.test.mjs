// The server frame over real sockets: /api/status, the built-in files, 404s, path cleaning and
// the access log.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { DURATION, RFC3339, RawConn, sleep, startServer, webDir } from './lib/harness.mjs';

const STATUS_BODY = /^\{"running":false,"status":"ok","time":"([^"]+)","wan_threads":(-?\d+)\}\n$/;

// Offset of a time stamp from UTC in minutes.
function offsetMinutes(stamp) {
  const m = /(Z|([+-])(\d{2}):(\d{2}))$/.exec(stamp);
  return m[1] === 'Z' ? 0 : (m[2] === '-' ? -1 : 1) * (Number(m[3]) * 60 + Number(m[4]));
}

describe('/api/status', () => {
  test('exact body, key order and content type; POST and a query answer the same', async () => {
    const svc = await startServer();
    try {
      for (const [method, p] of [['GET', '/api/status'], ['POST', '/api/status'], ['DELETE', '/api/status?x=1']]) {
        const before = Date.now();
        const res = await svc.rawRequest(`${method} ${p} HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}`);
        assert.equal(res.status, 200, method);
        assert.equal(res.headers['content-type'], 'application/json');
        const m = STATUS_BODY.exec(res.text());
        assert.ok(m, `${method} body ${JSON.stringify(res.text())}`);
        assert.match(m[1], RFC3339);
        assert.equal(m[2], '8');
        const t = Date.parse(m[1]);
        assert.ok(t >= Math.floor(before / 1000) * 1000 - 1000 && t <= Date.now() + 1000, `time ${m[1]} not now`);
      }
    } finally {
      await svc.stop();
    }
  });

  test('wan_threads is WAN_THREADS as read by the integer rule', async () => {
    for (const [value, want] of [['3', '3'], ['0', '0'], ['-4', '-4'], ['+5', '5'], [' 8', '8'], ['8x', '8'], ['', '8'], ['99999999999999999999', '8']]) {
      const svc = await startServer({ env: { WAN_THREADS: value } });
      try {
        const m = STATUS_BODY.exec((await svc.request('/api/status')).text());
        assert.equal(m?.[2], want, `WAN_THREADS=${JSON.stringify(value)}`);
      } finally {
        await svc.stop();
      }
    }
  });

  test('time is local time of TZ, Z at offset 0', async () => {
    for (const [tz, offset] of [['UTC0', 0], ['CST-8', 480], ['NST+3:30', -210]]) {
      const svc = await startServer({ env: { TZ: tz } });
      try {
        const stamp = STATUS_BODY.exec((await svc.request('/api/status')).text())[1];
        assert.match(stamp, RFC3339);
        assert.equal(offsetMinutes(stamp), offset, `TZ=${tz}: ${stamp}`);
        if (offset === 0) assert.ok(stamp.endsWith('Z'), stamp);
        assert.ok(Math.abs(Date.parse(stamp) - Date.now()) < 3000, `TZ=${tz}: ${stamp} is not now`);
      } finally {
        await svc.stop();
      }
    }
  });
});

describe('built-in files and 404', () => {
  let svc;
  before(async () => {
    svc = await startServer();
  });
  after(() => svc.stop());

  test('each file with its content type and exact bytes', async () => {
    const cases = [
      ['/', 'index.html', 'text/html; charset=utf-8'],
      ['/app.js', 'app.js', 'text/javascript; charset=utf-8'],
      ['/style.css', 'style.css', 'text/css; charset=utf-8'],
      ['/icon-fill.png', 'icon-fill.png', 'image/png'],
    ];
    for (const [p, file, type] of cases) {
      const res = await svc.request(p);
      assert.equal(res.status, 200, p);
      assert.equal(res.headers['content-type'], type, p);
      assert.ok(res.body.equals(fs.readFileSync(path.join(webDir, file))), `${p} bytes differ from web/${file}`);
    }
  });

  test('every page module of web/ is served under its name as a script, with its exact bytes', async () => {
    const modules = fs.readdirSync(webDir).filter((f) => f.endsWith('.js'));
    assert.ok(modules.length > 1, modules.join(' '));
    for (const file of modules) {
      const res = await svc.request(`/${file}`);
      assert.equal(res.status, 200, file);
      assert.equal(res.headers['content-type'], 'text/javascript; charset=utf-8', file);
      assert.ok(res.body.equals(fs.readFileSync(path.join(webDir, file))), `/${file} bytes differ from web/${file}`);
    }
  });

  test('/index.html redirects to /', async () => {
    const res = await svc.request('/index.html');
    assert.ok(res.status >= 300 && res.status < 400, `status ${res.status}`);
    assert.equal(new URL(res.headers.location, svc.url('/index.html')).pathname, '/');
  });

  test('unknown paths and API paths with a trailing slash or more segments are 404', async () => {
    for (const p of ['/api/status/', '/api/unknown', '/api/status/x', '/api', '/nothing.js', '/api/history/', '/web/app.js', '/API/status']) {
      const res = await svc.request(p);
      assert.equal(res.status, 404, p);
      assert.equal(res.text(), '404 page not found\n', p);
      assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8', p);
    }
  });

  test('unclean paths redirect to their clean form', async () => {
    const cases = [
      ['/a/../api/status', '/api/status'],
      ['//api/status', '/api/status'],
      ['/./app.js', '/app.js'],
      ['/api//history', '/api/history'],
      ['/x/y/../../style.css', '/style.css'],
    ];
    for (const [p, want] of cases) {
      const res = await svc.rawRequest(`GET ${p} HTTP/1.1\r\nHost: t\r\n\r\n`);
      assert.ok(res.status >= 300 && res.status < 400, `${p}: status ${res.status}`);
      assert.equal(new URL(res.headers.location, `http://t${p}`).pathname, want, p);
    }
  });
});

describe('access log', () => {
  let svc;
  before(async () => {
    svc = await startServer();
  });
  after(() => svc.stop());

  test('one line per request: method, decoded path without query, peer address, duration', async () => {
    const cases = [
      ['GET', '/api/status?x=1&y=2', '/api/status'],
      ['POST', '/api/status', '/api/status'],
      ['GET', '/nope%20here?q', '/nope here'],
      ['GET', '/app.js', '/app.js'],
      ['PUT', '/api/history', '/api/history'],
    ];
    for (const [method, target, logged] of cases) {
      const from = svc.stdout.lines.length;
      const conn = await RawConn.open(svc.port);
      try {
        await conn.write(`${method} ${target} HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n`);
        await conn.readResponse({ method });
        const line = await svc.stdout.waitFor((l) => l.startsWith(`[${method}] `), { from });
        const m = /^\[([^\]]+)\] (.*) (127\.0\.0\.1:\d+) (\S+)$/.exec(line);
        assert.ok(m, `line ${JSON.stringify(line)}`);
        assert.equal(m[1], method);
        assert.equal(m[2], logged);
        assert.equal(m[3], `127.0.0.1:${conn.localPort}`);
        assert.match(m[4], DURATION);
      } finally {
        conn.destroy();
      }
    }
  });

  test('control bytes of the path are written as %XX, so no line can be forged', async () => {
    const cases = [
      ['/x%0A[GET] /forged 127.0.0.1:1 1ms', '/x%0A[GET] /forged 127.0.0.1:1 1ms'],
      ['/a%0D%0Ab%00c%1B[2Jd%7F', '/a%0D%0Ab%00c%1B[2Jd%7F'],
      ['/%E6%B5%8B%E9%80%9F%09tab', '/测速%09tab'],
    ];
    for (const [target, logged] of cases) {
      const from = svc.stdout.lines.length;
      await svc.rawRequest(`GET ${target.replace(/ /g, '%20').replace(/\[/g, '%5B').replace(/]/g, '%5D')} HTTP/1.1\r\nHost: t\r\n\r\n`);
      const line = await svc.stdout.waitFor((l) => l.startsWith('[GET] '), { from });
      assert.equal(line.slice(0, line.lastIndexOf(' ', line.lastIndexOf(' ') - 1)), `[GET] ${logged}`);
      await sleep(50);
      assert.equal(svc.stdout.lines.length - from, 1, svc.stdout.lines.slice(from).join('\n'));
    }
  });

  test('lines of concurrent requests never mix', async () => {
    const from = svc.stdout.lines.length;
    const n = 60;
    await Promise.all(Array.from({ length: n }, (_, i) => svc.request(i % 2 ? '/api/status' : '/style.css')));
    await svc.stdout.waitFor(() => svc.stdout.lines.length - from >= n, { from: 0 });
    const lines = svc.stdout.lines.slice(from);
    assert.equal(lines.length, n);
    for (const l of lines) assert.match(l, /^\[GET\] \/(api\/status|style\.css) 127\.0\.0\.1:\d+ \S+$/);
    for (const l of lines) assert.match(l.split(' ').at(-1), DURATION);
    assert.equal(svc.stderr.text, '');
  });
});

describe('a log reader that goes away', () => {
  test('does not end the service: later lines fail quietly and requests are served', async () => {
    const svc = await startServer();
    try {
      svc.proc.stdout.destroy();
      for (let i = 0; i < 5; i++) assert.equal((await svc.request('/api/status')).status, 200);
      assert.equal(svc.exitStatus, null);
    } finally {
      await svc.stop();
    }
  });
});
