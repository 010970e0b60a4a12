// End-to-end harness: runs the real executable on a real socket and talks to it with real
// clients. Node 20 built-ins only.
//
//   const svc = await startServer({ env: { WAN_THREADS: '3' } });
//   const res = await svc.request('/api/status');            // fetch-like, no redirects followed
//   const raw = await svc.rawRequest('GET / HTTP/1.1\r\n…');  // exact bytes in and out
//   await svc.stop();                                         // fails on sanitizer reports

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const BIN = path.resolve(repoRoot, process.env.TARNVALE_BIN ?? 'build/asan-ubsan/tarnvale');
export const webDir = path.join(repoRoot, 'web');

// Every variable the service reads; scrubbed from the inherited environment so a developer's
// shell cannot change what a test sees.
export const CONFIG_VARS = [
  'APP_PORT_WEB', 'APP_PORT', 'PANEL_LISTEN', 'WAN_DL_URL', 'WAN_UL_URL', 'WAN_LATENCY_URL',
  'WAN_THREADS', 'WAN_MAX', 'WAN_TIMEOUT', 'INTERFACES', 'WAN_MARK', 'WAN_BIND_IP', 'WAN_STRICT',
  'DATA_DIR', 'PANEL_HOSTS', 'HISTORY_MAX', 'SCHEDULE_EVERY', 'SCHEDULE_LINES', 'SCHEDULE_FAMILIES',
  'SCHEDULE_MONTHLY_BUDGET', 'TARNVALE_TEST_SCHEDULE_SPEEDUP', 'TARNVALE_TEST_SCHEDULE_WRITE_PAUSE_MS',
  'MONITOR_EVERY', 'TARNVALE_TEST_MONITOR_EVERY_MS', 'MQTT_URL', 'MQTT_ID',
];

const SANITIZER_ENV = {
  ASAN_OPTIONS: 'halt_on_error=1:detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0',
  UBSAN_OPTIONS: 'halt_on_error=1:print_stacktrace=1',
};

const SANITIZER_REPORT = /ERROR: (AddressSanitizer|LeakSanitizer|ThreadSanitizer)|WARNING: ThreadSanitizer|runtime error:/;
export const START_LINE = /^\[tarnvale\] listening on (.*)$/;

export function tmpDir(prefix = 'tarnvale-e2e-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// A port that was free a moment ago on `host`.
export function freePort(host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, host, () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export function serviceEnv(extra = {}) {
  const env = { ...process.env };
  for (const k of CONFIG_VARS) delete env[k];
  for (const [k, v] of Object.entries(SANITIZER_ENV)) env[k] ??= v;
  for (const [k, v] of Object.entries(extra)) {
    if (v === undefined || v === null) delete env[k];
    else env[k] = String(v);
  }
  return env;
}

// Collects a stream's output as whole lines, with waiters for a matching line.
class LineLog {
  constructor(stream) {
    this.lines = [];
    this.text = '';
    this._partial = '';
    this._waiters = new Set();
    this.closed = false;
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      this.text += chunk;
      const parts = (this._partial + chunk).split('\n');
      this._partial = parts.pop();
      for (const line of parts) this.lines.push(line);
      this._wake();
    });
    stream.on('end', () => {
      if (this._partial) this.lines.push(this._partial);
      this._partial = '';
      this.closed = true;
      this._wake();
    });
  }

  _wake() {
    for (const w of this._waiters) w();
  }

  // Resolves with the first line from index `from` on that matches (a RegExp or predicate).
  waitFor(match, { from = 0, timeoutMs = 10000 } = {}) {
    const test = typeof match === 'function' ? match : (l) => match.test(l);
    return new Promise((resolve, reject) => {
      const check = () => {
        for (let i = from; i < this.lines.length; i++) {
          if (test(this.lines[i])) {
            done();
            resolve(this.lines[i]);
            return;
          }
        }
        if (this.closed) {
          done();
          reject(new Error(`stream ended without a line matching ${match}; got:\n${this.text}`));
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`no line matching ${match} within ${timeoutMs} ms; got:\n${this.text}`));
      }, timeoutMs);
      const done = () => {
        clearTimeout(timer);
        this._waiters.delete(check);
      };
      this._waiters.add(check);
      check();
    });
  }
}

