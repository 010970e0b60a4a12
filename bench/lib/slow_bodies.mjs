// Load for bench/connections.sh: N clients that POST a JSON body of a declared length, send its
// first bytes and then one byte a second, never finishing it. Prints "ready" once all have sent
// their head, then a JSON line of what became of them when stdin closes (or after SECONDS).
// Usage: node slow_bodies.mjs PORT N SECONDS [LOCAL_ADDRESS]

import net from 'node:net';

const [port, n, seconds] = process.argv.slice(2, 5).map(Number);
const localAddress = process.argv[5] ?? '127.0.0.1';
const LENGTH = 65536;
const HEAD = `POST /api/history HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: ${LENGTH}\r\n\r\n{"type":"`;

const stats = { open: 0, closed_by_server: 0, answered: 0, failed: 0 };
const sockets = [];

function openOne() {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1', localAddress });
    s.once('error', () => {
      stats.failed++;
      resolve(null);
    });
    s.once('connect', () => {
      stats.open++;
      s.on('data', () => stats.answered++);
      s.on('error', () => {});
      s.on('close', () => {
        stats.open--;
        stats.closed_by_server++;
      });
      s.write(HEAD, () => resolve(s));
    });
  });
}

for (let done = 0; done < n; done += 250) {
  sockets.push(...(await Promise.all(Array.from({ length: Math.min(250, n - done) }, openOne))));
}
let sent = 0;
const drip = setInterval(() => {
  if (sent >= LENGTH - 20) return; // the body never ends
  sent++;
  for (const s of sockets) if (s && !s.destroyed) s.write('a');
}, 1000);
console.log('ready');

const finish = () => {
  clearInterval(drip);
  console.log(JSON.stringify({ ...stats, body_bytes_dripped: sent }));
  for (const s of sockets) if (s) s.destroy();
  process.exit(0);
};
process.stdin.on('close', finish);
process.stdin.resume();
setTimeout(finish, seconds * 1000);
