#!/usr/bin/env bash
# /api/lan/ping under wrk against nginx returning a JSON object of the same size, one after the
# other on loopback. Every ping lists the interfaces afresh, as it must.
#
# Goal: >= 0.5x nginx requests/s.
# Usage: bench/lan_ping.sh   (TARNVALE_BIN, default build/release/tarnvale; DURATION, default 10s)
# Both servers log each request to a file; nginx runs one worker per core, as deployed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/lib/common.sh

bin=${TARNVALE_BIN:-$root/build/release/tarnvale}
duration=${DURATION:-10s}
if [ ! -x "$bin" ]; then
  cmake --preset release >/dev/null && cmake --build --preset release
fi
need wrk nginx curl

work=$(mktemp -d /tmp/bench-lan-ping.XXXXXX)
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
body=$(curl -fsS "http://127.0.0.1:$tport/api/lan/ping")
ifaces=$(ls /sys/class/net | wc -l)

# --- nginx with a reply of the same size -------------------------------------------------------
nport=$(free_port)
mkdir -p "$work/nginx"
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
    location = /api/lan/ping {
      default_type application/json;
      return 200 '$esc\n';
    }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx.conf"
wait_http "http://127.0.0.1:$nport/api/lan/ping"
nbody=$(curl -fsS "http://127.0.0.1:$nport/api/lan/ping")
[ "${#nbody}" = "${#body}" ] || { echo "nginx body differs in length: $nbody" >&2; exit 1; }

run_wrk() { # name url -> prints its wrk output, sets rps_<name> and p99_<name> (ms)
  local name=$1 url=$2 out
  wrk -t2 -c64 -d2s "$url" >/dev/null # warm-up
  out=$(wrk -t2 -c64 -d"$duration" --latency "$url")
  echo "--- $name"
  echo "$out" | sed -n '/Thread Stats/,$p'
  printf -v "rps_$name" '%s' "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  printf -v "p99_$name" '%s' "$(awk '$1 == "99%" {print $2}' <<<"$out" | to_ms)"
}
run_wrk nginx "http://127.0.0.1:$nport/api/lan/ping"
run_wrk tarnvale "http://127.0.0.1:$tport/api/lan/ping"

echo
echo "=== /api/lan/ping, wrk -t2 -c64 -d$duration, loopback, $ifaces interfaces listed per request"
awk -v tr="$rps_tarnvale" -v nr="$rps_nginx" -v tp="$p99_tarnvale" -v np="$p99_nginx" 'BEGIN {
  printf "nginx:    %10.0f req/s   p99 %8.3f ms\n", nr, np
  printf "tarnvale: %10.0f req/s   p99 %8.3f ms\n", tr, tp
  rr = tr / nr
  printf "ratio req/s tarnvale/nginx: %.2fx  (goal >= 0.5x) %s\n", rr, (rr >= 0.5 ? "met" : "MISSED")
}'
