#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ through the fuzz preset (clang 14, AddressSanitizer and
# UBSan) and runs each for a bounded time, or a number of executions, on a copy of its seed
# corpus. Exits non-zero when a target finds a crash; the input that caused it is kept in
# build/fuzz/artifacts/.
#
#   scripts/fuzz.sh              # every target, 30 s each
#   FUZZ_SECONDS=300 scripts/fuzz.sh extract_ips
#   FUZZ_RUNS=10000000 FUZZ_PARALLEL=1 scripts/fuzz.sh   # `make fuzz-long`: each to 10 million
#                                # executions, all targets at once (the slowest takes longest)
#   FUZZ_CXX=clang++-16 scripts/fuzz.sh   # another clang than the preset's clang++-14
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${FUZZ_SECONDS:-30}
runs=${FUZZ_RUNS:-}
out=$root/build/fuzz

# Options of single targets. http_request serves each input on a server of its own threads,
# which frees a connection after the input has returned: libFuzzer's leak check after each
# input would stop the world on every one of them for nothing (a leak still fails the run
# at its end).
declare -A target_flags=([http_request]=-detect_leaks=0)

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in "$root"/fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

start=$(date +%s)
mkdir -p "$out"
configure=(cmake --preset fuzz)
if [[ -n ${FUZZ_CXX:-} ]]; then
  configure+=(-DCMAKE_CXX_COMPILER="$FUZZ_CXX")
fi
if ! "${configure[@]}" >"$out/configure.log" 2>&1; then
  cat "$out/configure.log" >&2
  echo "fuzz: configure FAILED" >&2
  exit 1
fi
build=(cmake --build --preset fuzz)
if (($#)); then
  build+=(--target "${targets[@]/#/fuzz_}")
fi
if ! "${build[@]}"; then
  echo "fuzz: build FAILED" >&2
  exit 1
fi
mkdir -p "$out/artifacts"
echo "fuzz: built ${#targets[@]} targets in $(($(date +%s) - start)) s"

if [[ -n $runs ]]; then
  limit=(-runs="$runs")
else
  limit=(-max_total_time="$seconds")
fi

# Runs one target; prints its verdict.
run_one() {
  local t=$1 work start rc done_runs
  work=$(mktemp -d)
  cp -r "$root/fuzz/corpus/$t/." "$work/" 2>/dev/null || true
  start=$(date +%s)
  # shellcheck disable=SC2086  # the flags are words
  "$out/$t" "$work" "${limit[@]}" -rss_limit_mb=2048 -max_len=16384 ${target_flags[$t]:-} \
    -artifact_prefix="$out/artifacts/$t-" -print_final_stats=1 >"$out/$t.log" 2>&1
  rc=$?
  rm -rf "$work"
  if [[ $rc == 0 ]]; then
    done_runs=$(grep -m1 'stat::number_of_executed_units' "$out/$t.log" | awk '{print $2}')
    echo "fuzz: $t ok ($done_runs runs in $(($(date +%s) - start)) s)"
  else
    echo "fuzz: $t FAILED, see $out/$t.log" >&2
    tail -n 30 "$out/$t.log" >&2
    return 1
  fi
}

failed=0
if [[ -n ${FUZZ_PARALLEL:-} ]]; then
  pids=()
  for t in "${targets[@]}"; do
    run_one "$t" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || failed=1; done
else
  for t in "${targets[@]}"; do run_one "$t" || failed=1; done
fi
exit $failed
