#!/usr/bin/env bash
# Runs a command inside private network, mount and PID namespaces (root only):
#   - only a loopback interface, up; no route leaves the machine;
#   - /etc/hosts and /etc/resolv.conf are bind-mounted private temp files, so a test can map
#     outside host names to loopback fakes (writes to /etc/hosts inside change only the copy);
#   - /sys is remounted, so /sys/class/net shows this namespace's interfaces;
#   - /run/netns is a private tmpfs, so `ip netns add` makes no trace outside;
#   - every process left behind dies with the command (PID namespace, --kill-child).
# Suites create veth pairs, bridges, ifb and tap devices in it (tests/e2e/lib/netns.mjs).
#
# Usage: scripts/netns-run.sh [--hosts FILE] [--resolv FILE] [--] COMMAND [ARG...]
# Contents may also come from the environment: NETNS_HOSTS, NETNS_RESOLV (text).
# Defaults: localhost names only; the name server 127.0.0.1 (nothing answers unless a test
# starts a fake there). Inside, TARNVALE_NETNS=1 is set, and TARNVALE_NETNS_HOSTS and
# TARNVALE_NETNS_RESOLV name the backing files.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  [ "$(id -u)" = 0 ] || { echo "netns-run: must run as root" >&2; exit 2; }
  exec unshare --net --mount --pid --fork --mount-proc --kill-child --propagation private \
    "$0" --inside "$@"
fi
shift

hosts_src="" resolv_src=""
while [ $# -gt 0 ]; do
  case "$1" in
    --hosts) hosts_src=$2; shift 2 ;;
    --resolv) resolv_src=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: netns-run.sh [--hosts FILE] [--resolv FILE] [--] COMMAND [ARG...]" >&2; exit 2; }

work=$(mktemp -d /tmp/netns-run.XXXXXX)
# The mounts vanish with the namespace; the backing files are ours to remove.
trap 'rm -rf "$work"' EXIT

if [ -n "$hosts_src" ]; then cp "$hosts_src" "$work/hosts"
elif [ -n "${NETNS_HOSTS:-}" ]; then printf '%s\n' "$NETNS_HOSTS" >"$work/hosts"
else printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$work/hosts"
fi
if [ -n "$resolv_src" ]; then cp "$resolv_src" "$work/resolv.conf"
elif [ -n "${NETNS_RESOLV:-}" ]; then printf '%s\n' "$NETNS_RESOLV" >"$work/resolv.conf"
else printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"$work/resolv.conf"
fi
chmod 644 "$work/hosts" "$work/resolv.conf"

ip link set lo up
# A bind mount follows a symlinked /etc/resolv.conf to its target, which is what we want.
mount --bind "$work/hosts" /etc/hosts
mount --bind "$work/resolv.conf" /etc/resolv.conf
mount -t sysfs sysfs /sys 2>/dev/null || true
mkdir -p /run/netns && mount -t tmpfs -o size=1m tmpfs /run/netns

export TARNVALE_NETNS=1 TARNVALE_NETNS_HOSTS="$work/hosts" TARNVALE_NETNS_RESOLV="$work/resolv.conf"
# Not exec: this shell is PID 1 of the namespace and must outlive the command to clean up.
set +e
"$@"
rc=$?
exit "$rc"
