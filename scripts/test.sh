#!/usr/bin/env bash
# Builds the asan-ubsan preset and runs every test runner: unit tests (CTest), the naming check
# (clang-tidy, one test), the thread-safety check of the HTTP layer (clang, one test), the release
# preset's build (warnings are errors at -O3 too) and its unit tests, the page modules' unit tests
# (node --test, no browser), end-to-end suites (node --test, each file in its own private network
# namespace), when present the browser suites, the fuzzers, and the Debian package (from that same
# release build, tests/package/run.sh).
# The last line is always
# "N passed, N failed", summed over all runners; the exit status is non-zero when anything failed
# or a runner crashed.
#
# Usage: scripts/test.sh [unit] [naming] [threads] [web] [e2e] [browser] [release] [fuzz] [package]
#                       [FILE.test.mjs...]
#   no argument runs everything; FILE arguments run only those node suites. `web`, `release`,
#   `fuzz` and `package` alone need no asan-ubsan build, `naming` only its configuration.
# Environment: E2E_FILE_TIMEOUT (seconds per suite file, default 600), ASAN_OPTIONS, UBSAN_OPTIONS.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1:abort_on_error=0:strict_string_checks=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TARNVALE_BIN=${TARNVALE_BIN:-$root/build/asan-ubsan/tarnvale}
file_timeout=${E2E_FILE_TIMEOUT:-600}

run_unit=0 run_naming=0 run_threads=0 run_web=0 run_e2e=0 run_browser=0 run_release=0 run_fuzz=0 run_package=0
files=()
for a in "$@"; do
  case "$a" in
    unit) run_unit=1 ;;
    naming) run_naming=1 ;;
    threads) run_threads=1 ;;
    web) run_web=1 ;;
    e2e) run_e2e=1 ;;
    browser) run_browser=1 ;;
    release) run_release=1 ;;
    fuzz) run_fuzz=1 ;;
    package) run_package=1 ;;
    *.mjs|*.js) files+=("$a") ;;
    *) echo "usage: $0 [unit] [naming] [threads] [web] [e2e] [browser] [release] [fuzz] [package] [FILE.test.mjs...]" >&2; exit 2 ;;
  esac
