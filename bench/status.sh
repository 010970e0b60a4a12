#!/usr/bin/env bash
# /api/status throughput and tail latency against nginx answering the same bytes, one after the
# other on loopback, plus tarnvale's idle memory and stripped size.
#
# Goals: >= 1.0x nginx requests/s, p99 <= 1.5x nginx (medians of the rounds), idle anonymous
# resident memory (RssAnon) <= 2 MiB.
# Usage: bench/status.sh   (TARNVALE_BIN, default build/release/tarnvale; DURATION, default 10s;
#        RUNS, default 3)
# Both servers log each request to a file, so neither gets its logging for free. nginx runs
# with one worker per core, as it would be deployed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/lib/common.sh

duration=${DURATION:-10s}
tarnvale_bin
need wrk nginx curl strip

make_workdir status

# --- tarnvale ----------------------------------------------------------------------------------
start_tarnvale "$work/tarnvale.log"
body=$(curl -fsS "http://127.0.0.1:$tport/api/status")
sleep 1
rss_idle_kib=$(vmrss_kib "$tpid")
rss_anon_kib=$(status_kib "$tpid" RssAnon)
rss_file_kib=$(status_kib "$tpid" RssFile)

# --- nginx with the same reply -----------------------------------------------------------------
nport=$(free_port)
# The reply ends in a line feed like tarnvale's.
start_nginx auto <<EOF
  access_log $work/nginx/access.log;
  server {
    listen 127.0.0.1:$nport;
    location = /api/status {
      default_type application/json;
      return 200 '$(nginx_quote "$body")\n';
    }
  }
EOF
wait_http "http://127.0.0.1:$nport/api/status"
nbody=$(curl -fsS "http://127.0.0.1:$nport/api/status")
[ "${#nbody}" = "${#body}" ] || { echo "nginx body differs in length: $nbody" >&2; exit 1; }

# --- load --------------------------------------------------------------------------------------
wrk_pair "http://127.0.0.1:$tport/api/status" "http://127.0.0.1:$nport/api/status"
sleep 1
rss_after_kib=$(vmrss_kib "$tpid")

strip -o "$work/tarnvale.stripped" "$bin"
size=$(stat -c %s "$work/tarnvale.stripped")

echo
echo "=== /api/status, wrk -t2 -c64 -d$duration, loopback, median of $(runs) rounds$(cpu_sets) (load average $loads)"
awk -v tr="$rps_tarnvale" -v nr="$rps_nginx" -v tp="$p99_tarnvale" -v np="$p99_nginx" \
    -v ri="$rss_idle_kib" -v ra="$rss_after_kib" -v an="$rss_anon_kib" -v fi="$rss_file_kib" -v sz="$size" 'BEGIN {
  printf "nginx:    %10.0f req/s   p99 %8.3f ms\n", nr, np
  printf "tarnvale: %10.0f req/s   p99 %8.3f ms\n", tr, tp
  rr = tr / nr; pr = tp / np
  printf "ratio req/s tarnvale/nginx: %.2fx  (goal >= 1.0x) %s\n", rr, (rr >= 1.0 ? "met" : "MISSED")
  printf "ratio p99   tarnvale/nginx: %.2fx  (goal <= 1.5x) %s\n", pr, (pr <= 1.5 ? "met" : "MISSED")
  printf "tarnvale idle RssAnon: %.2f MiB (goal <= 2 MiB) %s\n", an / 1024, (an <= 2048 ? "met" : "MISSED")
  printf "tarnvale idle VmRSS: %.1f MiB (file-backed, the executable and shared libraries: %.1f MiB); after load: %.1f MiB\n", ri / 1024, fi / 1024, ra / 1024
  printf "tarnvale stripped size: %d bytes (%.2f MiB)\n", sz, sz / 1048576
}'
