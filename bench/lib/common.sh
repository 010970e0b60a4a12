# Shared helpers for the benchmark scripts (sourced, not run).
# shellcheck shell=bash

need() {
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null || { echo "bench: $t missing (run scripts/setup.sh bench)" >&2; exit 1; }
  done
}

# A loopback TCP port nobody listens on.
free_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 40000))
    if [ -z "$(ss -Hltn "sport = :$p" 2>/dev/null)" ]; then echo "$p"; return 0; fi
  done
  echo "bench: no free port" >&2
  return 1
}

# Waits up to 10 s until the URL answers.
wait_http() {
  for _ in $(seq 200); do
    curl -fsS -o /dev/null "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench: $1 did not answer" >&2
  return 1
}

vmrss_kib() {
  status_kib "$1" VmRSS
}

# A kB field of /proc/PID/status.
status_kib() {
  awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"
}

# wrk latency text (850.00us, 1.23ms, 2.00s) on stdin -> milliseconds.
to_ms() {
  awk '{
    v = $1
    if (v ~ /us$/) { sub(/us$/, "", v); print v / 1000 }
    else if (v ~ /ms$/) { sub(/ms$/, "", v); print v + 0 }
    else if (v ~ /m$/) { sub(/m$/, "", v); print v * 60000 }
    else if (v ~ /s$/) { sub(/s$/, "", v); print v * 1000 }
    else print v
  }'
}

# The median of the numbers on stdin, one a line.
median() {
  sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The median of the arguments.
median_of() {
  printf '%s\n' "$@" | median
}

# --- CPU sets -------------------------------------------------------------------------------------
# On a machine with many cores wrk's two threads, not the server, can be what limits a run. With
# BENCH_SERVER_CPUS (a taskset list such as 0,1) both servers run on those cores only, nginx with
# one worker per core of the list, as on a router that has that many; BENCH_CLIENT_CPUS does the
# same for wrk and curl. Unset, everything runs where the scheduler puts it.

# Runs the command on the CPU list given, or as it is when the list is empty.
# Usage: on_cpus LIST COMMAND [ARG...]
on_cpus() {
  local cpus=$1
  shift
  if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

# The servers' and the clients' side.
on_server_cpus() { on_cpus "${BENCH_SERVER_CPUS:-}" "$@"; }
on_client_cpus() { on_cpus "${BENCH_CLIENT_CPUS:-}" "$@"; }

# The CPU sets in force, for a report's heading ("" when none is).
cpu_sets() {
  local s=""
  [ -n "${BENCH_SERVER_CPUS:-}" ] && s+=", servers on CPUs $BENCH_SERVER_CPUS"
  [ -n "${BENCH_CLIENT_CPUS:-}" ] && s+=", clients on CPUs $BENCH_CLIENT_CPUS"
  echo "$s"
}

# --- congestion control -------------------------------------------------------------------------
# A single flow on loopback runs as fast as its sender's core, and what that core spends depends
# on the sender's congestion control: BBR paces every flow with a timer of its own when no fq
# qdisc does it, and a virtual machine pays an exit for each of those timers and for each wake-up
# of the idle receiver, so both servers then measure the machine's timers more than themselves
# (seen here: the rounds of either fall into groups up to 2x apart). Linux's default, and a
# router's, is cubic. Inside the private namespace the choice is the namespace's own.

# Sets the namespace's congestion control for new TCP sockets to BENCH_TCP_CC (default cubic)
# and prints the one in force, for a report's heading. Where the namespace's default may not be
# written (some sandboxes refuse it), loopback's local routes carry the choice instead (a route's
# congctl wins over the default for both ends of a connection). Usage: tcp_congestion
tcp_congestion() {
  local file=/proc/sys/net/ipv4/tcp_congestion_control cc=${BENCH_TCP_CC:-cubic} dst
  [ "${TARNVALE_NETNS:-}" = 1 ] || { echo "tcp_congestion: only inside the bench's namespace" >&2; exit 2; }
  if (echo "$cc" >"$file") 2>/dev/null; then
    cat "$file"
    return
  fi
  for dst in 127.0.0.0/8 127.0.0.1; do
    ip route replace local "$dst" dev lo proto kernel scope host src 127.0.0.1 table local congctl "$cc"
  done
  ip route show table local 127.0.0.1 | sed -n 's/.*congctl \([a-z0-9_]*\).*/\1 (route)/p'
}

# Configures the release preset and builds TARGET in it. Usage: build_release TARGET
build_release() {
  cmake --preset release >/dev/null && cmake --build --preset release --target "$1"
}

# The executable under test in $bin: $TARNVALE_BIN as given, else the release build, brought up
# to date first (a stale build would measure old code).
tarnvale_bin() {
  if [ -n "${TARNVALE_BIN:-}" ]; then
    bin=$TARNVALE_BIN
  else
    build_release tarnvale >/dev/null
    bin=$root/build/release/tarnvale
  fi
}

# Runs the calling script again inside a private network namespace (scripts/netns-run.sh), the
# executable settled first; returns at once when already inside.
enter_netns() {
  if [ "${TARNVALE_NETNS:-}" = 1 ]; then return 0; fi
  tarnvale_bin
  TARNVALE_BIN=$bin exec scripts/netns-run.sh bash "$0" "$@"
}

# --- the run's directory and what to end on exit -------------------------------------------------
# A script calls make_workdir once, then adds the pid of each process it starts by hand to pids
# and any other directory to remove to cleanup_dirs (the start_* helpers register their own).

# Makes $work (/tmp/bench-NAME.XXXXXX) and sets the exit trap.
make_workdir() {
  work=$(mktemp -d "/tmp/bench-$1.XXXXXX")
  pids=()
  cleanup_dirs=("$work")
  trap cleanup EXIT
}

# Ends the registered processes and the nginx of $work/nginx.pid, removes the directories.
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -f "$work/nginx.pid" ]; then kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; fi
  rm -rf "${cleanup_dirs[@]}"
}

