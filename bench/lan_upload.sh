#!/usr/bin/env bash
# LAN upload: 1 GiB posted to /api/lan/upload against nginx discarding a request body, one after
# the other on loopback, with each server's CPU time, by two clients: one that sends the file
# with sendfile(2) (bench/lib/post.py), and curl -T.
#
# Goal: throughput >= 1.5x nginx with the sendfile client (medians of the rounds, each starting
# with the other server). curl copies every byte through user space and is, on a machine with
# cores to spare, the slower end for both servers alike: its figures show what a copying client
# sees and are printed beside, not judged.
# Usage: bench/lan_upload.sh   (TARNVALE_BIN, default build/release/tarnvale; RUNS, default 3)
# Both clients send from a sparse file that was read once (page cache), with Content-Length and
# without Expect: 100-continue, the same request to both servers. nginx answers with `return`,
# which reads and discards the body so the connection can be reused.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/lib/common.sh

tarnvale_bin
size=1073741824
need nginx curl python3

make_workdir lan-upload

truncate -s "$size" "$work/body"
cat "$work/body" >/dev/null

# Posts the body once with client $client; prints "bytes_sent seconds http_code" and keeps the
# reply in $work/reply.
post() {
  if [ "$client" = sendfile ]; then
    on_client_cpus python3 "$root/bench/lib/post.py" "$1" "$work/body" "$work/reply"
    return
  fi
  on_client_cpus curl -sS -o "$work/reply" -X POST -T "$work/body" -H 'Expect:' \
    -H 'Content-Type: application/octet-stream' \
    -w '%{size_upload} %{time_total} %{http_code}\n' "$1"
}

# One post to URL while PIDS are measured; prints "bytes seconds http_code cpu_seconds".
# Usage: measure URL PID...
measure() {
  local url=$1 c0 c1 bytes secs code
  shift
  c0=$(proc_cpu_seconds "$@")
  read -r bytes secs code < <(post "$url")
  c1=$(proc_cpu_seconds "$@")
  echo "$bytes $secs $code $(awk -v a="$c0" -v b="$c1" 'BEGIN { print b - a }')"
}

# --- tarnvale ----------------------------------------------------------------------------------
start_tarnvale "$work/tarnvale.log"
for client in curl sendfile; do
  post "http://127.0.0.1:$tport/api/lan/upload" >/dev/null
  t_reply=$(cat "$work/reply")
  [ "$t_reply" = '{"bytes":1073741824,"bytes_str":"1.00 GiB"}' ] ||
    { echo "tarnvale replied $t_reply to $client" >&2; exit 1; }
done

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

# --- rounds ------------------------------------------------------------------------------------
# One set of rounds with $client; prints the rounds and leaves the medians in t_med, tg_med,
# n_med, ng_med.
rounds() {
  local i peer b s code c mbs gb
  local -a t_mbs=() t_gb=() n_mbs=() n_gb=() order
  for ((i = 0; i < $(runs); i++)); do
    loads+=("$(load_average)")
    order=(tarnvale nginx)
    if ((i % 2)); then order=(nginx tarnvale); fi
    for peer in "${order[@]}"; do
      if [ "$peer" = tarnvale ]; then
        read -r b s code c < <(measure "http://127.0.0.1:$tport/api/lan/upload" "$tpid")
      else
        read -r b s code c < <(measure "http://127.0.0.1:$nport/api/lan/upload" "${npids[@]}")
      fi
      [ "$code" = 200 ] || { echo "$peer answered $code to $client" >&2; exit 1; }
      [ "$b" = "$size" ] || { echo "$client sent $b bytes to $peer" >&2; exit 1; }
      mbs=$(awk -v b="$b" -v s="$s" 'BEGIN { print b / s / 1e6 }')
      gb=$(awk -v b="$b" -v c="$c" 'BEGIN { print c / (b / 1e9) }')
      printf 'round %d %-8s %-8s %8.0f MB/s %6.2f s, server CPU %.2f s = %.3f s/GB\n' "$((i + 1))" \
        "$client" "$peer" "$mbs" "$s" "$c" "$gb"
      if [ "$peer" = tarnvale ]; then t_mbs+=("$mbs") t_gb+=("$gb"); else n_mbs+=("$mbs") n_gb+=("$gb"); fi
    done
  done
  t_med=$(median_of "${t_mbs[@]}") tg_med=$(median_of "${t_gb[@]}")
  n_med=$(median_of "${n_mbs[@]}") ng_med=$(median_of "${n_gb[@]}")
}

# "name tarnvale_MB/s tarnvale_s/GB nginx_MB/s nginx_s/GB" a line per client.
declare -a loads=() results=()
for client in sendfile curl; do
  rounds
  results+=("$client $t_med $tg_med $n_med $ng_med")
done

echo
echo "=== LAN upload, 1 GiB (Content-Length, no Expect), loopback, median of $(runs) rounds$(cpu_sets) (load average ${loads[*]})"
printf '%s\n' "${results[@]}" | awk '{
  printf "%-8s nginx:    %8.0f MB/s  server CPU %.3f s/GB\n", $1, $4, $5
  printf "%-8s tarnvale: %8.0f MB/s  server CPU %.3f s/GB\n", $1, $2, $3
  r = $2 / $4; c = $3 / $5
  if ($1 == "sendfile") {
    printf "ratio throughput tarnvale/nginx (sendfile client): %.2fx (goal >= 1.5x) %s\n", r, (r >= 1.5 ? "met" : "MISSED")
  } else {
    printf "ratio throughput tarnvale/nginx (curl, not judged): %.2fx\n", r
  }
  printf "ratio server CPU per GB tarnvale/nginx (%s): %.2fx\n", $1, c
}'
