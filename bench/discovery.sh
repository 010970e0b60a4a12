#!/usr/bin/env bash
# One endpoint discovery (/api/wan/nodes, 3 candidates, descriptions on) against instant fakes
# of the outside services, next to curl making the same requests one by one (a new connection
# per request, as each lookup of the service makes), in a private network namespace.
#
# Reported: the median time of a whole discovery, the sum of curl's times for the same
# requests (the two resolver queries count once: they run at once), and the difference, which
# is the service's own overhead. Goal: own overhead <= 50 ms.
# Usage: bench/discovery.sh   (TARNVALE_BIN, default build/release/tarnvale; RUNS, default 15)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/lib/common.sh

enter_netns "$@"
tarnvale_bin
runs=${RUNS:-15}
need node curl

make_workdir discovery

# --- fakes: resolvers, 3 nodes, Baidu (answers at once; ip-api is then never asked) ----------
start_world --nodes 127.0.0.2,127.0.0.3,127.0.0.4 <<EOF
import { answerJSON, listJSON } from '$root/tests/e2e/fakes/doh.mjs';
import { json } from '$root/tests/e2e/fakes/ipinfo.mjs';

export default ({ doh, info }) => {
  doh.cloudflare.mode = { body: answerJSON(['127.0.0.2', '127.0.0.3']) };
  doh.alidns.mode = { body: listJSON(['127.0.0.3', '127.0.0.4']) };
  info.baidu.answer = (ip) => json({ status: '0', data: [{ location: 'Place of ' + ip, origip: ip }] });
};
EOF

# --- tarnvale ---------------------------------------------------------------------------------
start_tarnvale "$work/tarnvale.log" "${world_env[@]}"
curl -fsS "http://127.0.0.1:$tport/api/wan/nodes" >"$work/first.json" # warm-up
grep -q '"status":"ok"' "$work/first.json" || { cat "$work/first.json" >&2; exit 1; }
ncand=$(grep -o '"source":"doh"' "$work/first.json" | wc -l)
[ "$ncand" = 4 ] || { echo "bench: expected 3 candidates: $(cat "$work/first.json")" >&2; exit 1; }

for _ in $(seq "$runs"); do
  curl -fsS -o /dev/null -w '%{time_total}\n' "http://127.0.0.1:$tport/api/wan/nodes"
done >"$work/tarnvale.times"

# --- curl, the same requests ------------------------------------------------------------------
c() { curl -fsS -o /dev/null --cacert "$ca_cert" -w '%{time_total}\n' "$@"; }
peer_once() {
  local total
  # Both resolvers at once: the slower one counts.
  c -H 'accept: application/dns-json' -A Tarnvale \
    'https://cloudflare-dns.com/dns-query?name=mensura.cdn-apple.com&type=A' >"$work/a" &
  local apid=$!
  c -A Tarnvale 'https://dns.alidns.com/resolve?name=mensura.cdn-apple.com&type=A&short=1' >"$work/b"
  wait "$apid"
  total=$(cat "$work/a" "$work/b" | sort -n | tail -1)
  for ip in 127.0.0.2 127.0.0.3 127.0.0.4; do
    c -A Tarnvale/1.1.0 "https://opendata.baidu.com/api.php?co=&resource_id=6006&oe=utf8&query=$ip"
    c -A Tarnvale/1.1.0 -H 'accept: */*' -H 'accept-encoding: identity' \
      --connect-to "mensura.cdn-apple.com:443:$ip:443" https://mensura.cdn-apple.com/api/v1/gm/small
  done >"$work/seq"
  awk -v t="$total" '{ t += $1 } END { print t }' "$work/seq"
}
peer_once >/dev/null # warm-up
for _ in $(seq "$runs"); do peer_once; done >"$work/curl.times"

t=$(median <"$work/tarnvale.times")
p=$(median <"$work/curl.times")

echo "=== /api/wan/nodes, 3 candidates with descriptions, instant fakes, median of $runs"
awk -v t="$t" -v p="$p" 'BEGIN {
  printf "tarnvale discovery:          %8.1f ms\n", t * 1000
  printf "curl, same requests (sum):   %8.1f ms\n", p * 1000
  printf "ratio tarnvale/curl:         %8.2fx\n", t / p
  o = (t - p) * 1000
  printf "own overhead (difference):   %8.1f ms  (goal <= 50 ms) %s\n", o, (o <= 50 ? "met" : "MISSED")
}'
