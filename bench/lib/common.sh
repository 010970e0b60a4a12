# Shared helpers for the benchmark scripts (sourced, not run).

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
