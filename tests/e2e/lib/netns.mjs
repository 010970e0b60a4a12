// Helpers for suites that run inside scripts/netns-run.sh: the private /etc/hosts and virtual
// interfaces. Every function that changes the network refuses to run outside such a namespace,
// so a suite started by hand cannot touch the machine's own interfaces.
//
// This kernel has no `dummy` link type: use veth pairs, bridges, ifb or tap devices.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';

export function inNamespace() {
  return process.env.TARNVALE_NETNS === '1';
}

// For node:test's { skip } option.
export const needsNamespace = inNamespace() ? false : 'needs scripts/netns-run.sh (root, private namespace)';

function requireNamespace() {
  if (!inNamespace()) throw new Error('refusing to change the network outside scripts/netns-run.sh');
}

// Runs `ip ARGS…`; returns its standard output.
export function ip(...args) {
  requireNamespace();
  return execFileSync('ip', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// Replaces the namespace's /etc/hosts. `entries` is text, or { name: address } / [[address, name…]].
export function setHosts(entries) {
  requireNamespace();
  let text;
  if (typeof entries === 'string') text = entries;
  else if (Array.isArray(entries)) text = entries.map((e) => e.join(' ')).join('\n');
  else text = Object.entries(entries).map(([name, addr]) => `${addr} ${name}`).join('\n');
  fs.writeFileSync('/etc/hosts', `127.0.0.1 localhost\n::1 localhost\n${text}\n`);
}

export function setResolvConf(text) {
  requireNamespace();
  fs.writeFileSync('/etc/resolv.conf', text.endsWith('\n') ? text : `${text}\n`);
}

export function linkUp(dev) {
  ip('link', 'set', dev, 'up');
}

export function linkDown(dev) {
  ip('link', 'set', dev, 'down');
}

export function deleteLink(dev) {
  ip('link', 'del', dev);
}

// Adds an address such as "10.1.0.2/24" (or an IPv6 one) to a device.
export function addAddress(dev, cidr) {
  ip('addr', 'add', cidr, 'dev', dev);
}

// A veth pair; both ends up unless up is false.
export function addVeth(a, b, { up = true } = {}) {
  ip('link', 'add', a, 'type', 'veth', 'peer', 'name', b);
  if (up) {
    linkUp(a);
    linkUp(b);
  }
}

export function addBridge(name, { up = true } = {}) {
  ip('link', 'add', name, 'type', 'bridge');
  if (up) linkUp(name);
}

export function addIfb(name, { up = true } = {}) {
  ip('link', 'add', name, 'type', 'ifb');
  if (up) linkUp(name);
}

export function addTap(name, { up = true } = {}) {
  ip('tuntap', 'add', 'dev', name, 'mode', 'tap');
  if (up) linkUp(name);
}

export function setMaster(dev, bridge) {
  ip('link', 'set', dev, 'master', bridge);
}

// Convenience: an interface that is up and holds the given addresses (a veth end whose peer is
// also up, so the link has carrier). Returns the device name.
export function addInterface(name, addresses = [], { peer = `${name}-p`.slice(0, 15), up = true } = {}) {
  addVeth(name, peer, { up });
  for (const a of addresses) addAddress(name, a);
  return name;
}

// A further network namespace (for a fake service behind a veth link). Returns helpers to run
// commands inside it; the namespace disappears with the test's namespace.
export function addNetns(name) {
  ip('netns', 'add', name);
  ip('-n', name, 'link', 'set', 'lo', 'up');
  return {
    name,
    ip: (...args) => ip('-n', name, ...args),
    exec: (cmd, ...args) => ip('netns', 'exec', name, cmd, ...args),
    moveIn: (dev) => ip('link', 'set', dev, 'netns', name),
  };
}

// Runs `tc ARGS…`; returns its standard output.
export function tc(...args) {
  requireNamespace();
  return execFileSync('tc', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// A real queue, not a fake delay: the loopback traffic from `address` and to it passes, each
// direction on its own, an htb class of `rate` in front of a bfifo of `limit` bytes (a byte
// limit: a packet limit means little while one offloaded segment can be 64 KiB, and the
// loopback's MTU and segment size are cut to an Ethernet's besides). The queues sit on ifb
// devices fed from the loopback's ingress, past the point where the sender's socket lets go of
// its packets: a queue on the sender's own egress would be held short by TCP's small-queue
// limit and never fill. All other traffic passes unshaped. A second call replaces the first.
const SHAPED = [['ifb-down', 'src'], ['ifb-up', 'dst']];

export function shapeAddress(address, { rate = '10mbit', limit }) {
  unshape();
  ip('link', 'set', 'dev', 'lo', 'mtu', '1500', 'gso_max_size', '1500');
  tc('qdisc', 'add', 'dev', 'lo', 'handle', 'ffff:', 'ingress');
  for (const [dev, match] of SHAPED) {
    addIfb(dev);
    tc('qdisc', 'add', 'dev', dev, 'root', 'handle', '1:', 'htb', 'default', '10', 'r2q', '1000');
    tc('class', 'add', 'dev', dev, 'parent', '1:', 'classid', '1:10', 'htb', 'rate', rate);
    tc('qdisc', 'add', 'dev', dev, 'parent', '1:10', 'handle', '10:', 'bfifo', 'limit', String(limit));
    tc('filter', 'add', 'dev', 'lo', 'parent', 'ffff:', 'protocol', 'ip', 'prio', '1', 'u32',
      'match', 'ip', match, `${address}/32`, 'action', 'mirred', 'egress', 'redirect', 'dev', dev);
  }
}

// The congestion control of the namespace's new TCP sockets ("reno", "bbr"…; the machine may
// allow only some). Returns the one it replaced.
export function setCongestionControl(name) {
  requireNamespace();
  const file = '/proc/sys/net/ipv4/tcp_congestion_control';
  const was = fs.readFileSync(file, 'utf8').trim();
  fs.writeFileSync(file, name);
  return was;
}

// Removes what shapeAddress set up, if anything.
export function unshape() {
  const quietly = (fn) => {
    try {
      fn();
    } catch {
      // Not there.
    }
  };
  quietly(() => tc('qdisc', 'del', 'dev', 'lo', 'ingress'));
  for (const [dev] of SHAPED) quietly(() => deleteLink(dev));
}

// The namespace's interfaces as `ip -j addr` reports them.
export function links() {
  return JSON.parse(ip('-j', 'addr', 'show'));
}
