// Fake DNS-over-HTTPS JSON resolvers at the two resolver hosts the service has built in, over
// TLS from the test authority. Each answers as its `mode` says, changeable between tests.
//
//   const doh = await startResolvers(ca);
//   doh.cloudflare.mode = { body: answerJSON(['127.0.0.2']) };
//   doh.alidns.mode = { body: listJSON(['127.0.0.3']), delayMs: 200 };
//   doh.cloudflare.requests   // what it saw (lib/fake.mjs)

import { startFake } from '../lib/fake.mjs';

export const RESOLVERS = {
  cloudflare: { host: 'cloudflare-dns.com', address: '127.0.0.20', path: '/dns-query' },
  alidns: { host: 'dns.alidns.com', address: '127.0.0.21', path: '/resolve' },
};

// The first answer form: {"Status":0,"Answer":[{name,type,TTL,data}…]}, optionally with a
// CNAME record first.
export function answerJSON(ips, { cname } = {}) {
  const answer = [];
  if (cname) answer.push({ name: 'mensura.cdn-apple.com.', type: 5, TTL: 60, data: cname });
  for (const ip of ips) answer.push({ name: cname ?? 'mensura.cdn-apple.com.', type: 1, TTL: 60, data: ip });
  return JSON.stringify({ Status: 0, TC: false, Question: [{ name: 'mensura.cdn-apple.com.', type: 1 }], Answer: answer });
}

// The second form: a list of texts.
export function listJSON(ips) {
  return JSON.stringify(ips);
}

// mode: { status = 200, body = '', delayMs = 0, stall = false, endless = false }
// `endless` streams a never-ending body of blanks after `body`.
function handlerFor(resolver) {
  return async (req, res) => {
    const m = resolver.mode;
    if (m.stall) return; // never answers; the client gives up
    if (m.delayMs) await new Promise((r) => setTimeout(r, m.delayMs));
    res.writeHead(m.status ?? 200, { 'content-type': 'application/json' });
    if (!m.endless) {
      res.end(m.body ?? '');
      return;
    }
    res.on('error', () => {});
    const pad = Buffer.alloc(64 * 1024, ' ');
    res.write(m.body ?? '');
    const pump = () => {
      while (!res.destroyed && res.write(pad));
      if (!res.destroyed) res.once('drain', pump);
    };
    pump();
  };
}

// `at(address)` gives the address each resolver really listens on (default: its own).
export async function startResolvers(ca, { at = (a) => a } = {}) {
  const out = {};
  for (const [name, r] of Object.entries(RESOLVERS)) {
    const resolver = { ...r, address: at(r.address), mode: {} };
    resolver.fake = await startFake({ addresses: [resolver.address], port: 443, tls: ca.issue([r.host]), handler: handlerFor(resolver) });
    Object.defineProperty(resolver, 'requests', { get: () => resolver.fake.requests });
    out[name] = resolver;
  }
  out.hosts = () => Object.fromEntries(Object.keys(RESOLVERS).map((n) => [out[n].host, out[n].address]));
  out.reset = () => {
    for (const name of Object.keys(RESOLVERS)) {
      out[name].mode = {};
      out[name].fake.requests.length = 0;
    }
  };
  out.close = () => Promise.all(Object.keys(RESOLVERS).map((n) => out[n].fake.close()));
  return out;
}
