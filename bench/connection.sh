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

if [ "${TARNVALE_NETNS:-}" != 1 ]; then
  if [ -z "${TARNVALE_BIN:-}" ]; then
    cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
  fi
  exec scripts/netns-run.sh bash "$0" "$@"
fi
bin=${TARNVALE_BIN:-$root/build/release/tarnvale}
duration=${DURATION:-10s}
need node curl wrk

work=$(mktemp -d /tmp/bench-connection.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# --- fakes: every outside service answers at once ---------------------------------------------
cat >"$work/fakes.mjs" <<EOF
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
node "$work/fakes.mjs" >"$work/fakes.log" 2>&1 &
pids+=($!)
for _ in $(seq 300); do [ -f "$work/ready" ] && break; sleep 0.05; done
[ -f "$work/ready" ] || { cat "$work/fakes.log" >&2; exit 1; }
cacert=$(cat "$work/ready")

# --- tarnvale, cache filled -------------------------------------------------------------------
port=$(free_port)
SSL_CERT_FILE=$cacert SSL_CERT_DIR=$work/ca/empty-certdir APP_PORT_WEB=$port PANEL_LISTEN=127.0.0.1 \
  DATA_DIR=$work/data "$bin" >/dev/null 2>"$work/tarnvale.err" &
tpid=$!
pids+=("$tpid")
wait_http "http://127.0.0.1:$port/api/status"
body=$(curl -fsS "http://127.0.0.1:$port/api/connection")
grep -q '"client":{"status":"ok","ip":"203.0.113.9"' <<<"$body" || { echo "bench: cold reply: $body" >&2; exit 1; }
echo "record: ${#body} bytes"

# --- load, one path after the other ------------------------------------------------------------
run_wrk() { # name url -> prints its wrk output, sets rps_<name> and p99_<name> (ms)
  local name=$1 url=$2 out
  wrk -t2 -c16 -d2s "$url" >/dev/null # warm-up
  out=$(wrk -t2 -c16 -d"$duration" --latency "$url")
  echo "--- $name"
  echo "$out" | sed -n '/Thread Stats/,$p'
  printf -v "rps_$name" '%s' "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  printf -v "p99_$name" '%s' "$(awk '$1 == "99%" {print $2}' <<<"$out" | to_ms)"
}
run_wrk status "http://127.0.0.1:$port/api/status"
run_wrk connection "http://127.0.0.1:$port/api/connection"
# The whole run stayed inside one cache lifetime, so no request did network work.
after=$(curl -fsS "http://127.0.0.1:$port/api/connection")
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
