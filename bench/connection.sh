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
start_world --nodes 127.0.0.2 <<EOF
import { listJSON } from '$root/tests/e2e/fakes/doh.mjs';
import { ok } from '$root/tests/e2e/fakes/echo.mjs';
import { json } from '$root/tests/e2e/fakes/ipinfo.mjs';

export default ({ doh, echo, info }) => {
  doh.cloudflare.mode = { body: listJSON(['127.0.0.2']) };
  echo.tencent.answer = () => ok('QZOutputJson={"s":"o","ip":"203.0.113.9"};');
  info.baidu.answer = (ip) => json({ status: '0', data: [{ location: 'Example Province Example City Telecom', origip: ip }] });
};
EOF

# --- tarnvale, cache filled -------------------------------------------------------------------
start_tarnvale /dev/null "${world_env[@]}"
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