done
if [ $# -eq 0 ]; then
  run_unit=1 run_naming=1 run_threads=1 run_web=1 run_e2e=1 run_browser=1 run_release=1 run_fuzz=1 run_package=1
fi

passed=0 failed=0
work=$(mktemp -d /tmp/tarnvale-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

finish() {
  printf '\n=== done in %ds\n' "$SECONDS"
  echo "$passed passed, $failed failed"
  if [ "$failed" -gt 0 ]; then exit 1; fi
  exit 0
}

section() { printf '\n=== %s (at %ds)\n' "$*" "$SECONDS"; }

# --- build -------------------------------------------------------------------------------------
# The page modules' unit tests run the web folder's files directly, the fuzzers build their own
# preset (scripts/fuzz.sh): only they need no asan-ubsan build.
need_build=$((run_unit + run_e2e + run_browser))
for f in ${files[@]+"${files[@]}"}; do
  case "$(realpath --relative-to="$root" "$f")" in tests/web/*) ;; *) need_build=1 ;; esac
done
if [ "$need_build" -gt 0 ] || [ "$run_naming" = 1 ] || [ "$run_threads" = 1 ]; then
  # Warnings are errors in `make test` and CI (the setting stays in build/asan-ubsan's cache).
  # The naming check needs only the configured build's compile commands.
  section "build (asan-ubsan)"
  if ! cmake --preset asan-ubsan -DTARNVALE_WERROR=ON >"$work/configure.log" 2>&1; then
    cat "$work/configure.log"
    echo "test.sh: configure failed" >&2
    failed=$((failed + 1)); finish
  fi
  if [ "$need_build" -gt 0 ] && ! cmake --build --preset asan-ubsan; then
    echo "test.sh: build failed" >&2
    failed=$((failed + 1)); finish
  fi
fi

# --- unit tests --------------------------------------------------------------------------------
# Runs the unit tests of one build folder ($1) with $2 jobs and adds their counts.
run_ctest() {
  local dir=$1 jobs=$2 log line rc f t
  log="$work/ctest-$(basename "$dir").log"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$line" ]; then
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + t - f)); failed=$((failed + f))
    if [ "$rc" != 0 ] && [ "$f" = 0 ]; then echo "test.sh: ctest exited $rc" >&2; failed=$((failed + 1)); fi
  elif grep -q 'No tests were found' "$log" && [ "$rc" = 0 ]; then
    echo "(no unit tests yet)"
  else
    echo "test.sh: ctest crashed (exit $rc)" >&2; failed=$((failed + 1))
  fi
}

if [ "$run_unit" = 1 ]; then
  section "unit tests (ctest)"
  run_ctest build/asan-ubsan 2
fi

# --- naming --------------------------------------------------------------------------------------
# CONTRIBUTING.md's naming rule over src/, tools/ and tests/unit: one test, failed by any warning.
if [ "$run_naming" = 1 ]; then
  section "naming (clang-tidy)"
  if scripts/check-naming.sh build/asan-ubsan; then
    passed=$((passed + 1))
  else
    echo "test.sh: naming check failed" >&2; failed=$((failed + 1))
  fi
fi

# --- thread safety -------------------------------------------------------------------------------
# clang's thread-safety analysis over the HTTP server layer (who touches what): one test.
if [ "$run_threads" = 1 ]; then
  section "threads (clang -Wthread-safety)"
  if scripts/check-threads.sh build/asan-ubsan; then
    passed=$((passed + 1))
  else
    echo "test.sh: thread-safety check failed" >&2; failed=$((failed + 1))
  fi
fi

# --- release build ---------------------------------------------------------------------------
# The build users run: the release preset (-O3) with warnings as errors, whose optimiser sees
# what -O1 does not (-Wstringop-overflow and the like), and its unit suite, where timing and
# inlining differ from the sanitizer build. The end-to-end suites measure memory on its
# executable, and the package below reuses this build folder.
if [ "$run_release" = 1 ]; then
  section "release build and unit tests"
  # A first configure of build/release takes the compiler launcher from here.
  if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  fi
  if ! cmake --preset release -DTARNVALE_WERROR=ON -DBUILD_TESTING=ON >"$work/configure-release.log" 2>&1; then
    cat "$work/configure-release.log"
    echo "test.sh: release configure failed" >&2; failed=$((failed + 1))
  elif ! cmake --build --preset release; then
    echo "test.sh: release build failed" >&2; failed=$((failed + 1))
  else
    run_ctest build/release 4
  fi
fi

# --- node suites -------------------------------------------------------------------------------
# Adds the counts of a node --test run from its TAP summary ($1: TAP file, $2: node's exit
# status, $3: what ran).
count_tap() {
  local tap=$1 rc=$2 what=$3 p f c
  p=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$tap" 2>/dev/null | tail -1)
  f=$(sed -n 's/^# fail \([0-9]*\)$/\1/p' "$tap" 2>/dev/null | tail -1)
  c=$(sed -n 's/^# cancelled \([0-9]*\)$/\1/p' "$tap" 2>/dev/null | tail -1)
  if [ -z "$p" ] || [ -z "$f" ]; then
    echo "test.sh: $what: runner crashed or timed out (exit $rc)" >&2
    failed=$((failed + 1)); return
  fi
  passed=$((passed + p)); failed=$((failed + f + ${c:-0}))
  if [ "$rc" != 0 ] && [ "$f" = 0 ] && [ "${c:-0}" = 0 ]; then
    echo "test.sh: $what: node exited $rc" >&2; failed=$((failed + 1))
  fi
}

# Runs one suite file with node --test inside its own namespace (its interfaces and hosts file
# cannot clash with another file's) and adds its counts.
run_node_suite() {
  local file=$1 cwd=$2 tap
  tap="$work/$(echo "$file" | tr '/' '_').tap"
  echo "--- $file"
  (cd "$cwd" && timeout -k 10 "$file_timeout" "$root/scripts/netns-run.sh" \
    node --test --test-reporter=spec --test-reporter-destination=stdout \
    --test-reporter=tap --test-reporter-destination="$tap" "$root/$file")
  count_tap "$tap" $? "$file"
}

if [ ${#files[@]} -gt 0 ]; then
  section "node suites"
  for f in "${files[@]}"; do
    f=$(realpath --relative-to="$root" "$f")
    case "$f" in tests/browser/*) run_node_suite "$f" "$root/tests/browser" ;; *) run_node_suite "$f" "$root" ;; esac
  done
  finish
fi

# The page modules in node, without a page or a browser: one process for all files, no namespace
# (nothing leaves loopback). The flag lets a node before 20.19 read web/*.js as modules.
if [ "$run_web" = 1 ]; then
  section "page modules (node)"
  web_tests=(tests/web/*.test.mjs)
  timeout -k 10 "$file_timeout" node --experimental-detect-module --test --test-reporter=spec \
    --test-reporter-destination=stdout --test-reporter=tap --test-reporter-destination="$work/web.tap" \
    "${web_tests[@]}"
  count_tap "$work/web.tap" $? "tests/web"
fi

if [ "$run_e2e" = 1 ]; then
  section "end-to-end suites"
  for f in tests/e2e/*.test.mjs; do
    [ -e "$f" ] || continue
    run_node_suite "$f" "$root"
  done
fi

if [ "$run_browser" = 1 ] && [ -f tests/browser/package.json ]; then
  section "browser suites"
  if [ ! -d tests/browser/node_modules ] || [ tests/browser/package-lock.json -nt tests/browser/node_modules ]; then
    if ! (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error); then
      echo "test.sh: npm ci in tests/browser failed" >&2; failed=$((failed + 1)); finish
    fi
    touch tests/browser/node_modules
  fi
  while IFS= read -r f; do
    run_node_suite "$f" "$root/tests/browser"
  done < <(find tests/browser -path tests/browser/node_modules -prune -o -name '*.test.mjs' -print | sort)
fi

# Bounded libFuzzer runs of the parsers of outside answers (each target counts as one test).
if [ "$run_fuzz" = 1 ]; then
  section "fuzz (${FUZZ_SECONDS:-20} s per target)"
  FUZZ_SECONDS=${FUZZ_SECONDS:-20} scripts/fuzz.sh 2>&1 | tee "$work/fuzz.log"
  rc=${PIPESTATUS[0]}
  passed=$((passed + $(grep -c '^fuzz: .* ok ' "$work/fuzz.log")))
  f=$(grep -c 'FAILED' "$work/fuzz.log")
  failed=$((failed + f))
  if [ "$rc" != 0 ] && [ "$f" = 0 ]; then echo "test.sh: fuzz.sh exited $rc" >&2; failed=$((failed + 1)); fi
fi

# The Debian package: built from a release build, then checked (one test per "ok"/"not ok").
if [ "$run_package" = 1 ]; then
  section "package"
  # A first configure of build/release takes the compiler launcher from here.
  if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  fi
  tests/package/run.sh 2>&1 | tee "$work/package.log"
  rc=${PIPESTATUS[0]}
  passed=$((passed + $(grep -c '^ok - ' "$work/package.log")))
  f=$(grep -c '^not ok - ' "$work/package.log")
  failed=$((failed + f))
  if [ "$rc" != 0 ] && [ "$f" = 0 ]; then echo "test.sh: tests/package/run.sh exited $rc" >&2; failed=$((failed + 1)); fi
fi

finish
