#!/usr/bin/env bash
# /api/lan/ping under wrk against nginx returning a JSON object of the same size, one after the
# other on loopback. Every ping lists the interfaces afresh, as it must.
#
# Goals: >= 1.0x nginx requests/s, p99 <= 1.5x nginx (medians of the rounds).
# Usage: bench/lan_ping.sh   (TARNVALE_BIN, default build/release/tarnvale; DURATION, default 10s;
#        RUNS, default 3)
# Both servers log each request to a file; nginx runs one worker per core, as deployed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/lib/common.sh

tarnvale_bin
duration=${DURATION:-10s}
need wrk nginx curl

make_workdir lan-ping

# --- tarnvale ----------------------------------------------------------------------------------
start_tarnvale "$work/tarnvale.log"
body=$(curl -fsS "http://127.0.0.1:$tport/api/lan/ping")
ifaces=$(ls /sys/class/net | wc -l)

# --- nginx with a reply of the same size -------------------------------------------------------
nport=$(free_port)
start_nginx auto <<EOF
  access_log $work/nginx/access.log;
  server {
    listen 127.0.0.1:$nport;
    location = /api/lan/ping {
      default_type application/json;
      return 200 '$(nginx_quote "$body")\n';
    }
  }
EOF
wait_http "http://127.0.0.1:$nport/api/lan/ping"
nbody=$(curl -fsS "http://127.0.0.1:$nport/api/lan/ping")
[ "${#nbody}" = "${#body}" ] || { echo "nginx body differs in length: $nbody" >&2; exit 1; }

wrk_pair "http://127.0.0.1:$tport/api/lan/ping" "http://127.0.0.1:$nport/api/lan/ping"

echo
echo "=== /api/lan/ping, wrk -t2 -c64 -d$duration, loopback, $ifaces interfaces listed per request, median of $(runs) rounds$(cpu_sets) (load average $loads)"
awk -v tr="$rps_tarnvale" -v nr="$rps_nginx" -v tp="$p99_tarnvale" -v np="$p99_nginx" 'BEGIN {
  printf "nginx:    %10.0f req/s   p99 %8.3f ms\n", nr, np
  printf "tarnvale: %10.0f req/s   p99 %8.3f ms\n", tr, tp
  rr = tr / nr; pr = tp / np
  printf "ratio req/s tarnvale/nginx: %.2fx  (goal >= 1.0x) %s\n", rr, (rr >= 1.0 ? "met" : "MISSED")
  printf "ratio p99   tarnvale/nginx: %.2fx  (goal <= 1.5x) %s\n", pr, (pr <= 1.5 ? "met" : "MISSED")
}'
