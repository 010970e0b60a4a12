#!/usr/bin/env bash
# What a full week of the line monitor's buckets costs in memory: tarnvale started on a
# DATA_DIR/monitor.json holding 7 days of one-minute buckets (10,080 a series) and 100 outages
# for 4 lines x 2 families, side by side with the same service on an empty data directory and
# with the monitor off; RssAnon of each once the file is loaded (median of ROUNDS starts).
# The lines are interfaces that do not exist, so no probe leaves the machine.
#
# Goal: the full week costs at most 2 MiB of anonymous memory over the monitor being off.
# Usage: bench/monitor_memory.sh   (TARNVALE_BIN, default build/release/tarnvale; ROUNDS, 5)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source bench/lib/common.sh

tarnvale_bin
rounds=${ROUNDS:-5}
need node curl

make_workdir monitor-memory
lines=mw1,mw2,mw3,mw4

# A file as the service writes it, every slot of every ring filled.
node - "$work/full.json" <<'JS'
const fs = require('node:fs');
const now = Math.floor(Date.now() / 60000);
const series = [];
const outages = [];
for (const line of ['mw1', 'mw2', 'mw3', 'mw4']) {
  for (const family of [4, 6]) {
    const buckets = [];
    for (let m = now - 10079; m <= now; m++) {
      const med = 10 + ((m * 7) % 900) / 100;
      buckets.push(m % 97 === 0 ? [m, null, null, 0, 2] : [m, med, med + 3.5, 2, m % 5 === 0 ? 1 : 0]);
    }
    series.push({ line, family, buckets });
    for (let i = 0; i < 100; i++) {
      const start = (now - 10000 + i * 90) * 60;
      outages.push({ line, family, start, end: start + 150 });
    }
  }
}
fs.writeFileSync(process.argv[2], `${JSON.stringify({ version: 1, saved: now * 60, series, outages })}\n`);
JS
echo "file: $(stat -c %s "$work/full.json") bytes"

rss_anon() { awk '/^RssAnon:/ {print $2}' "/proc/$1/status"; }

# One start: RssAnon (KiB) once the service answers and has run its first period.
measure() {
  local kind=$1
  rm -rf "$work/data"
  mkdir -p "$work/data"
  local env=(WAN_LINES=$lines)
  case "$kind" in
    off) ;;
    empty) env+=(MONITOR_EVERY=1h) ;;
    full) env+=(MONITOR_EVERY=1h); cp "$work/full.json" "$work/data/monitor.json" ;;
  esac
  start_tarnvale /dev/null "${env[@]}"
  sleep 1
  if [ "$kind" = full ]; then
    curl -fsS "http://127.0.0.1:$tport/api/monitor?line=mw1&hours=168" | grep -q '"samples":2' || {
      echo "bench: the file was not loaded" >&2; exit 1; }
  fi
  rss_anon "$tpid"
  kill "$tpid"
  wait "$tpid" 2>/dev/null || true
}

declare -A got
for kind in off empty full; do got[$kind]=""; done
for _ in $(seq "$rounds"); do
  for kind in off empty full; do got[$kind]+="$(measure "$kind") "; done
done
off=$(median_of ${got[off]})
empty=$(median_of ${got[empty]})
full=$(median_of ${got[full]})

echo "=== tarnvale RssAnon, medians of $rounds starts (other builds may share this machine)"
awk -v off="$off" -v empty="$empty" -v full="$full" 'BEGIN {
  printf "monitor off: %.0f KiB; on, empty data directory: %.0f KiB; on, 7 days x 4 lines x 2 families: %.0f KiB\n", off, empty, full
  printf "the full week over the monitor off: %.2f MiB (%.2fx the service without it)\n", (full - off) / 1024, full / off
  printf "goal <= 2 MiB: %s\n", (full - off <= 2048 ? "met" : "MISSED")
}'
