#!/usr/bin/env bash
# Checks who touches what in the HTTP server layer: compiles its sources with clang's
# thread-safety analysis (-Wthread-safety -Werror; the annotations are in
# src/platform/thread_annotations.hpp and src/platform/http/conn.hpp), syntax only, with the
# include paths and defines of a configured build's compile commands. Prints each finding and a
# last line "threads: ok" or "threads: N files failed"; exits 1 on any finding.
#
# Usage: scripts/check-threads.sh [BUILD_DIR]   (default build/asan-ubsan)
# Environment: CLANGXX (default clang++-19, the first that parses std::expected).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build/asan-ubsan}
clangxx=${CLANGXX:-clang++-19}

if [ ! -f "$build/compile_commands.json" ]; then
  echo "check-threads: no $build/compile_commands.json (configure that build first)" >&2
  exit 2
fi
command -v "$clangxx" >/dev/null || { echo "check-threads: $clangxx not found" >&2; exit 2; }

# One line per file: the file, then its -I and -D options (the rest are g++'s own).
mapfile -t lines < <(python3 - "$build/compile_commands.json" "$root/src/platform/http/" <<'EOF'
import json, shlex, sys
for e in json.load(open(sys.argv[1])):
    if not e["file"].startswith(sys.argv[2]):
        continue
    args = e.get("arguments") or shlex.split(e["command"])
    keep = [a for a in args if a.startswith(("-I", "-D", "-std="))]
    print(" ".join([e["file"]] + keep))
EOF
)
if [ ${#lines[@]} -eq 0 ]; then
  echo "check-threads: no source of src/platform/http in $build/compile_commands.json" >&2
  exit 2
fi

failed=0
for l in "${lines[@]}"; do
  read -r -a a <<<"$l"
  if ! "$clangxx" -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror "${a[@]:1}" "${a[0]}"; then
    failed=$((failed + 1))
  fi
done
if [ "$failed" -gt 0 ]; then
  echo "threads: $failed files failed"
  exit 1
fi
echo "threads: ok"
