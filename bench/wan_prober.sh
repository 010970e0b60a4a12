#!/usr/bin/env bash
# What the loaded prober of a WAN test costs: the same transfer round (tarnvale-wanbench, 8
# workers, time-limited like a test's round) with and without the prober timing the latency
# object through a client of its own (a probe on each 250 ms tick while fewer than four are in
# flight), against nginx over TLS with HTTP/2 on
# 127.0.0.2 in a private network namespace, the measurement host's certificate issued by the
# test authority of the outside-world fakes.
#
# Reports, for a download and an upload round, throughput and the client's CPU seconds per GB
# with the prober over without it. Goals: throughput >= 0.99x, CPU per GB <= 1.02x. Each pair
# runs REPS times (default 7), back to back in alternating order; medians are shown, with the
# prober's samples per round (about 4 a second) to show it ran. The ratios judged are the
# medians of each pair's own ratio: the two rounds of a pair meet nearly the same machine, so a
# drift in the load of other work cancels, where a ratio of medians would carry it. On a shared
# machine the rounds' own spread is larger than the prober's cost, so the prober's own work is
# also measured apart: the CPU of
# as many back-to-back probes as a download round took, less that of one probe, as a share of
# the CPU of that round without the prober.
#
# Usage: bench/wan_prober.sh   (WANBENCH, default build/release/tarnvale-wanbench;
#        SECONDS_PER_ROUND, default 8; UL_MB per upload worker, default 512; REPS, default 7)
# nginx runs one worker, so server and client each have a core of a 2-core machine. Uploads go
# to nginx's WebDAV PUT on tmpfs (it reads every byte, then answers; an answer before the end
# of the body would cut the upload short), so an upload round ends at UL_MB per worker or at
# its time limit, whichever comes first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/lib/common.sh

if [ "${TARNVALE_NETNS:-}" != 1 ]; then
  [ -n "${WANBENCH:-}" ] || build_release tarnvale-wanbench >/dev/null
  WANBENCH=${WANBENCH:-$root/build/release/tarnvale-wanbench} exec scripts/netns-run.sh bash "$0" "$@"
fi
bin=$WANBENCH
secs=${SECONDS_PER_ROUND:-8}
ul_mb=${UL_MB:-512}
reps=${REPS:-7}
need node nginx curl awk
host=mensura.cdn-apple.com
node_ip=127.0.0.2

make_workdir wanprober
shm=$(mktemp -d /dev/shm/bench-wanprober.XXXXXX)
cleanup_dirs+=("$shm")

# --- a certificate for nginx from the test authority; no fake answers are needed --------------
start_world --issue "$host" <<EOF
export default () => {};
EOF

# --- nginx as the measurement node ------------------------------------------------------------
mkdir -p "$work/www" "$shm/up" "$shm/tmp"
truncate -s 64G "$work/www/large"  # sparse: reads cost no disk
chmod -R a+rX "$work"
chmod -R 777 "$shm"
start_nginx 1 "$shm/tmp" <<EOF
  access_log off;
$(measurement_server "$node_ip:443" "$leaf_cert" "$leaf_key" \
  "location /up/ { root $shm; client_max_body_size 0; dav_methods PUT; }")
EOF
for _ in $(seq 100); do
  curl -sS --cacert "$ca_cert" --resolve "$host:443:$node_ip" -fo /dev/null \
    "https://$host/api/v1/gm/small" 2>/dev/null && break
  sleep 0.05
done

# shellcheck disable=SC2154 # world_env comes from start_world
export "${world_env[@]}"
base="https://$host/api/v1/gm"

json_field() { sed -n "s/.*\"$1\":\\([^,}]*\\).*/\\1/p" "$work/out" | head -1; }

