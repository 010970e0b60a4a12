// Fake IP-information services at the hosts the service has built in: Baidu's open-data IP
// location API (https) and ip-api's JSON service (plain http on 80). Each answers as its
// `answer` function says (given the address asked about, '' for the caller's own), changeable
// between tests.
//
//   const info = await startInfoServices(ca);
//   info.baidu.answer = (ip) => json({ status: '0', data: [{ location: 'Here', origip: ip }] });
//   info.ipapi.answer = (ip) => json({ status: 'fail', message: 'reserved range' });
//   info.baidu.answer = () => ({ ...json({ status: '0', data: [] }), delayMs: 2000 });  // a slow one

import { startFake } from '../lib/fake.mjs';

export const INFO = {
  baidu: { host: 'opendata.baidu.com', address: '127.0.0.40' },
  ipapi: { host: 'ip-api.com', address: '127.0.0.41' },
};

export const json = (value, status = 200) => ({ status, body: typeof value === 'string' ? value : JSON.stringify(value), type: 'application/json' });
export const fail = () => ({ status: 503, body: 'unavailable', type: 'text/plain' });

function reply(res, a) {
  if (!a || a.stall) return;
  if (a.delayMs) {
    setTimeout(() => reply(res, { ...a, delayMs: 0 }), a.delayMs);
    return;
  }
  if (res.destroyed || res.stream?.destroyed || res.writableEnded) return; // the client gave up meanwhile
  res.writeHead(a.status, { 'content-type': a.type ?? 'application/json' });
  res.end(a.body);
}

// `at(address)` gives the address each service really listens on (default: its own).
export async function startInfoServices(ca, { at = (a) => a } = {}) {
  const baidu = { ...INFO.baidu, address: at(INFO.baidu.address), answer: fail };
  const ipapi = { ...INFO.ipapi, address: at(INFO.ipapi.address), answer: fail };
  baidu.fake = await startFake({ addresses: [baidu.address], port: 443, tls: ca.issue([baidu.host]), handler: (req, res, info) => {
    // The address asked about, '' without a query parameter.
    info.ip = info.query.get('query') ?? '';
    reply(res, info.path === '/api.php' ? baidu.answer(info.ip, info) : { status: 404, body: '' });
  } });
  ipapi.fake = await startFake({ addresses: [ipapi.address], port: 80, handler: (req, res, info) => {
    info.ip = info.path.startsWith('/json/') ? decodeURIComponent(info.path.slice('/json/'.length)) : null;
    reply(res, info.ip !== null ? ipapi.answer(info.ip, info) : { status: 404, body: '' });
  } });
  for (const s of [baidu, ipapi]) Object.defineProperty(s, 'requests', { get: () => s.fake.requests });
  return {
    baidu,
    ipapi,
    hosts: () => Object.fromEntries([baidu, ipapi].map((s) => [s.host, s.address])),
    reset() {
      for (const s of [baidu, ipapi]) {
        s.answer = fail;
        s.fake.requests.length = 0;
      }
    },
    requestCount: () => baidu.requests.length + ipapi.requests.length,
    close: () => Promise.all([baidu.fake.close(), ipapi.fake.close()]),
  };
}
