#!/usr/bin/env bash
# What the WAN client spends per byte: transfer rounds of tarnvale-wanbench against a local nginx
# over TLS 1.3 with HTTP/2, next to curl moving the same bytes in the same run, in a private
# network namespace, once per TCP congestion control (BENCH_TCP_CCS, default "cubic bbr"):
#   - download, 8 workers  vs  curl --parallel --parallel-max 8 fetching the same object 8 times
#   - download, 1 worker   vs  one curl
#   - upload, 8 workers    vs  curl --parallel uploading the same number of bytes 8 times
#     (curl with --parallel-immediate: a connection per transfer, as each worker has, rather than
#     eight streams multiplexed over one)
#   - upload, 1 worker     vs  one curl -T
# then peak resident memory of a 64-worker download and upload round against curl's 64 transfers.
# Each line shows throughput, client CPU seconds per GB (user + system of the whole process),
# the ratios to curl, and for downloads the CPU per GB over AES-256-GCM's own cost (what
# `openssl speed -decrypt -evp aes-256-gcm` takes per GB on one client core, printed first).
# Goals: download >= 1.05x curl's throughput at <= 0.80x its CPU per GB and <= 2.5x the cipher's
# cost; upload >= 1.0x at <= 0.90x; 64-worker peak RSS <= 1.2x curl's. Each pair runs REPS times
# (default 5), alternating which goes first; medians are shown (the ratios: the median of the
# rounds' own ratios), with the load averages seen.
#
# Usage: bench/wan_transfer.sh   (WANBENCH, default build/release/tarnvale-wanbench;
#        DL_MB per worker, default 256; REPS, default 5; BENCH_TCP_CCS; BENCH_FAMILY=6 runs
#        everything over IPv6 loopback, ::1, both clients held to IPv6: curl -6, --family 6)
# CPU sets: nginx runs one worker per core of BENCH_SERVER_CPUS and both clients (and openssl
# speed) run on BENCH_CLIENT_CPUS. On a machine of 4 cores or more they default to 1,2 and 3:
# one client core, as on a router, and a server that is not what limits the client. Set either
# to "" to leave placement to the scheduler. Uploads go to nginx's WebDAV PUT on tmpfs (it reads
# every byte, then answers 201/204).
# With BENCH_PERF=DIR each client of each case also runs once under `perf record` (after its
# timed rounds, on the same core), and DIR gets perf's report of it by shared object and by
# symbol (NAME.dso.txt, NAME.sym.txt). BENCH_CASES=TEXT runs only the cases whose names hold it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/lib/common.sh

if [ "${TARNVALE_NETNS:-}" != 1 ]; then
  [ -n "${WANBENCH:-}" ] || build_release tarnvale-wanbench >/dev/null
  WANBENCH=${WANBENCH:-$root/build/release/tarnvale-wanbench} exec scripts/netns-run.sh bash "$0" "$@"
fi

bin=$WANBENCH
if [ -n "${BENCH_PERF:-}" ]; then need perf; mkdir -p "$BENCH_PERF"; fi
mb=${DL_MB:-256}
reps=${REPS:-5}
need nginx curl openssl ss awk taskset
[ -x /usr/bin/time ] || { echo "bench: /usr/bin/time missing (Debian's time)" >&2; exit 1; }
if [ "$(nproc)" -ge 4 ]; then
  export BENCH_SERVER_CPUS=${BENCH_SERVER_CPUS-1,2} BENCH_CLIENT_CPUS=${BENCH_CLIENT_CPUS-3}
fi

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
small_bytes=$((obj_bytes / 8))
truncate -s "$obj_bytes" "$work/www/obj"
truncate -s "$one_bytes" "$work/www/one"
truncate -s "$small_bytes" "$work/www/small"
chmod -R a+rX "$work"
chmod -R 777 "$shm"

port=$(free_port)
if [ "${BENCH_FAMILY:-4}" = 6 ]; then
  addr=::1 listen_addr="[::1]" connect_addr="[::1]" curl_family=-6 ours_family=(--family 6)
else
  addr=127.0.0.1 listen_addr=127.0.0.1 connect_addr=127.0.0.1 curl_family=-4 ours_family=()
fi
# TLS 1.3 only, so both clients run AES-256-GCM (OpenSSL's first 1.3 suite on x86 with AES-NI).
start_nginx auto "$shm/tmp" <<EOF
  access_log off;
  server {
    listen $listen_addr:$port ssl http2;
    server_name $host;
    ssl_certificate $work/leaf.crt;
    ssl_certificate_key $work/leaf.key;
    ssl_protocols TLSv1.3;
    keepalive_requests 100000;
    location / { root $work/www; }
    location /up/ { root $shm; client_max_body_size 0; dav_methods PUT; }
  }
