#!/bin/sh
# Installs the Debian packages that building, testing and the demo need.
set -eu
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake pkg-config \
  libssl-dev openssl libtomlplusplus-dev libgtest-dev libbenchmark-dev \
  libcpp-httplib-dev nftables curl util-linux mount iproute2 \
  clang-16 libclang-rt-16-dev valgrind man-db systemd
