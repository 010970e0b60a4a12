#!/usr/bin/env bash
# Many connections at once: 10,000 idle keep-alive connections plus 1,000 clients sending a
# request header one byte a second, while `wrk -t2 -c16` hits /api/lan/ping; the same load on
# nginx answering a reply of the same size, one after the other, each in the same run. Also
# tarnvale's anonymous resident memory when idle, and the memory of 1,000 slow request bodies
# (POST /api/history with a declared 64 KiB, sent a byte a second) beside nginx buffering the
# same bodies for a proxied location.
#
# Goals: under the load, ping p99 <= 20 ms and >= 0.5x the unloaded rate; tarnvale's resident
# memory <= 64 MiB under the load; idle RssAnon <= 2 MiB; a slow body costs tarnvale no more
# memory than nginx, and no thread.
# Usage: bench/connections.sh   (TARNVALE_BIN, default build/release/tarnvale; DURATION,
#        default 10s; IDLE, default 10000; SLOW, default 1000; BODIES, default 1000)
# Runs in a private network namespace (scripts/netns-run.sh), so the clients' closed
# connections leave no TIME_WAIT behind on the host. tarnvale admits 4,096 connections at once:
# beyond that it closes the connection idle the longest, so most idle ones end on its side;
# nginx keeps them all (worker_connections raised for the run).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/lib/common.sh

enter_netns "$@"
tarnvale_bin
duration=${DURATION:-10s}
idle_n=${IDLE:-10000}
slow_n=${SLOW:-1000}
bodies_n=${BODIES:-1000}
need wrk nginx curl node

make_workdir connections
ulimit -n "$(ulimit -Hn)"

# Peak VmRSS and RssAnon (KiB) of PID, sampled every 100 ms until $work/stop_sampling appears.
sample_rss() {
  local pid=$1 out=$2 peak=0 peak_anon=0 v a
  while [ ! -e "$work/stop_sampling" ]; do
    v=$(status_kib "$pid" VmRSS 2>/dev/null || echo 0)
    a=$(status_kib "$pid" RssAnon 2>/dev/null || echo 0)
    [ "${v:-0}" -gt "$peak" ] && peak=$v
    [ "${a:-0}" -gt "$peak_anon" ] && peak_anon=$a
    sleep 0.1
  done
  echo "$peak $peak_anon" >"$out"
}

# Runs the load against PORT (client address ADDR) while wrk measures ping; NAME names the
# result variables (rps_NAME_loaded, p99_NAME_loaded, held_NAME). RSS_PID: sampled meanwhile.
# Usage: loaded NAME PORT ADDR [RSS_PID]
loaded() {
  local name=$1 port=$2 addr=$3 rss_pid=${4:-}
  mkfifo "$work/hold_in_$name"
  node bench/lib/hold_conns.mjs "$port" "$idle_n" "$slow_n" 600 "$addr" \
    <"$work/hold_in_$name" >"$work/hold_$name.out" 2>&1 &
  local hold=$!
  pids+=("$hold")
  exec 9>"$work/hold_in_$name"
  for _ in $(seq 1200); do grep -q ready "$work/hold_$name.out" && break; sleep 0.1; done
  grep -q ready "$work/hold_$name.out" || { cat "$work/hold_$name.out" >&2; exit 1; }
  rm -f "$work/stop_sampling"
  local sampler=
  if [ -n "$rss_pid" ]; then
    sample_rss "$rss_pid" "$work/rss_$name" &
    sampler=$!
    pids+=("$sampler")
  fi
  run_wrk "${name}_loaded" "http://127.0.0.1:$port/api/lan/ping" 16
  touch "$work/stop_sampling"
  exec 9>&-
  wait "$hold" || true
  printf -v "held_$name" '%s' "$(tail -1 "$work/hold_$name.out")"
  # Only the sampler: a bare `wait` would also wait for the server under test, which never ends.
  if [ -n "$sampler" ]; then wait "$sampler"; fi
}

# Sum of VmRSS (KiB) of the given pids.
rss_sum() {
  local sum=0 p v
  for p in "$@"; do
    v=$(vmrss_kib "$p" 2>/dev/null || echo 0)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}

# Holds $bodies_n slow request bodies against PORT (client address ADDR) for a few seconds and
# sets body_kib_NAME (resident KiB added per body, over PIDS) and bodies_NAME (what became of
# them). Usage: slow_bodies NAME PORT ADDR PID...
slow_bodies() {
  local name=$1 port=$2 addr=$3 before after
  shift 3
  before=$(rss_sum "$@")
  mkfifo "$work/bodies_in_$name"
  node bench/lib/slow_bodies.mjs "$port" "$bodies_n" 600 "$addr" \
    <"$work/bodies_in_$name" >"$work/bodies_$name.out" 2>&1 &
  local load=$!
  pids+=("$load")
  exec 8>"$work/bodies_in_$name"
  for _ in $(seq 600); do grep -q ready "$work/bodies_$name.out" && break; sleep 0.1; done
  grep -q ready "$work/bodies_$name.out" || { cat "$work/bodies_$name.out" >&2; exit 1; }
  sleep 3 # a few bytes of each body more
  after=$(rss_sum "$@")
  if [ "$name" = tarnvale ]; then
    body_threads=$(awk '$1 == "Threads:" {print $2}' "/proc/$1/status")
  fi
  exec 8>&-
  wait "$load" || true
  printf -v "bodies_$name" '%s' "$(tail -1 "$work/bodies_$name.out")"
  printf -v "body_kib_$name" '%s' "$(awk -v a="$after" -v b="$before" -v n="$bodies_n" 'BEGIN {printf "%.2f", (a - b) / n}')"
}

