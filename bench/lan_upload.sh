#!/usr/bin/env bash
# LAN upload: 1 GiB posted with curl to /api/lan/upload against nginx discarding a request body,
# one after the other on loopback, with each server's CPU time.
#
# Goal: throughput >= 0.9x nginx.
# Usage: bench/lan_upload.sh   (TARNVALE_BIN, default build/release/tarnvale)
# curl sends from a sparse file that was read once (page cache), with Content-Length and
# without Expect: 100-continue, the same request to both servers. nginx answers with `return`,
# which reads and discards the body so the connection can be reused.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/lib/common.sh

bin=${TARNVALE_BIN:-$root/build/release/tarnvale}
size=1073741824
if [ ! -x "$bin" ]; then
  cmake --preset release >/dev/null && cmake --build --preset release
fi
need nginx curl

work=$(mktemp -d /tmp/bench-lan-upload.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cpu_ticks() {
  local total=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$p/stat")))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

truncate -s "$size" "$work/body"
cat "$work/body" >/dev/null

# Posts the body once; prints "bytes_sent seconds http_code" and keeps the reply in $work/reply.
post() {
  curl -sS -o "$work/reply" -X POST -T "$work/body" -H 'Expect:' \
    -H 'Content-Type: application/octet-stream' \
    -w '%{size_upload} %{time_total} %{http_code}\n' "$1"
}

# --- tarnvale ----------------------------------------------------------------------------------
tport=$(free_port)
APP_PORT_WEB=$tport PANEL_LISTEN=127.0.0.1 DATA_DIR=$work/data "$bin" >"$work/tarnvale.log" 2>&1 &
tpid=$!
pids+=("$tpid")
wait_http "http://127.0.0.1:$tport/api/status"
c0=$(cpu_ticks "$tpid")
read -r t_bytes t_secs t_code < <(post "http://127.0.0.1:$tport/api/lan/upload")
c1=$(cpu_ticks "$tpid")
t_cpu=$(awk -v a="$c0" -v b="$c1" -v hz="$hz" 'BEGIN { print (b - a) / hz }')
t_reply=$(cat "$work/reply")
[ "$t_reply" = '{"bytes":1073741824,"bytes_str":"1.00 GiB"}' ] ||
  { echo "tarnvale replied $t_code $t_reply" >&2; exit 1; }

# --- nginx discarding the body -----------------------------------------------------------------
mkdir -p "$work/nginx"
nport=$(free_port)
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log $work/nginx/access.log;
  client_max_body_size 0;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    location = /api/status { return 200 'ok\n'; }
    location = /api/lan/upload {
      default_type application/json;
      return 200 '$t_reply\n';
    }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx.conf"
wait_http "http://127.0.0.1:$nport/api/status"
npids=("$(cat "$work/nginx.pid")")
mapfile -t -O 1 npids < <(pgrep -P "${npids[0]}")
c0=$(cpu_ticks "${npids[@]}")
read -r n_bytes n_secs n_code < <(post "http://127.0.0.1:$nport/api/lan/upload")
c1=$(cpu_ticks "${npids[@]}")
n_cpu=$(awk -v a="$c0" -v b="$c1" -v hz="$hz" 'BEGIN { print (b - a) / hz }')
[ "$n_code" = 200 ] || { echo "nginx answered $n_code" >&2; exit 1; }

echo "=== LAN upload, 1 GiB with curl -T (Content-Length, no Expect), loopback"
awk -v tb="$t_bytes" -v ts="$t_secs" -v tc="$t_cpu" -v nb="$n_bytes" -v ns="$n_secs" -v nc="$n_cpu" 'BEGIN {
  tr = tb / ts / 1e6; nr = nb / ns / 1e6
  printf "nginx:    %8.0f MB/s  %6.2f s  server CPU %.2f s = %.3f s/GB\n", nr, ns, nc, nc / (nb / 1e9)
  printf "tarnvale: %8.0f MB/s  %6.2f s  server CPU %.2f s = %.3f s/GB\n", tr, ts, tc, tc / (tb / 1e9)
  r = tr / nr
  printf "ratio throughput tarnvale/nginx: %.2fx (goal >= 0.9x) %s\n", r, (r >= 0.9 ? "met" : "MISSED")
}'
