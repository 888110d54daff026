#!/usr/bin/env bash
# Installs every Debian package that building, testing and running vorl-tunnel needs.
# Idempotent: apt-get update runs only when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libssl-dev libyaml-cpp-dev libfmt-dev
  libgoogle-perftools-dev zlib1g-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography python3-protobuf openssl
  iproute2 iptables curl procps iperf3
  clang libclang-rt-14-dev
  libsystemd-dev scdoc python3-prometheus-client haproxy
  systemd lintian mandoc util-linux binutils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
