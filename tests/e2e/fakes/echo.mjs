// Fake public-IP echo services at the hosts the service has built in: Tencent's checktime
// (https on 443 and plain http on 80, same host), LeTV's echo and QQ news' ip2city, over TLS
// from the test authority. Each answers as its `answer` function says, changeable between
// tests; Tencent's gets the try number (1-4) worked out from scheme and query.
//
//   const echo = await startEchoServices(ca);
//   echo.tencent.answer = (t) => (t === 2 ? ok('QZOutputJson={"ip":"203.0.113.9"};') : status(500, '{"ip":"1.1.1.1"}'));
//   echo.letv.answer = () => ok('{"host":"","remote":"203.0.113.9"}');

import { startFake } from '../lib/fake.mjs';

export const ECHO = {
  tencent: { host: 'vv.video.qq.com', address: '127.0.0.30' },
  letv: { host: 'g3.letv.com', address: '127.0.0.31' },
  qq: { host: 'r.inews.qq.com', address: '127.0.0.32' },
};

export const ok = (body, type = 'text/plain') => ({ status: 200, body, type });
export const status = (code, body = '', type = 'text/plain') => ({ status: code, body, type });
export const stall = () => ({ stall: true });
export const fail = () => status(500, 'down');

// The four tries, in the order the service makes them.
export function tencentTry(info, tls) {
  const otype = info.query.get('otype');
  if (tls && otype === 'ojson') return 1;
  if (!tls && otype === 'ojson') return 2;
  if (tls && otype === 'json') return 3;
  if (tls && otype === null) return 4;
  return 0;
}

function reply(res, a) {
  if (!a || a.stall) return;
  res.writeHead(a.status, { 'content-type': a.type ?? 'text/plain' });
  res.end(a.body);
}

// `at(address)` gives the address each service really listens on (default: its own).
export async function startEchoServices(ca, { at = (a) => a } = {}) {
  const services = {};
  for (const [name, s] of Object.entries(ECHO)) services[name] = { ...s, address: at(s.address), answer: fail, fakes: [] };

  const t = services.tencent;
  const tencentCert = ca.issue([t.host]);
  t.fakes.push(await startFake({ addresses: [t.address], port: 443, tls: tencentCert, handler: (req, res, info) => {
    info.try = tencentTry(info, true);
    reply(res, info.path === '/checktime' ? t.answer(info.try, info) : status(404));
  } }));
  t.fakes.push(await startFake({ addresses: [t.address], port: 80, handler: (req, res, info) => {
    info.try = tencentTry(info, false);
    reply(res, info.path === '/checktime' ? t.answer(info.try, info) : status(404));
  } }));

  const paths = { letv: '/r', qq: '/api/ip2city' };
  for (const name of ['letv', 'qq']) {
    const s = services[name];
    s.fakes.push(await startFake({ addresses: [s.address], port: 443, tls: ca.issue([s.host]), handler: (req, res, info) => {
      reply(res, info.path === paths[name] ? s.answer(info) : status(404));
    } }));
  }

  for (const s of Object.values(services)) {
    Object.defineProperty(s, 'requests', { get: () => s.fakes.flatMap((f) => f.requests).sort((a, b) => a.seq - b.seq) });
  }
  return {
    ...services,
    hosts: () => Object.fromEntries(Object.values(services).map((s) => [s.host, s.address])),
    reset() {
      for (const s of Object.values(services)) {
        s.answer = fail;
        for (const f of s.fakes) f.requests.length = 0;
      }
    },
    requestCount: () => Object.values(services).reduce((n, s) => n + s.requests.length, 0),
    close: () => Promise.all(Object.values(services).flatMap((s) => s.fakes.map((f) => f.close()))),
  };
}
