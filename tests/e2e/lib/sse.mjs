// Reads a server-sent event stream of the service as its frames arrive; each event keeps the
// time it arrived (`at`, Date.now()).

import http from 'node:http';

export const FRAME = /^event: ([a-z]+)\ndata: ([^\n]*)\n\n/;

// Opens the event stream (of the WAN test unless `path` names another) and parses frames as they
// arrive. `abort()` closes the connection.
export function openStream(svc, query = '', { path = '/api/wan/test' } = {}) {
  const s = { events: [], raw: '', status: 0, headers: {}, ended: false };
  const waiters = new Set();
  const poke = () => {
    for (const w of waiters) w();
  };
  s.done = new Promise((resolve, reject) => {
    s.req = http.get({ host: svc.host, port: svc.port, path: `${path}${query}`, agent: false }, (res) => {
      s.status = res.statusCode;
      s.headers = res.headers;
      res.setEncoding('utf8');
      let pending = '';
      res.on('data', (chunk) => {
        s.raw += chunk;
        pending += chunk;
        let m;
        while ((m = FRAME.exec(pending))) {
          s.events.push({ name: m[1], data: m[2], json: m[2] === '' ? null : JSON.parse(m[2]), at: Date.now() });
          pending = pending.slice(m[0].length);
        }
        poke();
      });
      res.on('end', () => {
        s.ended = true;
        s.rest = pending;
        poke();
        resolve(s);
      });
      res.on('error', () => resolve(s));
    });
    s.req.on('error', (e) => (s.aborted ? resolve(s) : reject(e)));
  });
  s.waitFor = (pred, timeoutMs = 30000) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        waiters.delete(check);
        reject(new Error(`no matching event; got ${s.events.map((e) => e.name).join(',')}`));
      }, timeoutMs);
      const check = () => {
        const e = s.events.find(pred);
        if (e || s.ended) {
          clearTimeout(timer);
          waiters.delete(check);
          e ? resolve(e) : reject(new Error(`stream ended; got ${s.events.map((x) => x.name).join(',')}`));
        }
      };
      waiters.add(check);
      check();
    });
  s.abort = () => {
    s.aborted = true;
    s.req.destroy();
  };
  return s;
}