# One round: DIRECTION URL CAP [PROBE_URL]. Sets mbs (MB/s over the round's own duration), cpu_gb
# (the client's CPU seconds per GB), cpu (its CPU seconds) and samples (the prober's answered
# probes, 0 without it).
round() {
  local probe=()
  [ -z "${4:-}" ] || probe=(--loaded-probe "$4")
  rm -f "$shm"/up/*
  "$bin" round --direction "$1" --workers 8 --cap "$3" --time-limit-ms $((secs * 1000)) \
    --url "$2" --server-name "$host" --pin "$node_ip" "${probe[@]}" >"$work/out" 2>"$work/err" || {
    echo "bench: tarnvale-wanbench failed:" >&2; cat "$work/err" >&2; exit 1; }
  [ "$(json_field fault)" = false ] || { echo "bench: a worker failed: $(cat "$work/out")" >&2; exit 1; }
  local bytes ms
  bytes=$(json_field total_bytes)
  ms=$(json_field duration_ms)
  cpu=$(json_field cpu_seconds)
  samples=$(json_field samples)
  samples=${samples:-0}
  mbs=$(awk -v b="$bytes" -v t="$ms" 'BEGIN { print b / (t / 1000) / 1e6 }')
  cpu_gb=$(awk -v b="$bytes" -v c="$cpu" 'BEGIN { print c / (b / 1e9) }')
}

# One comparison: DIRECTION URL CAP. Sets none_cpu (median CPU seconds of a round without the
# prober) and probe_n (median samples of a round with it).
compare() {
  local dir=$1 url=$2 cap=$3 r who
  local wm=() wc=() ws=() om=() oc=() ocpu=() tr=() cr=()
  for r in $(seq "$reps"); do
    for who in with without; do
      # Alternate which one goes first, so neither always meets a warm or a cold machine.
      if [ $((r % 2)) = 0 ]; then who=$([ "$who" = with ] && echo without || echo with); fi
      if [ "$who" = with ]; then
        round "$dir" "$url" "$cap" "$base/small"
        wm+=("$mbs"); wc+=("$cpu_gb"); ws+=("$samples")
      else
        round "$dir" "$url" "$cap"
        om+=("$mbs"); oc+=("$cpu_gb"); ocpu+=("$cpu")
      fi
    done
    tr+=("$(awk -v a="${wm[-1]}" -v b="${om[-1]}" 'BEGIN { print a / b }')")
    cr+=("$(awk -v a="${wc[-1]}" -v b="${oc[-1]}" 'BEGIN { print a / b }')")
  done
  awk -v n="$dir, 8 workers" -v wm="$(median_of "${wm[@]}")" -v wc="$(median_of "${wc[@]}")" \
      -v om="$(median_of "${om[@]}")" -v oc="$(median_of "${oc[@]}")" \
      -v ws="$(median_of "${ws[@]}")" -v tr="$(median_of "${tr[@]}")" \
      -v cr="$(median_of "${cr[@]}")" 'BEGIN {
    printf "%-20s prober %8.1f MB/s %6.3f cpu-s/GB (%d samples) | none %8.1f MB/s %6.3f cpu-s/GB | per pair: throughput %.3fx (goal >= 0.99) %s, cpu/GB %.3fx (goal <= 1.02) %s\n",
      n, wm, wc, ws, om, oc, tr, (tr >= 0.99 ? "ok" : "MISSED"), cr, (cr <= 1.02 ? "ok" : "MISSED")
  }'
  none_cpu=$(median_of "${ocpu[@]}")
  probe_n=$(median_of "${ws[@]}")
}

# N back-to-back probes of the latency object through one client. Sets cpu.
probes() {
  "$bin" latency --url "$base/small" --probes "$1" --server-name "$host" --pin "$node_ip" \
    >"$work/out" 2>"$work/err" || { echo "bench: tarnvale-wanbench failed:" >&2; cat "$work/err" >&2; exit 1; }
  [ "$(json_field n)" = "$1" ] || { echo "bench: a probe failed: $(cat "$work/out")" >&2; exit 1; }
  cpu=$(json_field cpu_seconds)
}

# The prober's own work in a round that took N samples and ROUND_CPU seconds: N probes less one.
own_work() {
  local n=$1 round_cpu=$2 r many=() one=()
  for r in $(seq "$reps"); do
    probes "$n"; many+=("$cpu")
    probes 1; one+=("$cpu")
  done
  awk -v n="$n" -v m="$(median_of "${many[@]}")" -v o="$(median_of "${one[@]}")" -v rc="$round_cpu" 'BEGIN {
    c = m - o; if (c < 0) c = 0; share = 100 * c / rc
    printf "%-20s %d probes %.4f cpu-s = %.2f %% of a download round'"'"'s %.3f cpu-s (goal <= 2 %%) %s\n",
      "prober'"'"'s own work", n, c, share, rc, (share <= 2 ? "ok" : "MISSED")
  }'
}

echo "wan_prober: nginx $(nginx_version), TLS + HTTP/2 on $node_ip, $secs s rounds, $reps runs each (medians)"
compare download "$base/large" 1000G
own_work "$probe_n" "$none_cpu"
compare upload "https://$host/up/ours" "${ul_mb}M"
