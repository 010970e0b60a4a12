#!/usr/bin/env bash
# Installs the Debian packages a target needs, only when something is missing (idempotent and
# fast once everything is there). Usage: scripts/setup.sh build|deb|test|bench
set -euo pipefail
what=${1:-build}

pkgs=(g++ cmake ninja-build pkg-config libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev
      libcurl4-openssl-dev libc-ares-dev libmosquitto-dev)
case "$what" in
  build) ;;
  deb) pkgs+=(dpkg-dev) ;;
  test) pkgs+=(libgtest-dev libgmock-dev nodejs npm iproute2 util-linux openssl curl procps tzdata
              dnsmasq-base clang-14 libclang-rt-14-dev clang-19 clang-tidy-19 chromium fonts-wqy-microhei
              dpkg-dev lintian systemd nginx prometheus nftables iputils-ping
              mosquitto mosquitto-clients) ;;
  bench) pkgs+=(nginx wrk curl procps binutils iproute2 util-linux openssl python3) ;;
  *) echo "usage: $0 build|deb|test|bench" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node may come from elsewhere than Debian; any node >= 20 will do.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]:-}"
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  [ "$(id -u)" = 0 ] || { echo "setup: run as root to install packages" >&2; exit 1; }
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
