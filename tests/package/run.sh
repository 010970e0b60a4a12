#!/usr/bin/env bash
# Builds the Debian package (`make deb`) and checks it: its file list and control data, lintian,
# the conffile against the README, the unit (systemd-analyze verify and security), the package
# extracted into a temporary root and run as the unit runs it, the version line, and install,
# remove and purge by the real dpkg into a temporary root. Prints one "ok - NAME" or
# "not ok - NAME" line per check (scripts/test.sh counts them). Root only.
#
# Environment: SECURITY_MAX (highest accepted exposure level, default 3.0).
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
security_max=${SECURITY_MAX:-3.0}

work=$(mktemp -d /tmp/tarnvale-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

ok() { echo "ok - $*"; }
notok() { echo "not ok - $*"; }
# check NAME COMMAND...: runs the command, its output indented, and reports it as one check.
check() {
  local name=$1; shift
  local out rc
  out=$("$@" 2>&1); rc=$?
  [ -n "$out" ] && sed 's/^/    /' <<<"$out"
  if [ "$rc" = 0 ]; then ok "$name"; else notok "$name"; fi
}

version=$(sed -n 's/^project(tarnvale VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=build/tarnvale_${version}_amd64.deb
rm -f "$deb"
if ! make --no-print-directory deb >"$work/make.log" 2>&1 || [ ! -f "$deb" ]; then
  cat "$work/make.log"
  notok "make deb builds $deb"
  exit 1
fi
ok "make deb builds $deb"

# --- the package as a file ---------------------------------------------------------------------
contents() {
  local want got
  want=$(printf '%s\n' \
    'drwxr-xr-x root/root ./etc/' \
    'drwxr-xr-x root/root ./etc/default/' \
    '-rw-r--r-- root/root ./etc/default/tarnvale' \
    'drwxr-xr-x root/root ./lib/' \
    'drwxr-xr-x root/root ./lib/systemd/' \
    'drwxr-xr-x root/root ./lib/systemd/system/' \
    '-rw-r--r-- root/root ./lib/systemd/system/tarnvale.service' \
    'drwxr-xr-x root/root ./usr/' \
    'drwxr-xr-x root/root ./usr/bin/' \
    '-rwxr-xr-x root/root ./usr/bin/tarnvale' \
    'drwxr-xr-x root/root ./usr/share/' \
    'drwxr-xr-x root/root ./usr/share/doc/' \
    'drwxr-xr-x root/root ./usr/share/doc/tarnvale/' \
    '-rw-r--r-- root/root ./usr/share/doc/tarnvale/changelog.gz' \
    '-rw-r--r-- root/root ./usr/share/doc/tarnvale/copyright')
  got=$(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')
  diff <(sort <<<"$want") <(sort <<<"$got")
}
check "dpkg-deb -c lists exactly the expected files and modes" contents

control() {
  local f=$work/control fail=0
  dpkg-deb -e "$deb" "$f"
  for want in 'Package: tarnvale' "Version: $version" 'Architecture: amd64'; do
    grep -qx "$want" "$f/control" || { echo "control lacks '$want'"; fail=1; }
  done
  # dpkg-shlibdeps names the libraries the executable links, with versions.
  local deps
  deps=$(sed -n 's/^Depends: //p' "$f/control")
  echo "Depends: $deps"
  for lib in libc6 libstdc++6 libcurl4 libc-ares2 libboost-url1.81.0 libmosquitto1; do
    [[ ", $deps" == *", $lib (>= "* ]] || { echo "Depends lacks $lib (>= …)"; fail=1; }
  done
  [ "$(cat "$f/conffiles")" = /etc/default/tarnvale ] || { echo "conffiles: $(cat "$f/conffiles")"; fail=1; }
  for s in postinst prerm postrm; do
    [ "$(stat -c %a "$f/$s")" = 755 ] || { echo "$s is not mode 755"; fail=1; }
  done
  return $fail
}
check "control: name, version, shlibdeps dependencies, conffile, maintainer scripts" control

lintian_errors() {
  lintian --fail-on error --display-info "$deb"
}
check "lintian reports no errors" lintian_errors

# Every variable of the README's configuration table is in the conffile, commented out, with the
# README's default; DATA_DIR has the unit's value. A variable takes the default of the first row
# that names it ("`WAN_UL_URL`, else `WAN_DL_URL`" comes after WAN_DL_URL's own row).
conffile_lists_readme() {
  local file=packaging/tarnvale.default fail=0 n=0 row vars def v want seen=" "
  while IFS= read -r row; do
    vars=$(cut -d'|' -f2 <<<"$row" | grep -o '`[A-Z_0-9]*`' | tr -d '`')
    def=$(cut -d'|' -f3 <<<"$row" | sed 's/^ *//; s/ *$//; s/^`//; s/`$//')
    [ "$def" = empty ] && def=""
    for v in $vars; do
      [[ "$seen" == *" $v "* ]] && continue
      seen+="$v " n=$((n + 1))
      want="#$v=$def"
      [ "$v" = DATA_DIR ] && want="#DATA_DIR=/var/lib/tarnvale"
      grep -qxF "$want" "$file" || { echo "$file lacks the line '$want'"; fail=1; }
    done
  done < <(sed -n '/^## Configuration/,/^## /p' README.md | grep '^| `')
  echo "$n variables in the README"
  [ "$n" -gt 0 ] || fail=1
  # Nothing is set: the file only documents the defaults.
  if grep -Ev '^(#|$)' "$file"; then echo "$file sets a variable"; fail=1; fi
  return $fail
}
check "the conffile lists every README variable commented out with its default" conffile_lists_readme

# --- the unit ----------------------------------------------------------------------------------
pkgroot=$work/root
dpkg -x "$deb" "$pkgroot"
unit=$pkgroot/lib/systemd/system/tarnvale.service

# verify resolves the unit's dependencies (sysinit.target, network-online.target…) and its
# executable inside the root: give it the system's units beside the package's.
verify_unit() {
  local vroot=$work/verify out
  cp -a "$pkgroot" "$vroot"
  cp -an /lib/systemd/system/. "$vroot/lib/systemd/system/"
  out=$(systemd-analyze verify --root="$vroot" /lib/systemd/system/tarnvale.service 2>&1)
  local rc=$?
  [ -n "$out" ] && echo "$out"
  [ "$rc" = 0 ] && [ -z "$out" ]
}
check "systemd-analyze verify is clean" verify_unit

security() {
  local out level
  out=$(systemd-analyze security --offline=yes --root="$pkgroot" --no-pager tarnvale.service 2>&1)
  grep '✗' <<<"$out"
  level=$(sed -n 's/.*Overall exposure level for tarnvale.service: \([0-9.]*\).*/\1/p' <<<"$out")
  echo "exposure level $level (at most $security_max)"
  [ -n "$level" ] && awk -v l="$level" -v m="$security_max" 'BEGIN { exit !(l <= m) }'
}
check "systemd-analyze security: exposure at most $security_max" security

# --- the extracted package runs as the unit runs it --------------------------------------------
# The unit's Environment= lines and its environment file (from the package, so defaults only);
# a dynamic user's unnamed uid, CAP_NET_ADMIN alone, no new privileges, umask 077; its own
# network namespace, where the unit's port is free.
unit_env() {
  sed -n 's/^Environment=//p' "$unit"
  grep -Ev '^(#|$)' "$pkgroot/etc/default/tarnvale" || true
}
runs_as_unit() {
  local data=$work/state uid=61999 port
  chmod 755 "$work"    # the path to the state directory, as /var/lib is
  mkdir -m 700 "$data" && chown "$uid:$uid" "$data"
  mapfile -t env < <(unit_env)
  # Only the data directory moves: the rest is the unit's own environment.
  env=("${env[@]/#DATA_DIR=*/DATA_DIR=$data}")
  printf '%s\n' "${env[@]}"
  port=$(sed -n 's/^#APP_PORT_WEB=//p' "$pkgroot/etc/default/tarnvale")
  NETNS_HOSTS='127.0.0.1 localhost' scripts/netns-run.sh bash -c '
    set -u
    bin=$1 port=$2 data=$3 uid=$4; shift 4
    ip link add eth0 type ifb && ip link set eth0 up && ip addr add 10.9.9.1/24 dev eth0
    umask 077
    env -i "$@" setpriv --reuid="$uid" --regid="$uid" --clear-groups --no-new-privs \
      --inh-caps=-all,+net_admin --ambient-caps=-all,+net_admin --bounding-set=-all,+net_admin \
      "$bin" >"$data.log" 2>&1 &
    for _ in $(seq 100); do
      curl -s -o /dev/null "http://127.0.0.1:$port/api/status" && break
      sleep 0.1
    done
    fail=0
    cat "$data.log"
    status=$(curl -s "http://127.0.0.1:$port/api/status")
    echo "/api/status: $status"
    grep -q "\"status\":\"ok\"" <<<"$status" || fail=1
    # Netlink and /sys/class/net: a WAN-like interface with its address.
    ifaces=$(curl -s "http://127.0.0.1:$port/api/interfaces")
    echo "/api/interfaces: $ifaces"
    [ "$ifaces" = "{\"interfaces\":[{\"name\":\"eth0\",\"ip\":\"10.9.9.1\"}]}" ] || fail=1
    # /proc/meminfo.
    sys=$(curl -s "http://127.0.0.1:$port/api/system")
    echo "/api/system: $sys"
    grep -Eq "\"mem_total_kb\":[1-9]" <<<"$sys" || fail=1
    code=$(curl -s -o /dev/null -w "%{http_code}" -X POST --data "{\"type\":\"wan\"}" \
      "http://127.0.0.1:$port/api/history")
    [ "$code" = 200 ] || { echo "POST /api/history: $code"; fail=1; }
    stat -c "%a %u %n" "$data/history.json" || fail=1
    [ "$(stat -c "%a %u" "$data/history.json" 2>/dev/null)" = "600 $uid" ] || fail=1
    caps=$(grep CapEff "/proc/$!/status")
    echo "$caps"
    kill $!
    exit $fail
  ' - "$pkgroot/usr/bin/tarnvale" "$port" "$data" "$uid" "${env[@]}"
}
check "the extracted package answers as the unit runs it (dynamic uid, CAP_NET_ADMIN only)" runs_as_unit

# --- the version line --------------------------------------------------------------------------
version_line() {
  local got want commit date
  got=$("$pkgroot/usr/bin/tarnvale" --version)
  commit=unknown date=unknown
  if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
    commit=$(git rev-parse --short HEAD)
    date=$(TZ=UTC git log -1 --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ)
  fi
  want="tarnvale $version (commit $commit, built $date)"
  echo "$got"
  [ "$got" = "$want" ] || { echo "want: $want"; return 1; }
}
check "--version names the checkout's commit and its date" version_line

# The same configure step outside a checkout of this tree says "unknown".
version_outside_git() {
  local d=$work/tarball fail=0 got
  mkdir -p "$d" && cp -r cmake "$d/"
  for dir in "$d" "$root/packaging"; do
    got=$(cmake -DSOURCE_DIR="$dir" -P "$d/cmake/version.cmake")
    echo "$dir: $got"
    [ "$got" = "unknown unknown" ] || fail=1
  done
  return $fail
}
check "outside a git checkout of the tree the commit and date are unknown" version_outside_git

# --- install, remove and purge by dpkg into a temporary root -----------------------------------
# dpkg runs the maintainer scripts on this system with DPKG_ROOT set (chrootless), and
# deb-systemd-helper and systemctl --root work inside that root, so the real scripts and tools
# run without touching the machine.
dpkg_lifecycle() {
  local r=$work/dpkgroot fail=0 wants=etc/systemd/system/multi-user.target.wants/tarnvale.service
  mkdir -p "$r/var/lib/dpkg/info" "$r/var/lib/dpkg/updates" "$r/etc/systemd/system"
  touch "$r/var/lib/dpkg/status"
  local dpkg=(dpkg --root="$r" --log="$r/dpkg.log" --force-script-chrootless --force-depends
              --force-not-root)
  expect() { if ! eval "$2"; then echo "$1: not ($2)"; fail=1; fi; }
  # dpkg's complaints about the dependencies it was told to ignore are shown only on failure.
  run_dpkg() { "${dpkg[@]}" "$@" >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; echo "dpkg $* failed"; return 1; }; }

  run_dpkg -i "$deb" || return 1
  expect install "[ -x '$r/usr/bin/tarnvale' ] && [ -f '$r/etc/default/tarnvale' ]"
  expect install "[ ! -L '$r/$wants' ]"    # not enabled
  expect install "grep -q '^ /etc/default/tarnvale [0-9a-f]*$' <(dpkg --root='$r' -s tarnvale)"

  # The admin enables it and changes the conffile; an upgrade keeps both.
  systemctl --root="$r" enable tarnvale.service >/dev/null 2>&1
  echo 'WAN_THREADS=4' >>"$r/etc/default/tarnvale"
  run_dpkg --force-confold -i "$deb" || return 1
  expect reinstall "[ -L '$r/$wants' ]"
  expect reinstall "grep -qx 'WAN_THREADS=4' '$r/etc/default/tarnvale'"

  # The service has written its history (DynamicUser keeps it under /var/lib/private).
  mkdir -p "$r/var/lib/private/tarnvale"
  echo '[]' >"$r/var/lib/private/tarnvale/history.json"
  ln -s private/tarnvale "$r/var/lib/tarnvale"

  run_dpkg -r tarnvale || return 1
  expect remove "[ ! -e '$r/usr/bin/tarnvale' ] && [ ! -e '$r/lib/systemd/system/tarnvale.service' ]"
  expect remove "[ -f '$r/var/lib/tarnvale/history.json' ]"
  expect remove "[ -f '$r/etc/default/tarnvale' ]"

  run_dpkg -P tarnvale || return 1
  expect purge "[ ! -e '$r/var/lib/tarnvale' ] && [ ! -L '$r/var/lib/tarnvale' ]"
  expect purge "[ ! -e '$r/var/lib/private/tarnvale' ]"
  expect purge "[ ! -e '$r/etc/default/tarnvale' ]"
  expect purge "[ ! -L '$r/$wants' ]"
  return $fail
}
check "dpkg install enables nothing; upgrade keeps the admin's choices; remove keeps the data, purge drops it" dpkg_lifecycle