export class Service {
  constructor(proc, { dataDir, ownedDirs }) {
    this.proc = proc;
    this.dataDir = dataDir;
    this._ownedDirs = ownedDirs;
    this.stdout = new LineLog(proc.stdout);
    this.stderr = new LineLog(proc.stderr);
    this.exitStatus = null;
    this.exited = new Promise((resolve) => {
      proc.on('exit', (code, signal) => {
        this.exitStatus = { code, signal };
        resolve(this.exitStatus);
      });
    });
    this._stopping = false;
  }

  get pid() {
    return this.proc.pid;
  }

  // Set once the start line was seen: "host:port" as printed, plus its parts.
  _setAddress(address) {
    this.address = address;
    const i = address.lastIndexOf(':');
    this.host = address.slice(0, i).replace(/^\[|\]$/g, '');
    this.port = Number(address.slice(i + 1));
    this.baseURL = `http://${address}`;
  }

  url(p = '/') {
    return this.baseURL + p;
  }

  // fetch-like request on a fresh connection; redirects are not followed.
  request(p, opts = {}) {
    return request({ host: this.host, port: this.port, path: p, ...opts });
  }

  // Sends `bytes` on a fresh connection and reads one response.
  async rawRequest(bytes, { method, timeoutMs } = {}) {
    const conn = await RawConn.open(this.port, this.host);
    try {
      await conn.write(bytes);
      return await conn.readResponse({ method: method ?? methodOf(bytes), timeoutMs });
    } finally {
      conn.destroy();
    }
  }

  openRaw() {
    return RawConn.open(this.port, this.host);
  }

  // Names of the service's threads now (/proc/PID/task/*/comm), sorted.
  threadNames() {
    const dir = `/proc/${this.pid}/task`;
    const names = [];
    for (const tid of fs.readdirSync(dir)) {
      try {
        names.push(fs.readFileSync(`${dir}/${tid}/comm`, 'utf8').trim());
      } catch {
        // the thread ended while we looked
      }
    }
    return names.sort();
  }

  // Access-log lines seen so far (start line and anything else excluded).
  accessLines() {
    return this.stdout.lines.filter((l) => /^\[[^\]]*\] /.test(l) && !START_LINE.test(l));
  }

  // Fails when the service wrote a sanitizer report.
  assertNoSanitizerReport() {
    if (SANITIZER_REPORT.test(this.stderr.text)) {
      throw new Error(`sanitizer report from tarnvale:\n${this.stderr.text}`);
    }
  }

  // Kills the service; there is no orderly shutdown. Throws if it had died by itself or if a
  // sanitizer reported anything.
  async stop({ signal = 'SIGKILL' } = {}) {
    if (this._stopping) return this.exited;
    this._stopping = true;
    const diedEarly = this.exitStatus !== null;
    if (!diedEarly) this.proc.kill(signal);
    const status = await this.exited;
    for (const d of this._ownedDirs) fs.rmSync(d, { recursive: true, force: true });
    this.assertNoSanitizerReport();
    if (diedEarly) {
      throw new Error(`tarnvale exited by itself (${JSON.stringify(status)}); stderr:\n${this.stderr.text}`);
    }
    return status;
  }

  // SIGKILL without checks; for tests that crash the service on purpose.
  async kill() {
    this._stopping = true;
    if (this.exitStatus === null) this.proc.kill('SIGKILL');
    const status = await this.exited;
    for (const d of this._ownedDirs) fs.rmSync(d, { recursive: true, force: true });
    return status;
  }
}

