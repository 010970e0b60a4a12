#!/usr/bin/env bash
# WAN transfer rounds (tarnvale-wanbench) against a local nginx over TLS with HTTP/2, next to
# curl moving the same bytes in the same run, on loopback:
#   - download, 8 workers  vs  curl --parallel --parallel-max 8 fetching the same object 8 times
#   - download, 1 worker   vs  one curl
#   - upload, 8 workers    vs  curl --parallel uploading the same number of bytes 8 times
#   - peak resident memory of a 64-worker download round
# Goals: throughput >= 0.95x curl's, CPU seconds per GB <= 1.1x curl's, 64-worker peak RSS
# <= 48 MiB. Each pair runs REPS times (default 3) in alternating order; medians are shown.
#
# Usage: bench/wan_transfer.sh   (WANBENCH, default build/release/tarnvale-wanbench;
#        DL_MB per worker, default 256; REPS, default 3)
# nginx runs one worker, so server and client each have a core of a 2-core machine. Uploads go
# to nginx's WebDAV PUT on tmpfs (it reads every byte, then answers 201/204).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/lib/common.sh

[ -n "${WANBENCH:-}" ] || build_release tarnvale-wanbench >/dev/null
bin=${WANBENCH:-$root/build/release/tarnvale-wanbench}
mb=${DL_MB:-256}
reps=${REPS:-3}
need nginx curl openssl ss awk

make_workdir wan
shm=$(mktemp -d /dev/shm/bench-wan.XXXXXX)
cleanup_dirs+=("$shm")

# --- a test authority and nginx ---------------------------------------------------------------
host=bench.test
ossl() { openssl "$@" >/dev/null 2>&1; }
ossl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout "$work/ca.key" \
  -out "$work/ca.crt" -days 2 -subj /CN=bench-ca -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign
ossl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout "$work/leaf.key" \
  -out "$work/leaf.csr" -subj "/CN=$host"
printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$host" >"$work/leaf.ext"
ossl x509 -req -in "$work/leaf.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -set_serial 7 \
  -days 2 -extfile "$work/leaf.ext" -out "$work/leaf.crt"
mkdir -p "$work/www" "$work/nginx" "$shm/up" "$shm/tmp" "$work/certs"
obj_bytes=$((mb * 1024 * 1024))
one_bytes=$((obj_bytes * 4))
truncate -s "$obj_bytes" "$work/www/obj"
truncate -s "$one_bytes" "$work/www/one"
truncate -s $((obj_bytes / 8)) "$work/www/small"
chmod -R a+rX "$work"
chmod -R 777 "$shm"

port=$(free_port)
start_nginx 1 "$shm/tmp" <<EOF
  access_log off;
  server {
    listen 127.0.0.1:$port ssl http2;
    server_name $host;
    ssl_certificate $work/leaf.crt;
    ssl_certificate_key $work/leaf.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_requests 100000;
    location / { root $work/www; }
    location /up/ { root $shm; client_max_body_size 0; dav_methods PUT; }
  }
EOF
for _ in $(seq 100); do
  curl -fsS -o /dev/null --cacert "$work/ca.crt" --connect-to "$host:$port:127.0.0.1:$port" \
    "https://$host:$port/small" 2>/dev/null && break
  sleep 0.05
done

base="https://$host:$port"
curl_common=(-sS --cacert "$work/ca.crt" --connect-to "$host:$port:127.0.0.1:$port" -H 'Expect:')
export SSL_CERT_FILE=$work/ca.crt SSL_CERT_DIR=$work/certs
ours_common=(--server-name "$host" --pin 127.0.0.1 --time-limit-ms 300000)

# Runs a command under bash's time; sets wall, cpu (user+sys seconds) and keeps its output.
timed() {
  local tf=$work/time
  { TIMEFORMAT='%R %U %S'; time "$@" >"$work/out" 2>"$work/err"; } 2>"$tf" || {
    echo "bench: $* failed:" >&2; cat "$work/err" >&2; exit 1; }
  read -r wall u s <"$tf"
  cpu=$(awk -v a="$u" -v b="$s" 'BEGIN { print a + b }')
}

json_field() { sed -n "s/.*\"$1\":\\([^,}]*\\).*/\\1/p" "$work/out" | head -1; }

