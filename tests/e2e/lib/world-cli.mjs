// Starts the outside world (world.mjs) for a shell script inside the test namespace and keeps it
// up until SIGTERM or SIGINT, which close it. Used by the benchmark scripts (bench/lib/common.sh
// start_world).
//
//   node tests/e2e/lib/world-cli.mjs [--ca-dir DIR] [--nodes ADDR,…] [--issue NAME,…]
//                                    [--setup MODULE] READY
//
//   --ca-dir   where the test authority's files go
//   --nodes    measurement nodes (fakes/measure.mjs) on these addresses
//   --issue    a further leaf certificate for these names (for a server the script runs itself)
//   --setup    a module whose default export is called with the world once it is up, to set
//              the fakes' answers: export default ({ doh, echo, info }) => { … };
//
// Once the world is up, READY is written (whole, by a rename) with shell assignments:
//   world_env=('SSL_CERT_FILE=…' 'SSL_CERT_DIR=…')   the service's trust settings
//   ca_cert='…'                                       the authority's certificate
//   leaf_cert='…' leaf_key='…'                        with --issue

import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';
import { startOutsideWorld } from './world.mjs';

const { values: opts, positionals } = parseArgs({
  options: {
    'ca-dir': { type: 'string' },
    nodes: { type: 'string' },
    issue: { type: 'string' },
    setup: { type: 'string' },
  },
  allowPositionals: true,
});
if (positionals.length !== 1) {
  console.error('usage: world-cli.mjs [--ca-dir DIR] [--nodes ADDR,…] [--issue NAME,…] [--setup MODULE] READY');
  process.exit(2);
}
const ready = positionals[0];
const list = (s) => s.split(',').map((x) => x.trim()).filter(Boolean);

const world = await startOutsideWorld({
  caDir: opts['ca-dir'],
  nodes: opts.nodes ? { addresses: list(opts.nodes) } : undefined,
});
let closing = null;
const shutdown = () => {
  closing ??= world.close().finally(() => process.exit(0));
};
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);

if (opts.setup) {
  const setup = await import(pathToFileURL(path.resolve(opts.setup)).href);
  await setup.default(world);
}

const quote = (v) => `'${String(v).replaceAll("'", "'\\''")}'`;
const lines = [
  `world_env=(${Object.entries(world.env).map(([k, v]) => quote(`${k}=${v}`)).join(' ')})`,
  `ca_cert=${quote(world.ca.caCertPath)}`,
];
if (opts.issue) {
  const leaf = world.ca.issue(list(opts.issue));
  lines.push(`leaf_cert=${quote(leaf.certPath)}`, `leaf_key=${quote(leaf.keyPath)}`);
}
fs.writeFileSync(`${ready}.tmp`, `${lines.join('\n')}\n`);
fs.renameSync(`${ready}.tmp`, ready);
// The fakes' servers keep the process alive until a signal closes them.