// Starts the executable and waits until it accepts connections.
//   env:     extra environment (undefined/null removes a variable)
//   args:    command-line arguments
//   host:    PANEL_LISTEN (default 127.0.0.1); null leaves it unset
//   port:    APP_PORT_WEB (default: a free port); null leaves it unset
//   dataDir: DATA_DIR (default: a fresh temp dir, removed by stop()); null leaves it unset
//   cwd:     working directory (default: a fresh temp dir)
export async function startServer(opts = {}) {
  const tries = opts.port === undefined ? 3 : 1;
  for (let attempt = 1; ; attempt++) {
    try {
      return await startOnce(opts);
    } catch (e) {
      // Another process may have taken the "free" port in between; pick another one.
      if (attempt >= tries || !e.portInUse) throw e;
    }
  }
}

async function startOnce(opts) {
  const owned = [];
  const host = opts.host === undefined ? '127.0.0.1' : opts.host;
  const port = opts.port === undefined ? await freePort(host ?? '127.0.0.1') : opts.port;
  let dataDir = opts.dataDir;
  if (dataDir === undefined) {
    dataDir = tmpDir('tarnvale-data-');
    owned.push(dataDir);
  }
  let cwd = opts.cwd;
  if (cwd === undefined) {
    cwd = tmpDir('tarnvale-cwd-');
    owned.push(cwd);
  }
  const env = serviceEnv({
    PANEL_LISTEN: host ?? undefined,
    APP_PORT_WEB: port ?? undefined,
    DATA_DIR: dataDir ?? undefined,
    ...opts.env,
  });
  const proc = spawn(opts.bin ?? BIN, opts.args ?? [], { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  const svc = new Service(proc, { dataDir, ownedDirs: owned });
  svc.cwd = cwd;
  const spawnError = new Promise((_, reject) => proc.on('error', reject));
  try {
    const line = await Promise.race([
      svc.stdout.waitFor(START_LINE, { timeoutMs: opts.timeoutMs ?? 20000 }),
      spawnError,
    ]);
    svc._setAddress(START_LINE.exec(line)[1]);
    // The start line comes before the socket is opened: wait until it accepts.
    await waitListening(svc, opts.timeoutMs ?? 20000);
  } catch (e) {
    await svc.kill();
    for (const d of owned) fs.rmSync(d, { recursive: true, force: true });
    const err = new Error(`tarnvale did not start: ${e.message}\nstderr:\n${svc.stderr.text}`);
    err.portInUse = /in use/i.test(svc.stderr.text);
    throw err;
  }
  return svc;
}

async function waitListening(svc, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (svc.exitStatus) throw new Error(`exited with ${JSON.stringify(svc.exitStatus)}`);
    try {
      const s = await connect(svc.port, svc.host);
      s.destroy();
      return;
    } catch (e) {
      if (Date.now() > deadline) throw e;
      await sleep(20);
    }
  }
}

// Runs the executable to its end: { code, signal, stdout, stderr }. Kills it after timeoutMs.
export function runToExit({ args = [], env = {}, cwd, timeoutMs = 10000, bin } = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(bin ?? BIN, args, { env: serviceEnv(env), cwd: cwd ?? os.tmpdir(), stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    proc.stdout.setEncoding('utf8').on('data', (d) => (stdout += d));
    proc.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
    const timer = setTimeout(() => proc.kill('SIGKILL'), timeoutMs);
    proc.on('error', reject);
    proc.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr, timedOut: signal === 'SIGKILL' });
    });
  });
}

export function connect(port, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const s = net.connect({ port, host });
    s.once('connect', () => {
      s.off('error', reject);
      resolve(s);
    });
    s.once('error', reject);
  });
}

function methodOf(bytes) {
  const s = Buffer.isBuffer(bytes) ? bytes.subarray(0, 16).toString('latin1') : String(bytes).slice(0, 16);
  return s.split(' ', 1)[0];
}

