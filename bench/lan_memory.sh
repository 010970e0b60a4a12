#!/usr/bin/env bash
# Resident memory of tarnvale while 32 LAN downloads stream at once on loopback.
#
# Goal: VmRSS <= 16 MiB during the downloads (and the peak, VmHWM, is shown too).
# Usage: bench/lan_memory.sh   (TARNVALE_BIN, default build/release/tarnvale; N, default 32)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/lib/common.sh

tarnvale_bin
n=${N:-32}
secs=8
need curl

make_workdir lan-memory

start_tarnvale "$work/tarnvale.log"
sleep 0.5
rss_idle=$(vmrss_kib "$tpid")

# One curl process runs all transfers at once, so they start together even on a busy machine.
args=()
for _ in $(seq "$n"); do
  args+=(-o /dev/null "http://127.0.0.1:$tport/api/lan/download?secs=$secs")
done
curl -fsS --no-progress-meter -Z --parallel-max "$n" --parallel-immediate -w '%{size_download}\n' "${args[@]}" >"$work/sizes" &
cpid=$!
pids+=("$cpid")
# Sample while every stream runs.
max=0 threads=0
for _ in $(seq 12); do
  sleep 0.5
  r=$(vmrss_kib "$tpid")
  t=$(awk '/^Threads:/ {print $2}' "/proc/$tpid/status")
  [ "$r" -gt "$max" ] && max=$r
  [ "$t" -gt "$threads" ] && threads=$t
done
wait "$cpid"
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$tpid/status")
total=$(awk '{s += $1} END {print s}' "$work/sizes")

echo "=== tarnvale resident memory, $n concurrent /api/lan/download?secs=$secs on loopback"
awk -v idle="$rss_idle" -v max="$max" -v hwm="$hwm" -v th="$threads" -v n="$n" -v total="$total" -v secs="$secs" 'BEGIN {
  printf "most threads seen: %d (one per connection plus the listener); %.2f GB streamed in all (%.0f MB/s)\n", th, total / 1e9, total / secs / 1e6
  printf "VmRSS idle: %.1f MiB; during the downloads (max of 12 samples): %.1f MiB; VmHWM: %.1f MiB\n", idle / 1024, max / 1024, hwm / 1024
  printf "goal VmRSS <= 16 MiB with %d downloads: %s\n", n, (max <= 16384 && hwm <= 16384 ? "met" : "MISSED")
}'
