// Base for fake outside services: an HTTPS server (HTTP/2 with HTTP/1.1 fallback) or a plain
// HTTP server, bound to given loopback addresses, that records every request it sees. Map the
// outside host names to those addresses with netns.setHosts() inside the test namespace.
//
//   const fake = await startFake({
//     addresses: ['127.0.0.2', '127.0.0.3'], port: 443, tls: ca.issue(['svc.example']),
//     routes: { '/small': (req, res) => res.end('ok') },
//   });
//   fake.requests  // [{ method, path, url, headers, httpVersion, local, remote, time, seq }]
//   fake.maxInFlight  // most requests open at once (answered or abandoned ends one)
//   await fake.close();

import http from 'node:http';
import http2 from 'node:http2';

// Orders requests seen by different fakes: two may arrive within one millisecond.
let sequence = 0;

// routes: { '/path': handler } matched on the path without the query, or
// handler: (req, res, info) => … for everything. Unmatched requests answer 404.
export async function startFake({ addresses = ['127.0.0.1'], port = 0, tls = null, http2: h2 = true, routes = {}, handler } = {}) {
  const requests = [];
  const sockets = new Set();
  const servers = [];
  const load = { inFlight: 0, maxInFlight: 0 };

  const serve = (req, res) => {
    load.inFlight++;
    load.maxInFlight = Math.max(load.maxInFlight, load.inFlight);
    res.once('close', () => load.inFlight--);
    const url = new URL(req.url, 'http://fake');
    const info = {
      method: req.method,
      url: req.url,
      path: url.pathname,
      query: url.searchParams,
      headers: req.headers,
      httpVersion: req.httpVersion,
      local: `${req.socket.localAddress}:${req.socket.localPort}`,
      remote: `${req.socket.remoteAddress}:${req.socket.remotePort}`,
      time: Date.now(),
      seq: ++sequence,
    };
    requests.push(info);
    const h = routes[url.pathname] ?? handler;
    if (!h) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found\n');
      return;
    }
    Promise.resolve()
      .then(() => h(req, res, info))
      .catch((e) => {
        if (!res.headersSent) res.writeHead(500);
        res.end(String(e));
      });
  };

  let bound = port;
  for (const address of addresses) {
    let server;
    if (tls && h2) server = http2.createSecureServer({ cert: tls.cert, key: tls.key, allowHTTP1: true }, serve);
    else if (tls) server = (await import('node:https')).createServer({ cert: tls.cert, key: tls.key }, serve);
    else server = http.createServer(serve);
    server.on('connection', (s) => {
      sockets.add(s);
      s.on('close', () => sockets.delete(s));
    });
    // Clients that give up mid-handshake are normal here.
    server.on('tlsClientError', () => {});
    server.on('sessionError', () => {});
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(bound, address, () => {
        server.off('error', reject);
        resolve();
      });
    });
    bound = server.address().port; // one port for all addresses
    servers.push(server);
  }

  return {
    port: bound,
    addresses,
    requests,
    servers,
    get inFlight() {
      return load.inFlight;
    },
    get maxInFlight() {
      return load.maxInFlight;
    },
    resetLoad() {
      load.maxInFlight = load.inFlight;
    },
    // Requests seen for a path.
    requestsFor(p) {
      return requests.filter((r) => r.path === p);
    },
    async close() {
      for (const s of sockets) s.destroy();
      await Promise.all(servers.map((srv) => new Promise((r) => srv.close(() => r()))));
    },
  };
}
