// Requests and readings of the page, in node: exact history IDs, the event-stream reader, and
// JSON requests against a small loopback server standing in for the page's origin.

import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { api, parseEventBlock, parseJsonExactIds, readEventStream, requestJson } from '../../web/api.js';

// A body that delivers these byte chunks one by one.
function bodyOf(chunks) {
  const enc = new TextEncoder();
  return new ReadableStream({
    start(c) {
      for (const ch of chunks) c.enqueue(typeof ch === 'string' ? enc.encode(ch) : ch);
      c.close();
    },
  });
}

async function collect(body) {
  const out = [];
  for await (const ev of readEventStream(body)) out.push(ev);
  return out;
}

describe('parseJsonExactIds', () => {
  test('the integer value of every "id" key keeps its digits; everything else parses as JSON', () => {
    const cases = [
      [
        '{"records":[{"id":1765791234567890123,"type":"lan","isp":"\\"id\\":5","upload_mbps":1e+21},{"id" : -9223372036854775808},{"ID":7}],"id":12}',
        { records: [{ id: '1765791234567890123', type: 'lan', isp: '"id":5', upload_mbps: 1e21 }, { id: '-9223372036854775808' }, { ID: 7 }], id: '12' },
      ],
      // Not integers: left to JSON.parse.
      ['{"id":1.5,"x":{"id":2e3}}', { id: 1.5, x: { id: 2000 } }],
      // "id" as a value, or a string id, is no key of an id number.
      ['["id",9007199254740993,{"a":"id","b":9007199254740993}]', ['id', 9007199254740992, { a: 'id', b: 9007199254740992 }]],
      ['{"id":"1765791234567890123"}', { id: '1765791234567890123' }],
      // Escapes inside strings, a backslash right before the closing quote.
      ['{"note":"a\\\\","id":\n\t1765791234567890123}', { note: 'a\\', id: '1765791234567890123' }],
      ['{"records":[]}', { records: [] }],
      ['null', null],
    ];
    for (const [text, want] of cases) assert.deepEqual(parseJsonExactIds(text), want, text);
  });

  test('text that is not JSON throws', () => {
    for (const bad of ['', '{"records":[', 'not json', '{"id":12']) {
      assert.throws(() => parseJsonExactIds(bad), SyntaxError, bad);
    }
  });
});

describe('event stream', () => {
  test('parseEventBlock: the last line of each kind wins; a block without a type is none', () => {
    const cases = [
      ['event: result\ndata: {"a":1}', { type: 'result', data: '{"a":1}' }],
      ['event: a\nevent: b\ndata: 1\ndata: 2', { type: 'b', data: '2' }],
      ['data: 1\nevent: complete', { type: 'complete', data: '1' }],
      ['event: \ndata: {}', { type: '', data: '{}' }],
      ['event: x', { type: 'x', data: '' }],
      [': comment\ndata: 1', null],
      ['event:x\ndata: 1', null],
      ['', null],
    ];
    for (const [block, want] of cases) assert.deepEqual(parseEventBlock(block), want, JSON.stringify(block));
  });

  test('readEventStream: events across chunk edges, split characters, skipped blocks, a dropped tail', async () => {
    const text = 'event: endpoint\ndata: {"d":"杭州 电信"}\n\n: keep-alive\n\nevent: progress\ndata: {"mbps":1}\n\nevent: complete\ndata: {}\n\nevent: tail\ndata: {}';
    const want = [
      { type: 'endpoint', data: { d: '杭州 电信' } },
      { type: 'progress', data: { mbps: 1 } },
      { type: 'complete', data: {} },
    ];
    const bytes = new TextEncoder().encode(text);
    // Whole, byte by byte (multi-byte characters split), and at every single cut.
    assert.deepEqual(await collect(bodyOf([bytes])), want);
    assert.deepEqual(await collect(bodyOf([...bytes].map((b) => Uint8Array.of(b)))), want);
    for (let cut = 1; cut < bytes.length; cut++) {
      assert.deepEqual(await collect(bodyOf([bytes.subarray(0, cut), bytes.subarray(cut)])), want, `cut at ${cut}`);
    }
  });

  test('readEventStream: events before a data text that is not JSON arrive, then the reading throws', async () => {
    const seen = [];
    const body = bodyOf(['event: result\ndata: {"a":1}\n\nevent: progress\ndata: {not json}\n\nevent: result\ndata: {"b":2}\n\n']);
    await assert.rejects(async () => {
      for await (const ev of readEventStream(body)) seen.push(ev);
    }, SyntaxError);
    assert.deepEqual(seen, [{ type: 'result', data: { a: 1 } }]);
  });

  test('readEventStream: a body without a blank line yields nothing', async () => {
    assert.deepEqual(await collect(bodyOf(['{"error":"test already running"}\n'])), []);
  });
});

describe('requests on the page origin', () => {
  let server;
  const seen = [];
  before(async () => {
    server = http.createServer((req, res) => {
      seen.push({ url: req.url, cache: req.headers['cache-control'] ?? null });
      const replies = {
        '/ok': [200, '{"id":1765791234567890123,"n":1}'],
        '/teapot': [418, '{"id":5}'],
        '/text': [200, 'not json'],
      };
      const [status, body] = replies[req.url] ?? [404, '404 page not found\n'];
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(body);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    // The page's own origin, as the browser's location gives it.
    globalThis.location = { protocol: 'http:', host: `127.0.0.1:${server.address().port}` };
  });
  after(() => {
    delete globalThis.location;
    server.close();
  });

  test('api: the page scheme and host before the path', () => {
    assert.equal(api('/api/status'), `http://${globalThis.location.host}/api/status`);
  });

  test('requestJson: plain, exact IDs, success only', async () => {
    assert.deepEqual(await requestJson('/ok'), { id: Number('1765791234567890123'), n: 1 }, 'a plain read rounds');
    assert.deepEqual(await requestJson('/ok', undefined, { exactIds: true }), { id: '1765791234567890123', n: 1 });
    // A failure status is read like any reply unless only successes count.
    assert.deepEqual(await requestJson('/teapot'), { id: 5 });
    await assert.rejects(requestJson('/teapot', undefined, { okOnly: true }), /status 418/);
    await assert.rejects(requestJson('/text'), SyntaxError);
    await assert.rejects(requestJson('/text', undefined, { exactIds: true }), SyntaxError);
    seen.length = 0;
    await requestJson('/ok', { cache: 'no-store' });
    assert.equal(seen[0].cache, 'no-cache', 'no-store asks past every cache');
  });
});