EOF
for _ in $(seq 100); do
  curl -fsS -o /dev/null "$curl_family" --cacert "$work/ca.crt" --connect-to "$host:$port:$connect_addr:$port" \
    "https://$host:$port/small" 2>/dev/null && break
  sleep 0.05
done

base="https://$host:$port"
curl_common=(-sS "$curl_family" --cacert "$work/ca.crt" --connect-to "$host:$port:$connect_addr:$port" -H 'Expect:')
export SSL_CERT_FILE=$work/ca.crt SSL_CERT_DIR=$work/certs
ours_common=(--server-name "$host" --pin "$addr" "${ours_family[@]}" --time-limit-ms 300000)

# Runs a client command on the client CPUs under /usr/bin/time; sets wall, cpu (user + system
# seconds), rss (peak KiB) and keeps its output in $work/out.
timed() {
  local tf=$work/time
  on_client_cpus /usr/bin/time -o "$tf" -f '%e %U %S %M' "${wrap[@]}" "$@" >"$work/out" 2>"$work/err" || {
    echo "bench: $* failed:" >&2; cat "$work/err" >&2; exit 1; }
  read -r wall u s rss <"$tf"
  cpu=$(awk -v a="$u" -v b="$s" 'BEGIN { print a + b }')
}

json_field() { sed -n "s/.*\"$1\":\\([^,}]*\\).*/\\1/p" "$work/out" | head -1; }