# --- tarnvale ----------------------------------------------------------------------------------
start_tarnvale "$work/tarnvale.log"
body=$(curl -fsS "http://127.0.0.1:$tport/api/lan/ping")
sleep 1
idle_anon_kib=$(status_kib "$tpid" RssAnon)
idle_rss_kib=$(vmrss_kib "$tpid")
# Before any other load, whose freed memory the bodies would reuse unseen.
slow_bodies tarnvale "$tport" 127.0.0.4 "$tpid"
run_wrk tarnvale_unloaded "http://127.0.0.1:$tport/api/lan/ping" 16
loaded tarnvale "$tport" 127.0.0.2 "$tpid"
read -r t_peak t_peak_anon <"$work/rss_tarnvale"
t_threads=$(awk '$1 == "Threads:" {print $2}' "/proc/$tpid/status")

# --- nginx with a reply of the same size -------------------------------------------------------
nport=$(free_port)
conns=$((idle_n + slow_n + 4096))
NGINX_WORKER_CONNECTIONS=$conns start_nginx auto <<EOF
  access_log $work/nginx/access.log;
  server {
    listen 127.0.0.1:$nport backlog=4096;
    location = /api/lan/ping {
      default_type application/json;
      return 200 '$(nginx_quote "$body")\n';
    }
    location = /api/status {
      default_type application/json;
      return 200 '{"running":false}\n';
    }
    # Buffers the whole body before it would pass it on (nothing listens there).
    location = /api/history {
      proxy_pass http://127.0.0.1:9;
    }
  }
EOF
wait_http "http://127.0.0.1:$nport/api/lan/ping"
mapfile -t npids < <(nginx_pids)
slow_bodies nginx "$nport" 127.0.0.5 "${npids[@]}"
run_wrk nginx_unloaded "http://127.0.0.1:$nport/api/lan/ping" 16
loaded nginx "$nport" 127.0.0.3

echo
echo "=== /api/lan/ping, wrk -t2 -c16 -d$duration, alone and beside $idle_n idle keep-alive + $slow_n slow clients"
echo "tarnvale load: $held_tarnvale"
echo "nginx load:    $held_nginx"
echo "tarnvale slow bodies: $bodies_tarnvale"
echo "nginx slow bodies:    $bodies_nginx"
# shellcheck disable=SC2154 # set by run_wrk through printf -v
awk -v tu="$rps_tarnvale_unloaded" -v tl="$rps_tarnvale_loaded" -v tp="$p99_tarnvale_loaded" \
    -v tpu="$p99_tarnvale_unloaded" -v nu="$rps_nginx_unloaded" -v nl="$rps_nginx_loaded" \
    -v np="$p99_nginx_loaded" -v npu="$p99_nginx_unloaded" -v pk="$t_peak" -v pa="$t_peak_anon" \
    -v ia="$idle_anon_kib" -v ir="$idle_rss_kib" -v th="$t_threads" -v bt="$body_kib_tarnvale" \
    -v bn="$body_kib_nginx" -v bth="$body_threads" -v nb="$bodies_n" 'BEGIN {
  printf "nginx:    alone %9.0f req/s p99 %7.3f ms; loaded %9.0f req/s p99 %7.3f ms\n", nu, npu, nl, np
  printf "tarnvale: alone %9.0f req/s p99 %7.3f ms; loaded %9.0f req/s p99 %7.3f ms\n", tu, tpu, tl, tp
  r = tl / tu
  printf "tarnvale loaded/alone rate: %.2fx (goal >= 0.5x) %s\n", r, (r >= 0.5 ? "met" : "MISSED")
  printf "tarnvale loaded p99: %.3f ms (goal <= 20 ms) %s\n", tp, (tp <= 20 ? "met" : "MISSED")
  printf "ratio loaded req/s tarnvale/nginx: %.2fx\n", tl / nl
  printf "tarnvale peak VmRSS under load: %.1f MiB (goal <= 64 MiB) %s; RssAnon %.1f MiB; %d threads after\n", pk / 1024, (pk <= 65536 ? "met" : "MISSED"), pa / 1024, th
  printf "tarnvale idle RssAnon: %.2f MiB (goal <= 2 MiB) %s; idle VmRSS %.1f MiB\n", ia / 1024, (ia <= 2048 ? "met" : "MISSED"), ir / 1024
  printf "resident memory per slow body (%d held): tarnvale %.2f KiB, nginx %.2f KiB (all processes); tarnvale threads meanwhile: %d\n", nb, bt, bn, bth
  printf "ratio per slow body tarnvale/nginx: %.2fx (goal <= 1.0x) %s\n", (bn > 0 ? bt / bn : 0), (bt <= bn ? "met" : "MISSED")
}'
