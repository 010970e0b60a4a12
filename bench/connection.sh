#!/usr/bin/env bash
# /api/connection on a warm cache next to /api/status of the same service, one after the
# other, under wrk -t2 -c16 on loopback, in a private network namespace whose outside services
# are instant fakes (the first request fills the cache with a full record).
#
# Goals: /api/connection p99 <= 2 ms and >= 0.5x the requests/s of /api/status.
# Usage: bench/connection.sh   (TARNVALE_BIN, default build/release/tarnvale; DURATION, 10s)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/lib/common.sh

enter_netns "$@"
tarnvale_bin
duration=${DURATION:-10s}
need node curl wrk

make_workdir connection

# --- fakes: every outside service answers at once ---------------------------------------------
start_node_fakes <<EOF
import fs from 'node:fs';
import { startFake } from '$root/tests/e2e/lib/fake.mjs';
import * as netns from '$root/tests/e2e/lib/netns.mjs';
import { createTestCA } from '$root/tests/e2e/lib/tls.mjs';
import { listJSON, startResolvers } from '$root/tests/e2e/fakes/doh.mjs';
import { ok, startEchoServices } from '$root/tests/e2e/fakes/echo.mjs';
import { json, startInfoServices } from '$root/tests/e2e/fakes/ipinfo.mjs';

const ca = createTestCA({ dir: '$work/ca' });
const doh = await startResolvers(ca);
doh.cloudflare.mode = { body: listJSON(['127.0.0.2']) };
const echo = await startEchoServices(ca);
echo.tencent.answer = () => ok('QZOutputJson={"s":"o","ip":"203.0.113.9"};');
const info = await startInfoServices(ca);
info.baidu.answer = (ip) => json({ status: '0', data: [{ location: 'Example Province Example City Telecom', origip: ip }] });
await startFake({ addresses: ['127.0.0.2'], port: 443, tls: ca.issue(['mensura.cdn-apple.com']),
                  handler: (req, res) => res.end('x'.repeat(32)) });
netns.setHosts({ ...doh.hosts(), ...info.hosts(), ...echo.hosts() });
fs.writeFileSync('$work/ready', ca.caCertPath);
setInterval(() => {}, 1 << 30);
EOF
cacert=$(cat "$work/ready")

# --- tarnvale, cache filled -------------------------------------------------------------------
start_tarnvale /dev/null SSL_CERT_FILE="$cacert" SSL_CERT_DIR="$work/ca/empty-certdir"
body=$(curl -fsS "http://127.0.0.1:$tport/api/connection")
grep -q '"client":{"status":"ok","ip":"203.0.113.9"' <<<"$body" || { echo "bench: cold reply: $body" >&2; exit 1; }
echo "record: ${#body} bytes"

# --- load, one path after the other ------------------------------------------------------------
run_wrk status "http://127.0.0.1:$tport/api/status" 16
run_wrk connection "http://127.0.0.1:$tport/api/connection" 16
# The whole run stayed inside one cache lifetime, so no request did network work.
after=$(curl -fsS "http://127.0.0.1:$tport/api/connection")
[ "$(grep -o '"updated_at":"[^"]*"' <<<"$after")" = "$(grep -o '"updated_at":"[^"]*"' <<<"$body")" ] ||
  echo "bench: warning: the cache was rebuilt during the run" >&2

echo
echo "=== /api/connection (warm cache) vs /api/status, wrk -t2 -c16 -d$duration, loopback"
awk -v cr="$rps_connection" -v sr="$rps_status" -v cp="$p99_connection" -v sp="$p99_status" 'BEGIN {
  printf "/api/status:     %10.0f req/s   p99 %8.3f ms\n", sr, sp
  printf "/api/connection: %10.0f req/s   p99 %8.3f ms  (goal <= 2 ms) %s\n", cr, cp, (cp <= 2 ? "met" : "MISSED")
  r = cr / sr
  printf "ratio req/s connection/status: %.2fx  (goal >= 0.5x) %s\n", r, (r >= 0.5 ? "met" : "MISSED")
}'
