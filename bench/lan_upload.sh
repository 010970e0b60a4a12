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

tarnvale_bin
size=1073741824
need nginx curl

make_workdir lan-upload

truncate -s "$size" "$work/body"
cat "$work/body" >/dev/null

# Posts the body once; prints "bytes_sent seconds http_code" and keeps the reply in $work/reply.
post() {
  curl -sS -o "$work/reply" -X POST -T "$work/body" -H 'Expect:' \
    -H 'Content-Type: application/octet-stream' \
    -w '%{size_upload} %{time_total} %{http_code}\n' "$1"
}

# --- tarnvale ----------------------------------------------------------------------------------
start_tarnvale "$work/tarnvale.log"
c0=$(proc_cpu_seconds "$tpid")
read -r t_bytes t_secs t_code < <(post "http://127.0.0.1:$tport/api/lan/upload")
c1=$(proc_cpu_seconds "$tpid")
t_cpu=$(awk -v a="$c0" -v b="$c1" 'BEGIN { print b - a }')
t_reply=$(cat "$work/reply")
[ "$t_reply" = '{"bytes":1073741824,"bytes_str":"1.00 GiB"}' ] ||
  { echo "tarnvale replied $t_code $t_reply" >&2; exit 1; }

# --- nginx discarding the body -----------------------------------------------------------------
nport=$(free_port)
start_nginx 1 <<EOF
  access_log $work/nginx/access.log;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$nport;
    location = /api/status { return 200 'ok\n'; }
    location = /api/lan/upload {
      default_type application/json;
      return 200 '$t_reply\n';
    }
  }
EOF
wait_http "http://127.0.0.1:$nport/api/status"
mapfile -t npids < <(nginx_pids)
c0=$(proc_cpu_seconds "${npids[@]}")
read -r n_bytes n_secs n_code < <(post "http://127.0.0.1:$nport/api/lan/upload")
c1=$(proc_cpu_seconds "${npids[@]}")
n_cpu=$(awk -v a="$c0" -v b="$c1" 'BEGIN { print b - a }')
[ "$n_code" = 200 ] || { echo "nginx answered $n_code" >&2; exit 1; }

echo "=== LAN upload, 1 GiB with curl -T (Content-Length, no Expect), loopback"
awk -v tb="$t_bytes" -v ts="$t_secs" -v tc="$t_cpu" -v nb="$n_bytes" -v ns="$n_secs" -v nc="$n_cpu" 'BEGIN {
  tr = tb / ts / 1e6; nr = nb / ns / 1e6
  printf "nginx:    %8.0f MB/s  %6.2f s  server CPU %.2f s = %.3f s/GB\n", nr, ns, nc, nc / (nb / 1e9)
  printf "tarnvale: %8.0f MB/s  %6.2f s  server CPU %.2f s = %.3f s/GB\n", tr, ts, tc, tc / (tb / 1e9)
  r = tr / nr
  printf "ratio throughput tarnvale/nginx: %.2fx (goal >= 0.9x) %s\n", r, (r >= 0.9 ? "met" : "MISSED")
}'
