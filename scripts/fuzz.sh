#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and UBSan) and runs each
# for a bounded time on a copy of its seed corpus. Exits non-zero when a target finds a crash;
# the input that caused it is kept in build/fuzz/artifacts/.
#
#   scripts/fuzz.sh              # every target, 30 s each
#   FUZZ_SECONDS=300 scripts/fuzz.sh extract_ips
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-30}
cxx=${FUZZ_CXX:-clang++-14}
out=$root/build/fuzz
mkdir -p "$out/obj" "$out/artifacts"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in "$root"/fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

# fuzz/compat comes first: it stands in for the <expected> that clang 14 cannot use.
flags=(-std=c++2b -g -O1 -fno-omit-frame-pointer -I"$root/fuzz/compat" -I"$root/src"
       -fsanitize=address,undefined -fno-sanitize-recover=undefined)
# The code under test: the parsers and what they build on.
sources=(platform/json/json.cpp platform/text/text.cpp platform/netif/netif.cpp
         wan/discovery.cpp wan/ipinfo.cpp)

start=$(date +%s)
# An object is rebuilt when its source or any header it may include is newer.
newest_header=$(find "$root/src/platform" "$root/src/wan" "$root/fuzz/compat" -type f \
                  ! -name '*.cpp' -printf '%T@\n' | sort -n | tail -1)
objs=()
jobs=()
for s in "${sources[@]}"; do
  o=$out/obj/$(echo "$s" | tr / _).o
  objs+=("$o")
  if [[ -f $o && $o -nt $root/src/$s ]] &&
     (( $(stat -c %Y "$o") >= ${newest_header%.*} )); then
    continue
  fi
  jobs+=("$cxx ${flags[*]} -fsanitize=fuzzer-no-link -c $root/src/$s -o $o")
done
if ((${#jobs[@]})); then
  printf '%s\n' "${jobs[@]}" | xargs -P 2 -I{} sh -c '{}'
fi
for t in "${targets[@]}"; do
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/fuzz/$t.cpp" "${objs[@]}" -lboost_url \
    -o "$out/$t"
done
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
