// The outside Internet as the service meets it, for the suites and benchmarks that run inside
// the test namespace: a test authority the service is told to trust, the fake DNS-over-HTTPS
// resolvers, public-IP echo and IP-information services at the host names the service has built
// in (mapped to their loopback addresses in /etc/hosts), and on request measurement nodes and a
// local DNS responder for the system resolver. One close() ends it all.
//
//   const world = await startOutsideWorld({ nodes: { addresses: ['127.0.0.2'] }, dns: {} });
//   world.doh.cloudflare.mode = { body: listJSON(['127.0.0.2']) };   // fakes/doh.mjs
//   const svc = await startServer({ env: world.env });
//   world.nodes.requests; world.echo.tencent.requests; world.dns.queries
//   world.reset();          // between tests: default answers, no requests seen
//   await svc.stop();
//   await world.close();

import { startFake } from './fake.mjs';
import * as netns from './netns.mjs';
import { createTestCA } from './tls.mjs';
import { startDns } from '../fakes/dns.mjs';
import { startResolvers } from '../fakes/doh.mjs';
import { startEchoServices } from '../fakes/echo.mjs';
import { startInfoServices } from '../fakes/ipinfo.mjs';
import { startMeasureService } from '../fakes/measure.mjs';

// The measurement host the service uses unless configured otherwise.
export const MEASURE_HOST = 'mensura.cdn-apple.com';

// Options, all optional:
//   caDir     where the test authority's files go (default: a new temporary directory)
//   services  false leaves out the resolvers, echo and information services
//   nodes     measurement nodes on port 443 with one certificate for `names` (default
//             [MEASURE_HOST]): { addresses, names, faults, http2, smallBody } for the measurement
//             service of fakes/measure.mjs, or { addresses, names, handler } for a plain fake
//             whose handler answers everything (lib/fake.mjs). Their names are not put in
//             /etc/hosts: the service finds them through the resolvers.
//   dns       records { name: address } for a local DNS responder ({} for none at all), which
//             /etc/resolv.conf then names; without it the namespace's resolver is left alone
//   hosts     further /etc/hosts entries, { name: address } or [[address, name…]…]
//   at        (address) => the address a service of fixed address really listens on, for a
//             world reached over links rather than the loopback (default: its own)
export async function startOutsideWorld({ caDir, services = true, nodes, dns, hosts, at } = {}) {
  const ca = createTestCA(caDir ? { dir: caDir } : {});
  const world = {
    ca,
    // The environment that makes the service trust the test authority only.
    get env() {
      return ca.trustEnv();
    },
    doh: null,
    echo: null,
    info: null,
    nodes: null,
    dns: null,
  };
  const tracked = [];
  let closed = false;

  // The service host names and their fakes' addresses.
  world.hosts = () => (services ? { ...world.doh.hosts(), ...world.info.hosts(), ...world.echo.hosts() } : {});

  // Rewrites /etc/hosts: the service host names, then `extra` (as for the `hosts` option).
  world.setHosts = (extra = {}) => {
    const lines = Object.entries(world.hosts()).map(([name, address]) => [address, name]);
    if (Array.isArray(extra)) lines.push(...extra);
    else lines.push(...Object.entries(extra).map(([name, address]) => [address, name]));
    netns.setHosts(lines);
  };

  // Between tests: the fakes' default answers again and no requests seen.
  world.reset = () => {
    world.doh?.reset();
    world.info?.reset();
    world.echo?.reset();
    if (world.nodes) world.nodes.requests.length = 0;
    if (world.dns) world.dns.queries.length = 0;
  };

  // Ends `resource` (its close() or stop()) with the world; returns it.
  world.track = (resource) => {
    tracked.push(resource);
    return resource;
  };

  world.close = async () => {
    if (closed) return;
    closed = true;
    const end = (r) => r && (r.close ? r.close() : r.stop());
    await Promise.all(tracked.map(end));
    await world.dns?.stop();
    await Promise.all([world.doh, world.info, world.echo, world.nodes].map(end));
    ca.cleanup();
  };

  try {
    if (services) {
      world.doh = await startResolvers(ca, { at });
      world.info = await startInfoServices(ca, { at });
      world.echo = await startEchoServices(ca, { at });
    }
    if (nodes) {
      const { addresses, names = [MEASURE_HOST], handler, ...options } = nodes;
      const tls = ca.issue(names);
      world.nodes = handler
        ? await startFake({ addresses, port: 443, tls, handler })
        : await startMeasureService({ tls, addresses, ...options });
    }
    if (services || hosts) world.setHosts(hosts);
    if (dns) {
      world.dns = await startDns(dns);
      netns.setResolvConf(world.dns.resolvConf());
    }
  } catch (e) {
    await world.close().catch(() => {});
    throw e;
  }
  return world;
}
