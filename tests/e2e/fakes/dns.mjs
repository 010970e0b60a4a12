// A tiny local DNS responder (dnsmasq) for the system-resolver path: it answers A records from
// a fixed table and nothing else, and logs every query with its source address. Point the
// namespace's /etc/resolv.conf at it with netns.setResolvConf(dns.resolvConf()).
//
//   const dns = await startDns({ 'mensura.cdn-apple.com': '127.0.0.4' });
//   dns.queries   // [{ name, type, from }]
//   await dns.stop();

import { spawn } from 'node:child_process';

export const DNS_ADDRESS = '127.0.0.53';

export async function startDns(records = {}, { address = DNS_ADDRESS } = {}) {
  const args = [
    '--keep-in-foreground', '--conf-file=/dev/null', '--no-resolv', '--no-hosts', '--no-poll',
    `--listen-address=${address}`, '--bind-interfaces', '--port=53', '--user=root',
    '--log-queries', '--log-facility=-', '--cache-size=0',
    // No pid file: /var/run is shared with every other namespace and run, and one left behind
    // by a killed run would stop the next dnsmasq from starting.
    '--pid-file',
    // Names of the table only; everything else is answered "no such name" at once.
    '--local=/#/',
  ];
  for (const [name, ip] of Object.entries(records)) args.push(`--address=/${name}/${ip}`);
  const proc = spawn('dnsmasq', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const queries = [];
  let log = '';
  let resolveStarted;
  const started = new Promise((resolve, reject) => {
    resolveStarted = resolve;
    proc.once('exit', (code) => reject(new Error(`dnsmasq exited ${code}: ${log}`)));
  });
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (chunk) => {
    log += chunk;
    for (const line of chunk.split('\n')) {
      if (/started, version/.test(line)) resolveStarted();
      const m = /query\[(\w+)\] (\S+) from (\S+)/.exec(line);
      if (m) queries.push({ type: m[1], name: m[2], from: m[3] });
    }
  });
  await started;
  return {
    address,
    queries,
    get log() {
      return log;
    },
    resolvConf: (options = 'timeout:1 attempts:1') => `nameserver ${address}\noptions ${options}\n`,
    stop() {
      proc.removeAllListeners('exit');
      return new Promise((resolve) => {
        if (proc.exitCode !== null) return resolve();
        proc.once('exit', () => resolve());
        proc.kill('SIGTERM');
      });
    },
  };
}