// A raw TCP connection for requests whose exact bytes matter: pipelining, half-sent requests,
// malformed input, interim 100 responses. Reads responses with their exact body bytes
// (Content-Length, chunked or until close).
export class RawConn {
  static async open(port, host = '127.0.0.1') {
    return new RawConn(await connect(port, host));
  }

  constructor(socket) {
    this.socket = socket;
    this.buf = Buffer.alloc(0);
    this.ended = false; // the peer closed its side (or the connection failed)
    this.error = null;
    this._waiters = new Set();
    socket.on('data', (d) => {
      this.buf = Buffer.concat([this.buf, d]);
      this._wake();
    });
    socket.on('end', () => {
      this.ended = true;
      this._wake();
    });
    socket.on('close', () => {
      this.ended = true;
      this._wake();
    });
    socket.on('error', (e) => {
      this.error = e;
      this.ended = true;
      this._wake();
    });
  }

  get localPort() {
    return this.socket.localPort;
  }

  _wake() {
    for (const w of [...this._waiters]) w();
  }

  _more(deadline) {
    return new Promise((resolve, reject) => {
      const ms = deadline - Date.now();
      if (ms <= 0) return reject(new Error('timed out waiting for data'));
      const done = () => {
        clearTimeout(timer);
        this._waiters.delete(done);
        resolve();
      };
      const timer = setTimeout(() => {
        this._waiters.delete(done);
        reject(new Error('timed out waiting for data'));
      }, ms);
      this._waiters.add(done);
    });
  }

  // Resolves once the bytes are handed to the kernel; rejects if the connection failed.
  write(bytes) {
    return new Promise((resolve, reject) => {
      if (this.socket.destroyed) return reject(this.error ?? new Error('connection closed'));
      this.socket.write(bytes, (err) => (err ? reject(err) : resolve()));
    });
  }

  // Half-closes our side: the server sees the end of the request stream.
  end() {
    this.socket.end();
  }

  destroy() {
    this.socket.destroy();
  }

  // Reads one response. `method` matters for HEAD (no body). Interim (1xx) responses are
  // returned like any other; call again for the final one.
  async readResponse({ method = 'GET', timeoutMs = 10000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const parsed = parseResponse(this.buf, { method, eof: this.ended });
      if (parsed) {
        this.buf = this.buf.subarray(parsed.consumed);
        return parsed.response;
      }
      if (this.ended) {
        const why = this.error ? ` (${this.error.code ?? this.error.message})` : '';
        const err = new Error(`connection closed before a full response${why}; had ${JSON.stringify(this.buf.toString('latin1').slice(0, 200))}`);
        err.code = this.error?.code ?? 'ECLOSED';
        err.partial = this.buf;
        throw err;
      }
      await this._more(deadline);
    }
  }

