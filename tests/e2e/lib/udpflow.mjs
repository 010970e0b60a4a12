// A second flow of known rate, for tests that look at the other traffic on a line: UDP
// datagrams from `from` to `to`, paced to `mbps` as counted on the wire (payload and the UDP, IP
// and Ethernet headers), and a receiver that counts what arrives, so a test can take the rate
// that really got through over any stretch of time.
//
//   const flow = await startUdpFlow({ from: '10.9.0.2', to: '10.9.0.1', mbps: 5 });
//   const m = flow.mark();  …  flow.mbpsSince(m);  …  flow.close();

import dgram from 'node:dgram';

const PAYLOAD = 1200;
const HEADERS = 8 + 20 + 14;

function bound(address, port) {
  const s = dgram.createSocket('udp4');
  return new Promise((resolve, reject) => {
    s.once('error', reject);
    s.bind(port, address, () => resolve(s));
  });
}

export async function startUdpFlow({ from, to, port = 9999, mbps }) {
  const rx = await bound(to, port);
  const tx = await bound(from, 0);
  let received = 0;
  rx.on('message', (m) => {
    received += m.length + HEADERS;
  });
  tx.on('error', () => {});
  const payload = Buffer.alloc(PAYLOAD);
  const start = performance.now();
  let sent = 0;
  // Each tick sends what is due by then, so a late timer catches up instead of falling behind.
  const timer = setInterval(() => {
    const due = ((performance.now() - start) / 1000) * ((mbps * 1e6) / 8);
    while (sent + PAYLOAD + HEADERS <= due) {
      tx.send(payload, port, to);
      sent += PAYLOAD + HEADERS;
    }
  }, 5);
  return {
    mark: () => ({ bytes: received, at: performance.now() }),
    mbpsSince: (m) => ((received - m.bytes) * 8) / 1e6 / ((performance.now() - m.at) / 1000),
    close() {
      clearInterval(timer);
      tx.close();
      rx.close();
    },
  };
}
