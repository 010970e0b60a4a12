// A fake measurement service: the large download object, the upload sink and the small latency
// object, over TLS (HTTP/2 with HTTP/1.1 fallback, or HTTP/1.1 only) on several loopback
// addresses. Each address can misbehave in its own way, so one round can meet every fault.
//
//   const svc = await startMeasureService({
//     tls: ca.issue(['mensura.cdn-apple.com']),
//     addresses: ['127.0.0.2', '127.0.0.3'],
//     faults: { '127.0.0.3': 'reset' },
//   });
//   svc.connections   // [{ local, remote, servername, alpn }] per TLS connection
//   svc.uploads       // [{ local, httpVersion, headers, bytes, complete }] per finished PUT
//   svc.requests      // every request (see lib/fake.mjs)
//
// Faults: 'reset' (1 MiB of the body, then a reset), 'stall' (never answers), '404' and '500'
// (that status at once), 'error' (404 to a GET, 500 to an upload once 10 MB have arrived),
// '413' (an upload sink capping bodies at `bodyCap` bytes, 1 MB unless given, as nginx's
// client_max_body_size does: 413 for a declared length above it or once more has arrived),
// 'loop' (redirects to itself), 'trickle' (a few bytes, then silence).

import http2 from 'node:http2';
import { startFake } from '../lib/fake.mjs';

export const PATHS = {
  large: '/api/v1/gm/large',
  slurp: '/api/v1/gm/slurp',
  small: '/api/v1/gm/small',
};

const ZEROS = Buffer.alloc(256 * 1024);

function addressOf(info) {
  return info.local.slice(0, info.local.lastIndexOf(':')).replace(/^::ffff:/, '');
}

// Cuts an answer short: a TCP reset on HTTP/1.1, a stream reset on HTTP/2.
function cut(req) {
  if (req.stream) req.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
  else req.socket.resetAndDestroy();
}

// Writes zeros until `limit` bytes (Infinity: until the client goes away).
function streamZeros(req, res, limit, onLimit) {
  let sent = 0;
  const pump = () => {
    while (sent < limit && !res.destroyed && !res.writableEnded) {
      const n = Math.min(ZEROS.length, limit - sent);
      sent += n;
      if (!res.write(n === ZEROS.length ? ZEROS : ZEROS.subarray(0, n))) {
        res.once('drain', pump);
        return;
      }
    }
    if (sent >= limit && !res.writableEnded) onLimit();
  };
  res.on('error', () => {});
  pump();
}

export async function startMeasureService({ tls, addresses, port = 443, http2: h2 = true, faults = {}, smallBody = 'x'.repeat(32), bodyCap = 1_000_000 }) {
  const uploads = [];
  const connections = [];
  const faultOf = (info) => faults[addressOf(info)];

  // The faults every object shares; 'done' when the answer is already given.
  const common = (req, res, info) => {
    const f = faultOf(info);
    if (f === '404' || f === '500' || f === 'error') {
      res.writeHead(f === '500' ? 500 : 404, { 'content-type': 'text/plain' });
      res.end(`fault ${f}\n`);
      return 'done';
    }
    if (f === 'loop') {
      res.writeHead(302, { location: info.url });
      res.end();
      return 'done';
    }
    return f;
  };

  const fake = await startFake({
    addresses,
    port,
    tls,
    http2: h2,
    routes: {
      [PATHS.large]: (req, res, info) => {
        const f = faultOf(info);
        if (f === 'stall') return;
        if (common(req, res, info) === 'done') return;
        res.writeHead(200, { 'content-type': 'application/octet-stream' });
        if (f === 'trickle') {
          res.write(ZEROS.subarray(0, 1000));
          return;
        }
        if (f === 'reset') return streamZeros(req, res, 1 << 20, () => setTimeout(() => cut(req), 20));
        const size = Number(info.query.get('size') ?? Infinity);
        streamZeros(req, res, size, () => res.end());
      },
      [PATHS.slurp]: (req, res, info) => {
        const f = faultOf(info);
        if (f === 'stall') return;
        const rec = { local: addressOf(info), httpVersion: req.httpVersion, headers: req.headers, bytes: 0, complete: false };
        uploads.push(rec);
        req.on('data', (d) => {
          rec.bytes += d.length;
        });
        req.on('error', () => {});
        if (f === '413') {
          const refuse = () => {
            if (res.headersSent) return;
            res.writeHead(413, { 'content-type': 'text/plain', ...(req.stream ? {} : { connection: 'close' }) });
            res.end('too large\n');
          };
          if (Number(req.headers['content-length'] ?? 0) > bodyCap) return refuse();
          req.on('data', () => {
            if (rec.bytes > bodyCap) refuse();
          });
          req.on('end', () => {
            if (res.headersSent) return;
            rec.complete = true;
            res.writeHead(200, { 'content-type': 'application/json' });
            res.end(JSON.stringify({ bytes: rec.bytes }));
          });
          return;
        }
        if (f === 'error') {
          // Refuses once 10 MB have arrived.
          req.on('data', () => {
            if (rec.bytes >= 10_000_000 && !res.headersSent) {
              res.writeHead(500, { 'content-type': 'text/plain', ...(req.stream ? {} : { connection: 'close' }) });
              res.end('full\n');
            }
          });
          return;
        }
        if (common(req, res, info) === 'done') return;
        req.on('end', () => {
          rec.complete = true;
          res.writeHead(200, { 'content-type': 'application/json' });
          res.end(JSON.stringify({ bytes: rec.bytes }));
        });
      },
      [PATHS.small]: (req, res, info) => {
        const f = faultOf(info);
        if (f === 'stall') return;
        if (common(req, res, info) === 'done') return;
        if (f === 'trickle') {
          res.writeHead(200);
          res.write('x');
          return;
        }
        res.writeHead(200, { 'content-type': 'text/plain' });
        res.end(smallBody);
      },
    },
  });
  for (const srv of fake.servers) {
    srv.on('secureConnection', (s) => {
      connections.push({
        local: s.localAddress.replace(/^::ffff:/, ''),
        remote: s.remoteAddress.replace(/^::ffff:/, ''),
        servername: s.servername,
        alpn: s.alpnProtocol,
      });
    });
  }
  return {
    ...fake,
    uploads,
    connections,
    url(name, host = 'mensura.cdn-apple.com') {
      return `https://${host}${port === 443 ? '' : `:${fake.port}`}${PATHS[name]}`;
    },
  };
}
