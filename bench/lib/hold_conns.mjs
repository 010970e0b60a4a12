// Load for bench/connections.sh: IDLE keep-alive connections (each serves one request, then
// stays open) and SLOW clients that send a request header one byte a second and never finish
// it. Prints "ready" once all are open, then a JSON line of what became of them when stdin
// closes (or after SECONDS).
// Usage: node hold_conns.mjs PORT IDLE SLOW SECONDS [LOCAL_ADDRESS]

import net from 'node:net';

const [port, idleN, slowN, seconds] = process.argv.slice(2, 6).map(Number);
const localAddress = process.argv[6] ?? '127.0.0.1';
const REQUEST = 'GET /api/status HTTP/1.1\r\nHost: bench\r\n\r\n';
const SLOW_HEADER = 'GET /api/status HTTP/1.1\r\nHost: bench\r\nX-Slow: ' + 'a'.repeat(200) + '\r\n\r\n';

const stats = { idle_open: 0, idle_closed_by_server: 0, idle_failed: 0, slow_open: 0, slow_closed_by_server: 0, slow_answered: 0, slow_failed: 0 };
const sockets = [];

function open() {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1', localAddress });
    s.once('connect', () => resolve(s));
    s.once('error', () => resolve(null));
  });
}

async function openIdle() {
  const s = await open();
  if (!s) {
    stats.idle_failed++;
    return;
  }
  sockets.push(s);
  await new Promise((resolve) => {
    let got = '';
    s.on('data', (d) => {
      got += d.toString('latin1');
      if (got.includes('\r\n\r\n')) resolve();
    });
    s.on('error', () => {});
    s.on('close', () => {
      stats.idle_open--;
      stats.idle_closed_by_server++;
      resolve();
    });
    stats.idle_open++;
    s.write(REQUEST);
  });
}

async function openSlow() {
  const s = await open();
  if (!s) {
    stats.slow_failed++;
    return;
  }
  sockets.push(s);
  stats.slow_open++;
  s.on('data', () => stats.slow_answered++);
  s.on('error', () => {});
  s.on('close', () => {
    stats.slow_open--;
    stats.slow_closed_by_server++;
  });
  return s;
}

const slow = [];
for (let done = 0; done < idleN; done += 250) {
  await Promise.all(Array.from({ length: Math.min(250, idleN - done) }, openIdle));
}
for (let done = 0; done < slowN; done += 250) {
  slow.push(...(await Promise.all(Array.from({ length: Math.min(250, slowN - done) }, openSlow))));
}
let sent = 0;
const drip = setInterval(() => {
  if (sent >= SLOW_HEADER.length - 1) return; // the header never ends
  const byte = SLOW_HEADER[sent++];
  for (const s of slow) if (s && !s.destroyed) s.write(byte);
}, 1000);
console.log('ready');

const finish = () => {
  clearInterval(drip);
  console.log(JSON.stringify({ ...stats, slow_bytes_sent: sent }));
  for (const s of sockets) s.destroy();
  process.exit(0);
};
process.stdin.on('close', finish);
process.stdin.resume();
setTimeout(finish, seconds * 1000);
