#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ through the fuzz preset (clang 14, AddressSanitizer and
# UBSan) and runs each for a bounded time on a copy of its seed corpus. Exits non-zero when a
# target finds a crash; the input that caused it is kept in build/fuzz/artifacts/.
#
#   scripts/fuzz.sh              # every target, 30 s each
#   FUZZ_SECONDS=300 scripts/fuzz.sh extract_ips
#   FUZZ_CXX=clang++-16 scripts/fuzz.sh   # another clang than the preset's clang++-14
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${FUZZ_SECONDS:-30}
out=$root/build/fuzz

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

failed=0
for t in "${targets[@]}"; do
  work=$(mktemp -d)
  cp -r "$root/fuzz/corpus/$t/." "$work/" 2>/dev/null || true
  if "$out/$t" "$work" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=16384 \
      -artifact_prefix="$out/artifacts/$t-" -print_final_stats=1 >"$out/$t.log" 2>&1; then
    runs=$(grep -m1 'stat::number_of_executed_units' "$out/$t.log" | awk '{print $2}')
    echo "fuzz: $t ok ($runs runs in ${seconds} s)"
  else
    echo "fuzz: $t FAILED, see $out/$t.log" >&2
    tail -n 30 "$out/$t.log" >&2
    failed=1
  fi
  rm -rf "$work"
done
exit $failed