# ours DIR WORKERS CAP URL -> bytes; checks that no worker failed and that an upload arrived
# as zeros (the client reuses the zeros it wrote into its send buffer).
ours() {
  timed "$bin" round --direction "$1" --workers "$2" --cap "$3" --url "$4" "${ours_common[@]}"
  [ "$(json_field fault)" = false ] || { echo "bench: a worker failed: $(cat "$work/out")" >&2; exit 1; }
  bytes=$(json_field total_bytes)
  if [ "$1" = upload ]; then
    local f=$shm/up/${4##*/}
    if [ "$(stat -c %s "$f")" != "$3" ] || ! cmp -s -n "$3" "$f" /dev/zero; then
      echo "bench: the upload stored in $f is not $3 zero bytes" >&2
      exit 1
    fi
  fi
}

# theirs_download N URL -> bytes (summed over the transfers)
theirs_download() {
  local n=$1 url=$2 args=()
  for i in $(seq "$n"); do args+=(-o /dev/null "$url?c=$i"); done
  if [ "$n" -gt 1 ]; then args=(--parallel --parallel-immediate --parallel-max "$n" "${args[@]}"); fi
  timed curl "${curl_common[@]}" -w '%{size_download} %{num_connects}\n' "${args[@]}"
  bytes=$(awk '{ s += $1 } END { print s }' "$work/out")
  conns=$(awk '{ s += $2 } END { print s }' "$work/out")
}

theirs_upload() {
  local n=$1 file=$2 args=()
  for i in $(seq "$n"); do args+=(-o /dev/null -T "$file" "$base/up/curl$i"); done
  if [ "$n" -gt 1 ]; then args=(--parallel --parallel-immediate --parallel-max "$n" "${args[@]}"); fi
  timed curl "${curl_common[@]}" -w '%{size_upload} %{num_connects}\n' "${args[@]}"
  bytes=$(awk '{ s += $1 } END { print s }' "$work/out")
  conns=$(awk '{ s += $2 } END { print s }' "$work/out")
}

# The cipher's cost on a client core: CPU seconds per GB AES-256-GCM decrypts in 16 KiB records.
cipher_s_per_gb() {
  on_client_cpus openssl speed -decrypt -evp aes-256-gcm -bytes 16384 -seconds 2 2>/dev/null |
    awk '$1 == "AES-256-GCM" { sub(/k$/, "", $2); printf "%.4f\n", 1e9 / ($2 * 1000) }'
}

# Whether the case NAME is to run: BENCH_CASES, when set, is a part of the names to run
# ("upload", "1 worker", "64").
selected() { [[ -z "${BENCH_CASES:-}" || "$1" == *"$BENCH_CASES"* ]]; }

# A command prefix for timed: empty, or perf record while profiling.
wrap=()

# Runs "RUNNER ARGS" once under perf record and writes the reports as DIR/LABEL.*.txt.
# Usage: profile LABEL RUNNER-AND-ARGS
profile() {
  local data=$BENCH_PERF/$1.data
  wrap=(perf record -q -F 1999 -o "$data" --)
  eval "$2"
  wrap=()
  perf report -i "$data" --stdio --sort dso 2>/dev/null |
    awk '!/^#/ && NF { print $1, $2 }' >"$BENCH_PERF/$1.dso.txt"
  perf report -i "$data" --stdio --sort dso,symbol 2>/dev/null |
    awk '!/^#/ && NF && n++ < 40 { print $1, $2, $4 }' >"$BENCH_PERF/$1.sym.txt"
}

# One comparison: NAME, DIRECTION, then the two runners as "ours ARGS" / "theirs_x ARGS".
compare() {
  local name=$1 dir=$2 ours_args=$3 theirs_args=$4 r
  selected "$name" || return 0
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
  if [ -n "${BENCH_PERF:-}" ]; then
    local label=${cc:-}-${name//[ ,]/}
    rm -f "$shm"/up/*
    profile "ours-$label" "ours $ours_args"
    rm -f "$shm"/up/*
    profile "curl-$label" "$theirs_args"
  fi
  # The ratios are the medians of each round's own pair, which a change of the machine's load
  # between rounds moves less than the ratio of the medians.
  local omb tmb ocpu tcpu trs=() crs=()
  for r in "${!ot[@]}"; do
    trs+=("$(awk -v a="${ot[r]}" -v b="${tt[r]}" 'BEGIN { print a / b }')")
    crs+=("$(awk -v a="${oc[r]}" -v b="${tc[r]}" 'BEGIN { print a / b }')")
  done
  omb=$(median_of "${ot[@]}"); tmb=$(median_of "${tt[@]}")
  ocpu=$(median_of "${oc[@]}"); tcpu=$(median_of "${tc[@]}")
  awk -v n="$name" -v d="$dir" -v om="$omb" -v tm="$tmb" -v oc="$ocpu" -v tc="$tcpu" \
    -v fl="$cipher" -v cn="$conns" -v tr="$(median_of "${trs[@]}")" -v cr="$(median_of "${crs[@]}")" 'BEGIN {
    tg = d == "download" ? 1.05 : 1.0; cg = d == "download" ? 0.80 : 0.90
    printf "%-20s ours %7.1f MB/s %5.3f cpu-s/GB | curl %7.1f MB/s %5.3f cpu-s/GB | throughput %.2fx (>= %.2f) %s, cpu/GB %.2fx (<= %.2f) %s",
      n, om, oc, tm, tc, tr, tg, (tr >= tg ? "ok" : "MISSED"), cr, cg, (cr <= cg ? "ok" : "MISSED")
    if (d == "download") printf ", %.2fx the cipher (<= 2.5) %s", oc / fl, (oc / fl <= 2.5 ? "ok" : "MISSED")
    printf " [curl on %d connection%s]\n", cn, (cn == 1 ? "" : "s")
  }'
}

cipher=$(cipher_s_per_gb)
echo "wan_transfer: nginx $(nginx_version), TLS 1.3 AES-256-GCM + HTTP/2 on loopback, object $mb MiB, $reps runs each (medians)$(cpu_sets); the machine is shared with other builds"
echo "cipher: openssl speed -decrypt -evp aes-256-gcm (16 KiB) on one client core: $cipher cpu-s/GB"
for cc in ${BENCH_TCP_CCS:-cubic bbr}; do
  echo "--- congestion control $(BENCH_TCP_CC=$cc tcp_congestion), load $(cut -d' ' -f1-3 /proc/loadavg)"
  compare "download, 8 workers" download "download 8 $((obj_bytes * 2)) $base/obj" "theirs_download 8 $base/obj"
  compare "download, 1 worker" download "download 1 $((one_bytes * 2)) $base/one" "theirs_download 1 $base/one"
  compare "upload, 8 workers" upload "upload 8 $obj_bytes $base/up/ours" "theirs_upload 8 $work/www/obj"
  compare "upload, 1 worker" upload "upload 1 $one_bytes $base/up/ours" "theirs_upload 1 $work/www/one"
done

# Peak memory: 64 workers each moving the small object whole, and curl moving it 64 times at once.
peak_memory() {
  local name="$1, 64 workers" orss=() trss=() r
  selected "$name" || return 0
  for r in $(seq "$reps"); do
    rm -f "$shm"/up/*
    if [ "$1" = download ]; then
      ours download 64 $((small_bytes * 2)) "$base/small"
      orss+=("$rss")
      theirs_download 64 "$base/small"
    else
      ours upload 64 "$small_bytes" "$base/up/ours"
      orss+=("$rss")
      theirs_upload 64 "$work/www/small"
    fi
    trss+=("$rss")
  done
  awk -v n="$name" -v o="$(median_of "${orss[@]}")" -v t="$(median_of "${trss[@]}")" 'BEGIN {
    printf "%-20s peak RSS ours %.1f MiB | curl %.1f MiB | %.2fx (<= 1.20) %s\n", n, o / 1024, t / 1024, o / t, (o / t <= 1.2 ? "ok" : "MISSED")
  }'
}
peak_memory download
peak_memory upload
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
