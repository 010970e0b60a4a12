#!/usr/bin/env bash
# LAN download: `curl -o /dev/null` of /api/lan/download?secs=5 against nginx serving a static
# file of zeros of the same size, one after the other on loopback, with each server's CPU time.
#
# Goals: throughput >= 0.9x nginx; server CPU seconds per GB <= 1.2x nginx's.
# Usage: bench/lan_download.sh   (TARNVALE_BIN, default build/release/tarnvale; SECS, default 5;
#        NGINX_SENDFILE, default on)
# nginx runs as deployed for static files: sendfile and tcp_nopush on, one worker (a single
# transfer uses one). sendfile spares nginx the copy into the socket that tarnvale's writes
# make; NGINX_SENDFILE=off compares like with like. The file is sparse and read once before the measured run, so it comes
# from the page cache, as tarnvale's zeros come from memory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/lib/common.sh

tarnvale_bin
secs=${SECS:-5}
sendfile=${NGINX_SENDFILE:-on}
need nginx curl

make_workdir lan-download

# Runs curl once; prints "bytes seconds".
fetch() {
  curl -fsS -o /dev/null -w '%{size_download} %{time_total}\n' "$1"
}

# --- tarnvale ----------------------------------------------------------------------------------
start_tarnvale "$work/tarnvale.log"
fetch "http://127.0.0.1:$tport/api/lan/download?secs=1" >/dev/null # warm-up
c0=$(proc_cpu_seconds "$tpid")
read -r t_bytes t_secs < <(fetch "http://127.0.0.1:$tport/api/lan/download?secs=$secs")
c1=$(proc_cpu_seconds "$tpid")
t_cpu=$(awk -v a="$c0" -v b="$c1" 'BEGIN { print b - a }')

# --- nginx with a file of the same size --------------------------------------------------------
mkdir -p "$work/www"
truncate -s "$t_bytes" "$work/www/zeros"
chmod 755 "$work" "$work/www" # nginx's workers drop root
chmod 644 "$work/www/zeros"
nport=$(free_port)
start_nginx 1 <<EOF
  access_log $work/nginx/access.log;
  sendfile $sendfile;
  tcp_nopush on;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
    location / { default_type application/octet-stream; }
  }
EOF
wait_http "http://127.0.0.1:$nport/zeros" 2>/dev/null || true
mapfile -t npids < <(nginx_pids)
fetch "http://127.0.0.1:$nport/zeros" >/dev/null # fills the page cache
c0=$(proc_cpu_seconds "${npids[@]}")
read -r n_bytes n_secs < <(fetch "http://127.0.0.1:$nport/zeros")
c1=$(proc_cpu_seconds "${npids[@]}")
n_cpu=$(awk -v a="$c0" -v b="$c1" 'BEGIN { print b - a }')
[ "$n_bytes" = "$t_bytes" ] || { echo "nginx sent $n_bytes bytes, want $t_bytes" >&2; exit 1; }

echo "=== LAN download, curl -o /dev/null, loopback, $secs s of tarnvale's stream, nginx sendfile $sendfile"
awk -v tb="$t_bytes" -v ts="$t_secs" -v tc="$t_cpu" -v nb="$n_bytes" -v ns="$n_secs" -v nc="$n_cpu" 'BEGIN {
  tr = tb / ts / 1e6; nr = nb / ns / 1e6
  tg = tc / (tb / 1e9); ng = nc / (nb / 1e9)
  printf "nginx:    %8.0f MB/s  %6.2f s for %.2f GB  server CPU %.2f s = %.3f s/GB\n", nr, ns, nb / 1e9, nc, ng
  printf "tarnvale: %8.0f MB/s  %6.2f s for %.2f GB  server CPU %.2f s = %.3f s/GB\n", tr, ts, tb / 1e9, tc, tg
  r = tr / nr
  printf "ratio throughput tarnvale/nginx: %.2fx (goal >= 0.9x) %s\n", r, (r >= 0.9 ? "met" : "MISSED")
  if (ng > 0) {
    c = tg / ng
    printf "ratio CPU s/GB tarnvale/nginx:   %.2fx (goal <= 1.2x) %s\n", c, (c <= 1.2 ? "met" : "MISSED")
  } else {
    printf "ratio CPU s/GB: nginx used under one clock tick; not comparable\n"
  }
}'
