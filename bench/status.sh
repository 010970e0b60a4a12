#!/usr/bin/env bash
# /api/status throughput and tail latency against nginx answering the same bytes, one after the
# other on loopback, plus tarnvale's idle memory and stripped size.
#
# Goals: >= 0.7x nginx requests/s, p99 <= 2x nginx, idle VmRSS <= 8 MiB.
# Usage: bench/status.sh   (TARNVALE_BIN, default build/release/tarnvale; DURATION, default 10s)
# Both servers log each request to a file, so neither gets its logging for free. nginx runs
# with one worker per core, as it would be deployed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/lib/common.sh

duration=${DURATION:-10s}
if [ -z "${TARNVALE_BIN:-}" ]; then
  cmake --preset release >/dev/null && cmake --build --preset release >/dev/null
fi
bin=${TARNVALE_BIN:-$root/build/release/tarnvale}
need wrk nginx curl strip

work=$(mktemp -d /tmp/bench-status.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- tarnvale ----------------------------------------------------------------------------------
tport=$(free_port)
APP_PORT_WEB=$tport PANEL_LISTEN=127.0.0.1 DATA_DIR=$work/data "$bin" >"$work/tarnvale.log" 2>&1 &
tpid=$!
pids+=("$tpid")
wait_http "http://127.0.0.1:$tport/api/status"
body=$(curl -fsS "http://127.0.0.1:$tport/api/status")
sleep 1
rss_idle_kib=$(vmrss_kib "$tpid")
rss_anon_kib=$(status_kib "$tpid" RssAnon)
rss_file_kib=$(status_kib "$tpid" RssFile)

# --- nginx with the same reply -----------------------------------------------------------------
nport=$(free_port)
mkdir -p "$work/nginx"
# Escape for a single-quoted nginx string; the reply ends in a line feed like tarnvale's.
esc=$(printf '%s' "$body" | sed -e 's/\\/\\\\/g' -e "s/'/\\\\'/g")
cat >"$work/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log $work/nginx/access.log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    location = /api/status {
      default_type application/json;
      return 200 '$esc\n';
    }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx.conf"
wait_http "http://127.0.0.1:$nport/api/status"
nbody=$(curl -fsS "http://127.0.0.1:$nport/api/status")
[ "${#nbody}" = "${#body}" ] || { echo "nginx body differs in length: $nbody" >&2; exit 1; }

# --- load --------------------------------------------------------------------------------------
run_wrk() { # name url -> prints its wrk output, sets rps_<name> and p99_<name> (ms)
  local name=$1 url=$2 out
  wrk -t2 -c64 -d2s "$url" >/dev/null # warm-up
  out=$(wrk -t2 -c64 -d"$duration" --latency "$url")
  echo "--- $name"
  echo "$out" | sed -n '/Thread Stats/,$p'
  printf -v "rps_$name" '%s' "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  printf -v "p99_$name" '%s' "$(awk '$1 == "99%" {print $2}' <<<"$out" | to_ms)"
}
run_wrk nginx "http://127.0.0.1:$nport/api/status"
run_wrk tarnvale "http://127.0.0.1:$tport/api/status"
sleep 1
rss_after_kib=$(vmrss_kib "$tpid")

strip -o "$work/tarnvale.stripped" "$bin"
size=$(stat -c %s "$work/tarnvale.stripped")

echo
echo "=== /api/status, wrk -t2 -c64 -d$duration, loopback"
awk -v tr="$rps_tarnvale" -v nr="$rps_nginx" -v tp="$p99_tarnvale" -v np="$p99_nginx" \
    -v ri="$rss_idle_kib" -v ra="$rss_after_kib" -v an="$rss_anon_kib" -v fi="$rss_file_kib" -v sz="$size" 'BEGIN {
  printf "nginx:    %10.0f req/s   p99 %8.3f ms\n", nr, np
  printf "tarnvale: %10.0f req/s   p99 %8.3f ms\n", tr, tp
  rr = tr / nr; pr = tp / np
  printf "ratio req/s tarnvale/nginx: %.2fx  (goal >= 0.7x) %s\n", rr, (rr >= 0.7 ? "met" : "MISSED")
  printf "ratio p99   tarnvale/nginx: %.2fx  (goal <= 2x)   %s\n", pr, (pr <= 2 ? "met" : "MISSED")
  printf "tarnvale idle VmRSS: %.1f MiB (goal <= 8 MiB) %s; after load: %.1f MiB\n", ri / 1024, (ri <= 8192 ? "met" : "MISSED"), ra / 1024
  printf "  of which anonymous %.1f MiB, file-backed (executable and shared libraries) %.1f MiB\n", an / 1024, fi / 1024
  printf "tarnvale stripped size: %d bytes (%.2f MiB)\n", sz, sz / 1048576
}'