# ours DIR WORKERS CAP URL -> bytes; checks that no worker failed.
ours() {
  timed "$bin" round --direction "$1" --workers "$2" --cap "$3" --url "$4" "${ours_common[@]}"
  [ "$(json_field fault)" = false ] || { echo "bench: a worker failed: $(cat "$work/out")" >&2; exit 1; }
  bytes=$(json_field total_bytes)
  rss=$(json_field max_rss_kib)
}

# theirs_download N URL -> bytes (summed over the transfers)
theirs_download() {
  local n=$1 url=$2 args=()
  for i in $(seq "$n"); do args+=(-o /dev/null "$url?c=$i"); done
  if [ "$n" -gt 1 ]; then args=(--parallel --parallel-max "$n" "${args[@]}"); fi
  timed curl "${curl_common[@]}" -w '%{size_download}\n' "${args[@]}"
  bytes=$(awk '{ s += $1 } END { print s }' "$work/out")
}

theirs_upload() {
  local n=$1 file=$2 args=()
  for i in $(seq "$n"); do args+=(-o /dev/null -T "$file" "$base/up/curl$i"); done
  if [ "$n" -gt 1 ]; then args=(--parallel --parallel-max "$n" "${args[@]}"); fi
  timed curl "${curl_common[@]}" -w '%{size_upload}\n' "${args[@]}"
  bytes=$(awk '{ s += $1 } END { print s }' "$work/out")
}

# One comparison: NAME, then the two runners as "ours ARGS" / "theirs_x ARGS".
compare() {
  local name=$1 ours_args=$2 theirs_args=$3 r
  local ot=() oc=() tt=() tc=()
  for r in $(seq "$reps"); do
    for who in ours theirs; do
      # Alternate which one goes first, so neither always meets a warm or a cold machine.
      if [ $((r % 2)) = 0 ]; then who=$([ "$who" = ours ] && echo theirs || echo ours); fi
      rm -f "$shm"/up/*
      if [ "$who" = ours ]; then
        eval "ours $ours_args"
        ot+=("$(awk -v b="$bytes" -v w="$wall" 'BEGIN { print b / w / 1e6 }')")
        oc+=("$(awk -v b="$bytes" -v c="$cpu" 'BEGIN { print c / (b / 1e9) }')")
      else
        eval "$theirs_args"
        tt+=("$(awk -v b="$bytes" -v w="$wall" 'BEGIN { print b / w / 1e6 }')")
        tc+=("$(awk -v b="$bytes" -v c="$cpu" 'BEGIN { print c / (b / 1e9) }')")
      fi
    done
  done
  local omb tmb ocpu tcpu
  omb=$(median_of "${ot[@]}"); tmb=$(median_of "${tt[@]}")
  ocpu=$(median_of "${oc[@]}"); tcpu=$(median_of "${tc[@]}")
  awk -v n="$name" -v om="$omb" -v tm="$tmb" -v oc="$ocpu" -v tc="$tcpu" 'BEGIN {
    tr = om / tm; cr = oc / tc
    printf "%-26s ours %8.1f MB/s %6.3f cpu-s/GB | curl %8.1f MB/s %6.3f cpu-s/GB | throughput %.2fx (goal >= 0.95) %s, cpu/GB %.2fx (goal <= 1.10) %s\n",
      n, om, oc, tm, tc, tr, (tr >= 0.95 ? "ok" : "MISSED"), cr, (cr <= 1.10 ? "ok" : "MISSED")
  }'
}

echo "wan_transfer: nginx $(nginx_version), TLS + HTTP/2 on loopback, object $mb MiB, $reps runs each (medians)"
compare "download, 8 workers" "download 8 $((obj_bytes * 2)) $base/obj" "theirs_download 8 $base/obj"
compare "download, 1 worker" "download 1 $((one_bytes * 2)) $base/one" "theirs_download 1 $base/one"
compare "upload, 8 workers" "upload 8 $obj_bytes $base/up/ours" "theirs_upload 8 $work/www/obj"

rm -f "$shm"/up/*
ours download 64 $((obj_bytes / 4)) "$base/small"
awk -v k="$rss" -v b="$bytes" 'BEGIN {
  printf "%-26s peak RSS %.1f MiB over %.0f MB (goal <= 48 MiB) %s\n", "download, 64 workers", k / 1024, b / 1e6, (k / 1024 <= 48 ? "ok" : "MISSED")
}'
