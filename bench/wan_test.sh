#!/usr/bin/env bash
# A whole WAN test (/api/wan/test, download only, 8 threads) of the real service against a local
# nginx over TLS with HTTP/2, next to `curl --parallel --parallel-max 8` fetching the same object
# for the same time, in one run inside a private network namespace: the measurement host name
# resolves (through fake DNS-over-HTTPS resolvers) to nginx on 127.0.0.2, so discovery, pinning
# and the stream are the real ones.
#
# Reports throughput (goal >= 0.95x curl's) and the service's CPU seconds per GB over the whole
# test, once with a client reading the event stream as it comes and once with a client that
# sends the request and reads nothing until the test is over (the stream's own cost is the
# difference). Each pair runs REPS times (default 3) in alternating order; medians are shown.
#
# Usage: bench/wan_test.sh   (TARNVALE_BIN, default build/release/tarnvale; SECONDS_PER_TEST,
#        default 10; REPS, default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/lib/common.sh

enter_netns "$@"
tarnvale_bin
secs=${SECONDS_PER_TEST:-10}
reps=${REPS:-3}
need node nginx curl awk
host=mensura.cdn-apple.com
node_ip=127.0.0.2

make_workdir wantest

# --- fakes for the outside services, a certificate for nginx ----------------------------------
start_world --issue "$host" <<EOF
import { listJSON } from '$root/tests/e2e/fakes/doh.mjs';

export default ({ doh }) => {
  doh.cloudflare.mode = { body: listJSON(['$node_ip']) };
};
EOF

# --- nginx as the measurement node ------------------------------------------------------------
mkdir -p "$work/www" "$work/nginx"
truncate -s 64G "$work/www/large"  # sparse: reads cost no disk
chmod -R a+rX "$work"
start_nginx 1 <<EOF
  access_log off;
$(measurement_server "$node_ip:443" "$leaf_cert" "$leaf_key")
EOF
curl_common=(-sS --cacert "$ca_cert" --resolve "$host:443:$node_ip")
for _ in $(seq 100); do
  curl "${curl_common[@]}" -fo /dev/null "https://$host/api/v1/gm/small" 2>/dev/null && break
  sleep 0.05
done

# --- the service --------------------------------------------------------------------------------
start_tarnvale /dev/null "${world_env[@]}" \
  WAN_TIMEOUT="$secs" WAN_MAX=1000G
test_path="/api/wan/test?threads=8&ul=0&latency=0"

# Runs one whole test; MODE is "read" (the stream is read as it comes) or "idle" (nothing is
# read until the test is over). Sets mbs (download MB/s) and cpu_gb (service CPU s per GB).
ours() {
  local mode=$1 c0 c1 line bytes ms
  c0=$(proc_cpu_seconds "$tpid")
  if [ "$mode" = read ]; then
    curl -sSN "http://127.0.0.1:$tport$test_path" >"$work/stream"
  else
    exec 3<>"/dev/tcp/127.0.0.1/$tport"
    printf 'GET %s HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n' "$test_path" >&3
    sleep 1
    while curl -fsS "http://127.0.0.1:$tport/api/status" | grep -q '"running":true'; do sleep 0.2; done
    cat <&3 >"$work/stream"
    exec 3<&-
  fi
  c1=$(proc_cpu_seconds "$tpid")
  line=$(grep -o '"data":{"direction":"download"[^}]*}' "$work/stream" | head -1)
  [ -n "$line" ] || { echo "bench: no download result in the stream:" >&2; cat "$work/stream" >&2; exit 1; }
  grep -q '"fault":false' <<<"$line" || { echo "bench: a worker failed: $line" >&2; exit 1; }
  grep -q '"default_dns":false' "$work/stream" || { echo "bench: discovery fell back to default DNS" >&2; exit 1; }
  bytes=$(sed 's/.*"total_bytes":\([0-9]*\).*/\1/' <<<"$line")
  ms=$(sed 's/.*"duration_ms":\([0-9]*\).*/\1/' <<<"$line")
  mbs=$(awk -v b="$bytes" -v t="$ms" 'BEGIN { print b / (t / 1000) / 1e6 }')
  cpu_gb=$(awk -v b="$bytes" -v a="$c0" -v z="$c1" 'BEGIN { print (z - a) / (b / 1e9) }')
}

# curl fetching the object 8 times in parallel for the same time. Sets mbs and cpu_gb.
theirs() {
  local args=() i wall u s rc=0
  for i in $(seq 8); do args+=(-o /dev/null "https://$host/api/v1/gm/large?c=$i"); done
  { TIMEFORMAT='%R %U %S'; time curl "${curl_common[@]}" --parallel --parallel-max 8 --max-time "$secs" \
      -w '%{size_download}\n' "${args[@]}" >"$work/curl.out" 2>"$work/curl.err" || rc=$?; } 2>"$work/time"
  # 28: the time limit ended the transfers, which is the point.
  [ "$rc" = 0 ] || [ "$rc" = 28 ] || { echo "bench: curl failed ($rc):" >&2; cat "$work/curl.err" >&2; exit 1; }
  read -r wall u s <"$work/time"
  local bytes
  bytes=$(awk '{ s += $1 } END { print s }' "$work/curl.out")
  mbs=$(awk -v b="$bytes" -v w="$wall" 'BEGIN { print b / w / 1e6 }')
  cpu_gb=$(awk -v b="$bytes" -v u="$u" -v s="$s" 'BEGIN { print (u + s) / (b / 1e9) }')
}

echo "wan_test: nginx $(nginx_version), TLS + HTTP/2 on $node_ip, $secs s per test, $reps runs each (medians)"
read_mb=() read_cpu=() idle_mb=() idle_cpu=() curl_mb=() curl_cpu=()
for r in $(seq "$reps"); do
  order=(read idle curl)
  # Rotate which one goes first, so none always meets a warm or a cold machine.
  for k in $(seq 0 2); do
    who=${order[$(((k + r) % 3))]}
    case $who in
      read) ours read; read_mb+=("$mbs"); read_cpu+=("$cpu_gb") ;;
      idle) ours idle; idle_mb+=("$mbs"); idle_cpu+=("$cpu_gb") ;;
      curl) theirs; curl_mb+=("$mbs"); curl_cpu+=("$cpu_gb") ;;
    esac
  done
done
awk -v rm="$(median_of "${read_mb[@]}")" -v rc="$(median_of "${read_cpu[@]}")" \
    -v im="$(median_of "${idle_mb[@]}")" -v ic="$(median_of "${idle_cpu[@]}")" \
    -v cm="$(median_of "${curl_mb[@]}")" -v cc="$(median_of "${curl_cpu[@]}")" 'BEGIN {
  printf "%-34s %8.1f MB/s  %6.3f cpu-s/GB\n", "whole test, stream read", rm, rc
  printf "%-34s %8.1f MB/s  %6.3f cpu-s/GB\n", "whole test, stream not read", im, ic
  printf "%-34s %8.1f MB/s  %6.3f cpu-s/GB\n", "curl --parallel --parallel-max 8", cm, cc
  t = rm / cm
  printf "throughput (stream read) %.2fx curl (goal >= 0.95) %s; stream read vs not read: cpu/GB %.2fx\n",
    t, (t >= 0.95 ? "ok" : "MISSED"), rc / ic
}'
