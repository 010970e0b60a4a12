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

// Waits (up to 5 s) until no IPv6 address of the namespace is still tentative. A new veth's
// link-local address leaves duplicate detection a second or two after the link comes up, and a
// browser that sees that change fails its requests in flight with ERR_NETWORK_CHANGED.
export async function settle() {
  for (let i = 0; i < 100; i++) {
    if (ip('-6', 'addr', 'show', 'tentative').trim() === '') return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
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
const tcHere = tc;
const tcIn = (netns, ...args) => tc('-n', netns, ...args);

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

// A line through a veth pair inside this namespace, for tests that need a router's WAN
// interface: traffic between `nearAddr` (on `near`) and `farAddr` (on `far`) really leaves by one
// end and arrives at the other, where it is delivered. Two rules ahead of the local table send
// what this host itself addresses to either end out of the other end; what arrives is looked up
// as usual. Both ends take full-sized frames only (no offloaded 64 KiB segments), so their byte
// counters carry a header per 1500 bytes as a real link's do. Returns the ends' names.
export function addLoopedLine({ near, nearAddr, far, farAddr }) {
  addVeth(near, far);
  addAddress(near, `${nearAddr}/24`);
  addAddress(far, `${farAddr}/24`);
  for (const dev of [near, far]) {
    ip('link', 'set', 'dev', dev, 'mtu', '1500', 'gso_max_size', '1500');
    // Packets from an address of this host arrive at the other end; let them in.
    fs.writeFileSync(`/proc/sys/net/ipv4/conf/${dev}/accept_local`, '1');
    fs.writeFileSync(`/proc/sys/net/ipv4/conf/${dev}/rp_filter`, '0');
  }
  fs.writeFileSync('/proc/sys/net/ipv4/conf/all/rp_filter', '0');
  const mac = (dev) => fs.readFileSync(`/sys/class/net/${dev}/address`, 'utf8').trim();
  ip('neigh', 'replace', farAddr, 'lladdr', mac(far), 'dev', near);
  ip('neigh', 'replace', nearAddr, 'lladdr', mac(near), 'dev', far);
  ip('route', 'add', farAddr, 'dev', near, 'src', nearAddr, 'table', '100');
  ip('route', 'add', nearAddr, 'dev', far, 'src', farAddr, 'table', '101');
  ip('rule', 'add', 'pref', '10', 'iif', 'lo', 'to', farAddr, 'lookup', '100');
  ip('rule', 'add', 'pref', '11', 'iif', 'lo', 'to', nearAddr, 'lookup', '101');
  ip('rule', 'add', 'pref', '1000', 'lookup', 'local');
  ip('rule', 'del', 'pref', '0');
  return { near, far };
}

// Shapes what `dev` sends: an htb class of `rate` in front of a bfifo of `limit` bytes for TCP;
// other protocols pass by it (a test's own UDP flow keeps the rate it is sent at). A second call
// replaces the first. `netns` names a further namespace (addNetns) the device is in.
export function shapeSending(dev, { rate, limit = 1000000, netns } = {}) {
  const tc = netns ? (...args) => tcIn(netns, ...args) : tcHere;
  unshapeLink(dev, { netns });
  tc('qdisc', 'add', 'dev', dev, 'root', 'handle', '1:', 'htb', 'default', '10', 'r2q', '1000');
  tc('class', 'add', 'dev', dev, 'parent', '1:', 'classid', '1:10', 'htb', 'rate', rate);
  tc('qdisc', 'add', 'dev', dev, 'parent', '1:10', 'handle', '10:', 'bfifo', 'limit', String(limit));
  tc('class', 'add', 'dev', dev, 'parent', '1:', 'classid', '1:20', 'htb', 'rate', '10gbit');
  tc('filter', 'add', 'dev', dev, 'parent', '1:', 'protocol', 'ip', 'prio', '1', 'u32',
    'match', 'ip', 'protocol', '17', '0xff', 'flowid', '1:20');
}

// Shapes what arrives at `dev`, as shapeAddress does for an address: the queue sits on an ifb
// device fed from `dev`'s ingress, past the sender's socket, so a shallow one drops.
export function shapeArriving(dev, { rate, limit }) {
  unshapeLink(dev);
  const ifb = `${dev}-q`.slice(0, 15);
  tc('qdisc', 'add', 'dev', dev, 'handle', 'ffff:', 'ingress');
  addIfb(ifb);
  tc('qdisc', 'add', 'dev', ifb, 'root', 'handle', '1:', 'htb', 'default', '10', 'r2q', '1000');
  tc('class', 'add', 'dev', ifb, 'parent', '1:', 'classid', '1:10', 'htb', 'rate', rate);
  tc('qdisc', 'add', 'dev', ifb, 'parent', '1:10', 'handle', '10:', 'bfifo', 'limit', String(limit));
  tc('filter', 'add', 'dev', dev, 'parent', 'ffff:', 'protocol', 'ip', 'prio', '1', 'u32',
    'match', 'ip', 'protocol', '6', '0xff', 'action', 'mirred', 'egress', 'redirect', 'dev', ifb);
}

// Removes what shapeSending or shapeArriving put on `dev`, if anything.
export function unshapeLink(dev, { netns } = {}) {
  const tc = netns ? (...args) => tcIn(netns, ...args) : tcHere;
  const quietly = (fn) => {
    try {
      fn();
    } catch {
      // Not there.
    }
  };
  quietly(() => tc('qdisc', 'del', 'dev', dev, 'root'));
  quietly(() => tc('qdisc', 'del', 'dev', dev, 'ingress'));
  quietly(() => deleteLink(`${dev}-q`.slice(0, 15)));
}