# --- processes ---------------------------------------------------------------------------------

# Starts $bin on a free loopback port with its data in $work/data and the VAR=value settings
# given, its stdout (the access log) to OUT, stderr to $work/tarnvale.err; sets tport and tpid
# and waits until it answers. Usage: start_tarnvale OUT [VAR=value...]
start_tarnvale() {
  local out=$1
  shift
  tport=$(free_port)
  (
    # shellcheck disable=SC2163 # the arguments are VAR=value words
    export APP_PORT_WEB="$tport" PANEL_LISTEN=127.0.0.1 DATA_DIR="$work/data" "$@"
    # shellcheck disable=SC2154 # bin is the caller's
    if [ -n "${BENCH_SERVER_CPUS:-}" ]; then exec taskset -c "$BENCH_SERVER_CPUS" "$bin"; fi
    exec "$bin"
  ) >"$out" 2>"$work/tarnvale.err" &
  tpid=$!
  pids+=("$tpid")
  wait_http "http://127.0.0.1:$tport/api/status"
}

# Starts the fakes of the outside services (tests/e2e/lib/world-cli.mjs) in this namespace, the
# test authority in $work/ca, with the world-cli options given (--nodes ADDR,…, --issue NAME,…)
# and the setup module on stdin (its default export sets the fakes' answers); waits up to 15 s
# until they are up and reads world_env (SSL_CERT_FILE=… SSL_CERT_DIR=…, for start_tarnvale),
# ca_cert and, with --issue, leaf_cert and leaf_key. Usage: start_world [OPTIONS] <<EOF
start_world() {
  cat >"$work/world-setup.mjs"
  node "$root/tests/e2e/lib/world-cli.mjs" --ca-dir "$work/ca" --setup "$work/world-setup.mjs" "$@" \
    "$work/world.ready" >"$work/world.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 300); do
    [ -f "$work/world.ready" ] || ! kill -0 "$pid" 2>/dev/null && break
    sleep 0.05
  done
  [ -f "$work/world.ready" ] || { cat "$work/world.log" >&2; exit 1; }
  # shellcheck disable=SC1091 # written by world-cli.mjs
  source "$work/world.ready"
}