  // Waits until the peer closes; resolves with every unread byte.
  async readToEnd({ timeoutMs = 10000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    while (!this.ended) await this._more(deadline);
    const out = this.buf;
    this.buf = Buffer.alloc(0);
    return out;
  }

  // Whether the peer closes within timeoutMs.
  async closedWithin(timeoutMs) {
    try {
      const deadline = Date.now() + timeoutMs;
      while (!this.ended) await this._more(deadline);
      return true;
    } catch {
      return false;
    }
  }
}

// Parses one HTTP/1.x response from the start of `buf`. Returns null when more bytes are
// needed, else { response, consumed }. With eof, a body without framing ends at the buffer end.
export function parseResponse(buf, { method = 'GET', eof = false } = {}) {
  const headEnd = buf.indexOf('\r\n\r\n');
  if (headEnd < 0) return null;
  const head = buf.subarray(0, headEnd).toString('latin1');
  const [statusLine, ...fieldLines] = head.split('\r\n');
  const m = /^HTTP\/(\d\.\d) (\d{3})(?: (.*))?$/.exec(statusLine);
  if (!m) throw new Error(`bad status line ${JSON.stringify(statusLine)}`);
  const status = Number(m[2]);
  const rawHeaders = fieldLines.map((l) => {
    const i = l.indexOf(':');
    return [l.slice(0, i), l.slice(i + 1).trim()];
  });
  const headers = {};
  for (const [k, v] of rawHeaders) {
    const key = k.toLowerCase();
    headers[key] = key in headers ? `${headers[key]}, ${v}` : v;
  }
  let pos = headEnd + 4;
  const response = { status, version: m[1], reason: m[3] ?? '', headers, rawHeaders, head, body: Buffer.alloc(0) };
  response.text = () => response.body.toString('utf8');
  response.json = () => JSON.parse(response.text());
  if (status < 200 || status === 204 || status === 304 || method === 'HEAD') {
    return { response, consumed: pos };
  }
  const te = headers['transfer-encoding'];
  if (te && /chunked\s*$/i.test(te)) {
    const chunks = [];
    for (;;) {
      const lineEnd = buf.indexOf('\r\n', pos);
      if (lineEnd < 0) return null;
      const size = parseInt(buf.subarray(pos, lineEnd).toString('latin1').split(';')[0], 16);
      if (Number.isNaN(size)) throw new Error('bad chunk size line');
      pos = lineEnd + 2;
      if (size === 0) {
        // Trailer fields, then an empty line.
        for (;;) {
          const e = buf.indexOf('\r\n', pos);
          if (e < 0) return null;
          const empty = e === pos;
          pos = e + 2;
          if (empty) break;
        }
        response.body = Buffer.concat(chunks);
        response.chunked = true;
        return { response, consumed: pos };
      }
      if (buf.length < pos + size + 2) return null;
      chunks.push(buf.subarray(pos, pos + size));
      pos += size + 2;
    }
  }
  if (headers['content-length'] !== undefined) {
    const n = Number(headers['content-length']);
    if (buf.length < pos + n) return null;
    response.body = Buffer.from(buf.subarray(pos, pos + n));
    return { response, consumed: pos + n };
  }
  if (!eof) return null;
  response.body = Buffer.from(buf.subarray(pos));
  return { response, consumed: buf.length };
}

// fetch-like request over node:http on a fresh connection (no pooling, no redirects).
// Resolves { status, headers, body: Buffer, text(), json() }.
export function request({ host = '127.0.0.1', port, path: p = '/', method = 'GET', headers = {}, body, timeoutMs = 15000 }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host, port, path: p, method, headers, agent: false, timeout: timeoutMs }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('error', reject);
      res.on('end', () => {
        const b = Buffer.concat(chunks);
        resolve({
          status: res.statusCode,
          headers: res.headers,
          rawHeaders: res.rawHeaders,
          body: b,
          text: () => b.toString('utf8'),
          json: () => JSON.parse(b.toString('utf8')),
        });
      });
    });
    req.on('timeout', () => req.destroy(new Error(`request ${method} ${p} timed out`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// Duration text as the access log writes it: under a second in the largest of ns, µs and ms
// that leaves a whole part, the exact fraction without trailing zeros (850ns, 1.5µs,
// 12.345678ms); from a second on as hours, minutes and seconds (2m0.25s, 1h0m5s).
export const DURATION = /^-?(0s|[1-9]\d{0,2}ns|[1-9]\d{0,2}(\.\d{0,2}[1-9])?µs|[1-9]\d{0,2}(\.\d{0,5}[1-9])?ms|((\d+h)?\d{1,2}m|\d+h\d{1,2}m)?\d{1,2}(\.\d{0,8}[1-9])?s)$/;

// RFC 3339 with whole seconds and Z or ±hh:mm.
export const RFC3339 = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$/;

// Unix time in nanoseconds, as a BigInt.
export function nowNs() {
  return BigInt(Date.now()) * 1000000n;
}
