#!/usr/bin/env bash
# LAN download: `curl -o /dev/null` of /api/lan/download?secs=5 against nginx serving a static
# file of zeros of the same size, with sendfile and without (the copy path), on loopback, with
# each server's CPU time.
#
# Goals: throughput >= 1.0x nginx with sendfile; server CPU seconds per GB <= 0.7x nginx's copy
# path (medians of the rounds).
# Usage: bench/lan_download.sh   (TARNVALE_BIN, default build/release/tarnvale; SECS, default 5;
#        RUNS, default 3)
# nginx runs as deployed for static files: tcp_nopush on, one worker (a single transfer uses
# one), one server with sendfile on and one with it off. The file is sparse and read once before
# the measured runs, so it comes from the page cache, as tarnvale's zeros come from its memfd.
# Each round measures the three in turn, starting with a different one.
# It runs in a private network namespace whose TCP congestion control is cubic, Linux's default
# (BENCH_TCP_CC=bbr, say, for another; see tcp_congestion in bench/lib/common.sh for why).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/lib/common.sh

enter_netns "$@"
tarnvale_bin
cc=$(tcp_congestion)
secs=${SECS:-5}
need nginx curl

make_workdir lan-download

# Runs curl once; prints "bytes seconds".
fetch() {
  on_client_cpus curl -fsS -o /dev/null -w '%{size_download} %{time_total}\n' "$1"
}

# One download from URL while PIDS are measured; prints "bytes seconds cpu_seconds".
# Usage: measure URL PID...
measure() {
  local url=$1 c0 c1 bytes s
  shift
  c0=$(proc_cpu_seconds "$@")
  read -r bytes s < <(fetch "$url")
  c1=$(proc_cpu_seconds "$@")
  echo "$bytes $s $(awk -v a="$c0" -v b="$c1" 'BEGIN { print b - a }')"
}

# --- tarnvale ----------------------------------------------------------------------------------
start_tarnvale "$work/tarnvale.log"
read -r t_bytes _ < <(fetch "http://127.0.0.1:$tport/api/lan/download?secs=$secs") # warm-up, size

# --- nginx with a file of the same size, with and without sendfile ------------------------------
mkdir -p "$work/www"
truncate -s "$t_bytes" "$work/www/zeros"
chmod 755 "$work" "$work/www" # nginx's workers drop root
chmod 644 "$work/www/zeros"
port_on=$(free_port)
port_off=$(free_port)
start_nginx 1 <<EOF
  access_log $work/nginx/access.log;
  tcp_nopush on;
  server {
    listen 127.0.0.1:$port_on;
    sendfile on;
    root $work/www;
    location / { default_type application/octet-stream; }
  }
  server {
    listen 127.0.0.1:$port_off;
    sendfile off;
    root $work/www;
    location / { default_type application/octet-stream; }
  }
EOF
wait_http "http://127.0.0.1:$port_on/zeros" 2>/dev/null || true
mapfile -t npids < <(nginx_pids)
fetch "http://127.0.0.1:$port_on/zeros" >/dev/null # fills the page cache

# --- rounds ------------------------------------------------------------------------------------
declare -a t_mbs=() t_gb=() on_mbs=() on_gb=() off_mbs=() off_gb=() loads=()
peers=(tarnvale on off)
for ((i = 0; i < $(runs); i++)); do
  loads+=("$(load_average)")
  for ((k = 0; k < 3; k++)); do
    peer=${peers[$(((i + k) % 3))]}
    case $peer in
      tarnvale) read -r b s c < <(measure "http://127.0.0.1:$tport/api/lan/download?secs=$secs" "$tpid") ;;
      on) read -r b s c < <(measure "http://127.0.0.1:$port_on/zeros" "${npids[@]}") ;;
      off) read -r b s c < <(measure "http://127.0.0.1:$port_off/zeros" "${npids[@]}") ;;
    esac
    mbs=$(awk -v b="$b" -v s="$s" 'BEGIN { print b / s / 1e6 }')
    gb=$(awk -v b="$b" -v c="$c" 'BEGIN { print c / (b / 1e9) }')
    printf 'round %d %-8s %8.0f MB/s %6.2f s for %.2f GB, server CPU %.2f s = %.3f s/GB\n' \
      "$((i + 1))" "$peer" "$mbs" "$s" "$(awk -v b="$b" 'BEGIN { print b / 1e9 }')" "$c" "$gb"
    case $peer in
      tarnvale) t_mbs+=("$mbs") t_gb+=("$gb") ;;
      on) on_mbs+=("$mbs") on_gb+=("$gb") ;;
      off) off_mbs+=("$mbs") off_gb+=("$gb") ;;
    esac
  done
done

echo
echo "=== LAN download, curl -o /dev/null, loopback, $secs s of tarnvale's stream, median of $(runs) rounds, congestion control $cc$(cpu_sets) (load average ${loads[*]})"
awk -v tm="$(median_of "${t_mbs[@]}")" -v tg="$(median_of "${t_gb[@]}")" \
    -v om="$(median_of "${on_mbs[@]}")" -v og="$(median_of "${on_gb[@]}")" \
    -v fm="$(median_of "${off_mbs[@]}")" -v fg="$(median_of "${off_gb[@]}")" 'BEGIN {
  printf "nginx sendfile on:  %8.0f MB/s  server CPU %.3f s/GB\n", om, og
  printf "nginx sendfile off: %8.0f MB/s  server CPU %.3f s/GB\n", fm, fg
  printf "tarnvale:           %8.0f MB/s  server CPU %.3f s/GB\n", tm, tg
  r = tm / om
  printf "ratio throughput tarnvale/nginx sendfile: %.2fx (goal >= 1.0x) %s\n", r, (r >= 1.0 ? "met" : "MISSED")
  printf "ratio throughput tarnvale/nginx copy:     %.2fx\n", tm / fm
  if (fg > 0) {
    c = tg / fg
    printf "ratio CPU s/GB tarnvale/nginx copy:       %.2fx (goal <= 0.7x) %s\n", c, (c <= 0.7 ? "met" : "MISSED")
  }
  if (og > 0) printf "ratio CPU s/GB tarnvale/nginx sendfile:   %.2fx\n", tg / og
}'