# User + system CPU seconds the given processes have used so far; threads that ended count in
# their process's figures, a process that is gone counts nothing.
proc_cpu_seconds() {
  local p ticks=0
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    ticks=$((ticks + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
  done
  awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.6f\n", t / hz }'
}

# --- nginx ---------------------------------------------------------------------------------------

# The version of the nginx on PATH.
nginx_version() {
  nginx -v 2>&1 | sed 's/.*nginx\///'
}

# The start of an nginx.conf up to and into its http block: WORKERS worker processes, the pid
# file and logs under $work, every temporary file under $work/nginx (request bodies under
# BODY_TEMP if given), NGINX_WORKER_CONNECTIONS (default 1024) connections per worker.
# Usage: nginx_conf_head WORKERS [BODY_TEMP]
nginx_conf_head() {
  local conns=${NGINX_WORKER_CONNECTIONS:-1024} workers=$1
  # nginx's own "auto" counts the machine's cores, not those it may run on.
  if [ "$workers" = auto ] && [ -n "${BENCH_SERVER_CPUS:-}" ]; then workers=$(on_server_cpus nproc); fi
  cat <<CONF
worker_processes $workers;
worker_rlimit_nofile $((conns * 2 + 64));
pid $work/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections $conns; }
http {
  client_body_temp_path ${2:-$work/nginx/body};
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
CONF
}

# Writes $work/nginx.conf, the head above with the http block's own lines from stdin, and
# starts nginx (it daemonizes; cleanup ends it). Usage: start_nginx WORKERS [BODY_TEMP] <<EOF
start_nginx() {
  mkdir -p "$work/nginx"
  { nginx_conf_head "$@"; cat; echo "}"; } >"$work/nginx.conf"
  on_server_cpus nginx -p "$work/nginx" -c "$work/nginx.conf"
}

# The nginx server block of the fake measurement host $host over TLS with HTTP/2: the large
# object (the sparse $work/www/large) and the small one the latency probes time, plus any
# further directive lines given. Usage: measurement_server LISTEN CERT KEY [LINE...]
measurement_server() {
  local listen=$1 cert=$2 key=$3 line
  shift 3
  cat <<EOF
  server {
    listen $listen ssl http2;
    server_name $host;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_requests 100000;
    location = /api/v1/gm/large { alias $work/www/large; }
    location = /api/v1/gm/small { return 200 "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"; }
EOF
  for line in "$@"; do echo "    $line"; done
  echo "  }"
}

# The pids of the nginx master ($work/nginx.pid) and its workers, one a line.
nginx_pids() {
  local master
  master=$(cat "$work/nginx.pid")
  echo "$master"
  pgrep -P "$master" || true
}

# TEXT escaped for a single-quoted nginx string.
nginx_quote() {
  printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e "s/'/\\\\'/g"
}

# --- wrk -----------------------------------------------------------------------------------------

# Runs wrk -t2 -cCONNECTIONS (default 64) for $duration after a 2 s warm-up, prints its report
# and sets rps_NAME and p99_NAME (ms). Usage: run_wrk NAME URL [CONNECTIONS]
run_wrk() {
  local name=$1 url=$2 conns=${3:-64} out
  on_client_cpus wrk -t2 -c"$conns" -d2s "$url" >/dev/null # warm-up
  # shellcheck disable=SC2154 # duration is the caller's
  out=$(on_client_cpus wrk -t2 -c"$conns" -d"$duration" --latency "$url")
  echo "--- $name"
  echo "$out" | sed -n '/Thread Stats/,$p'
  printf -v "rps_$name" '%s' "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  printf -v "p99_$name" '%s' "$(awk '$1 == "99%" {print $2}' <<<"$out" | to_ms)"
}

# --- repeated runs -------------------------------------------------------------------------------
# The machine is shared, so a single run says little: the scripts run RUNS rounds (default 3),
# alternate which peer goes first, and report medians with the load averages seen.

# The number of rounds.
runs() {
  echo "${RUNS:-3}"
}

# The 1-minute load average.
load_average() {
  cut -d' ' -f1 /proc/loadavg
}

# wrk against both URLs for $(runs) rounds, the first peer alternating; sets rps_tarnvale,
# p99_tarnvale, rps_nginx and p99_nginx to the medians and loads to the load averages seen.
# Usage: wrk_pair TARNVALE_URL NGINX_URL [CONNECTIONS]
wrk_pair() {
  local t=$1 n=$2 c=${3:-64} i
  local -a rt=() pt=() rn=() pn=() ld=()
  for ((i = 1; i <= $(runs); i++)); do
    ld+=("$(load_average)")
    if ((i % 2)); then
      run_wrk nginx "$n" "$c"
      run_wrk tarnvale "$t" "$c"
    else
      run_wrk tarnvale "$t" "$c"
      run_wrk nginx "$n" "$c"
    fi
    echo "round $i: tarnvale/nginx req/s $(awk -v a="$rps_tarnvale" -v b="$rps_nginx" 'BEGIN { printf "%.2f", a / b }')x, p99 $(awk -v a="$p99_tarnvale" -v b="$p99_nginx" 'BEGIN { printf "%.2f", a / b }')x"
    rt+=("$rps_tarnvale") pt+=("$p99_tarnvale") rn+=("$rps_nginx") pn+=("$p99_nginx")
  done
  rps_tarnvale=$(median_of "${rt[@]}")
  p99_tarnvale=$(median_of "${pt[@]}")
  rps_nginx=$(median_of "${rn[@]}")
  p99_nginx=$(median_of "${pn[@]}")
  loads="${ld[*]}"
}
