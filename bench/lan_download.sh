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

bin=${TARNVALE_BIN:-$root/build/release/tarnvale}
secs=${SECS:-5}
sendfile=${NGINX_SENDFILE:-on}
if [ ! -x "$bin" ]; then
  cmake --preset release >/dev/null && cmake --build --preset release
fi
need nginx curl

work=$(mktemp -d /tmp/bench-lan-download.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# CPU time (user + system, clock ticks) of a process and its children's threads still running;
# threads that ended are folded into the process's own figures.
cpu_ticks() {
  local total=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$p/stat")))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

# Runs curl once; prints "bytes seconds".
fetch() {
  curl -fsS -o /dev/null -w '%{size_download} %{time_total}\n' "$1"
}

# --- tarnvale ----------------------------------------------------------------------------------
tport=$(free_port)
APP_PORT_WEB=$tport PANEL_LISTEN=127.0.0.1 DATA_DIR=$work/data "$bin" >"$work/tarnvale.log" 2>&1 &
tpid=$!
pids+=("$tpid")
wait_http "http://127.0.0.1:$tport/api/status"
fetch "http://127.0.0.1:$tport/api/lan/download?secs=1" >/dev/null # warm-up
c0=$(cpu_ticks "$tpid")
read -r t_bytes t_secs < <(fetch "http://127.0.0.1:$tport/api/lan/download?secs=$secs")
c1=$(cpu_ticks "$tpid")
t_cpu=$(awk -v a="$c0" -v b="$c1" -v hz="$hz" 'BEGIN { print (b - a) / hz }')

# --- nginx with a file of the same size --------------------------------------------------------
mkdir -p "$work/nginx" "$work/www"
truncate -s "$t_bytes" "$work/www/zeros"
chmod 755 "$work" "$work/www" # nginx's workers drop root
chmod 644 "$work/www/zeros"
nport=$(free_port)
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log $work/nginx/access.log;
  sendfile $sendfile;
  tcp_nopush on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
    location / { default_type application/octet-stream; }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx.conf"
wait_http "http://127.0.0.1:$nport/zeros" 2>/dev/null || true
npids=("$(cat "$work/nginx.pid")")
mapfile -t -O 1 npids < <(pgrep -P "${npids[0]}")
fetch "http://127.0.0.1:$nport/zeros" >/dev/null # fills the page cache
c0=$(cpu_ticks "${npids[@]}")
read -r n_bytes n_secs < <(fetch "http://127.0.0.1:$nport/zeros")
c1=$(cpu_ticks "${npids[@]}")
n_cpu=$(awk -v a="$c0" -v b="$c1" -v hz="$hz" 'BEGIN { print (b - a) / hz }')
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
