#!/usr/bin/env bash
# Checks the naming rule of CONTRIBUTING.md ("Naming") with clang-tidy's identifier-naming
# check (the rule's options are in .clang-tidy) over the C++ files of src/, tools/ and
# tests/unit, and the headers they include. Reads the compile commands of a configured build.
# Prints each naming warning once (a header is seen by many files) and a last line "naming: ok"
# or "naming: N warnings"; exits 1 on any warning, 2 when a file could not be checked.
#
# Usage: scripts/check-naming.sh [BUILD_DIR]   (default build/asan-ubsan)
# Environment: JOBS (files checked in parallel, default 2), CLANG_TIDY (default clang-tidy-19,
# the first that parses std::expected), FIXES (a folder to export the suggested renames to).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build/asan-ubsan}
tidy=${CLANG_TIDY:-clang-tidy-19}

if [ ! -f "$build/compile_commands.json" ]; then
  echo "check-naming: no $build/compile_commands.json (configure that build first)" >&2
  exit 2
fi
command -v "$tidy" >/dev/null || { echo "check-naming: $tidy not found" >&2; exit 2; }

work=$(mktemp -d /tmp/tarnvale-naming.XXXXXX)
trap 'rm -rf "$work"' EXIT

# This tree's own sources among the compile commands (generated files, such as the embedded
# page, live under the build directory and are left out).
sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" |
  grep -E "^$root/(src|tools|tests/unit)/" | sort -u >"$work/files"
if [ ! -s "$work/files" ]; then
  echo "check-naming: no source of $root in $build/compile_commands.json" >&2
  exit 2
fi

# One clang-tidy per file, JOBS at a time; each writes its own report (and with FIXES=DIR its
# renames, for clang-apply-replacements-19 DIR). The compile commands are g++'s: clang is told
# to let pass the warning options it does not know, and the build's warnings-as-errors is not
# this check's business.
export tidy build work fixes=${FIXES:-}
xargs -a "$work/files" -P "${JOBS:-2}" -I{} sh -c '
  f=$1; id=$(printf %s "$f" | md5sum | cut -c1-16); out="$work/$id"
  set -- -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-error
  [ -n "$fixes" ] && set -- "$@" --export-fixes="$fixes/$id.yaml"
  "$tidy" "$@" "$f" >"$out.log" 2>"$out.err" || echo "$f" >"$out.failed"
' sh {}

status=0
if ls "$work"/*.failed >/dev/null 2>&1; then
  for f in "$work"/*.failed; do
    echo "check-naming: clang-tidy could not check $(cat "$f"):" >&2
    grep -E 'error:' "${f%.failed}.log" "${f%.failed}.err" | head -5 >&2
  done
  status=2
fi

# A header reached through a build's include links is reported under its source path.
grep -h 'warning: .*\[readability-identifier-naming\]' "$work"/*.log 2>/dev/null |
  while IFS= read -r line; do
    file=${line%%:*}
    rest=${line#*:}
    real=$(realpath -m "$file")
    echo "${real#"$root"/}:$rest"
  done | sort -u >"$work/warnings"

n=$(wc -l <"$work/warnings")
cat "$work/warnings"
if [ "$n" -gt 0 ]; then
  echo "naming: $n warnings"
  [ "$status" = 0 ] && status=1
elif [ "$status" = 0 ]; then
  echo "naming: ok"
fi
exit "$status"
