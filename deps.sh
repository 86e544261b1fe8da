#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages that building, testing and the demo need.
set -eu
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake pkg-config \
  libssl-dev openssl libtomlplusplus-dev libgtest-dev libbenchmark-dev \
  libcpp-httplib-dev nlohmann-json3-dev nftables curl util-linux mount iproute2 \
  clang-16 libclang-rt-16-dev valgrind man-db systemd
# The Debian package (scripts/package.sh) and the live test of the installed
# service under a real systemd in a container (deploy/tests/live_test.sh).
$SUDO apt-get install -y --no-install-recommends \
  debhelper dpkg-dev fakeroot lintian nlohmann-json3-dev \
  systemd-container systemd-sysv dbus adduser jq procps
# The web server's HTTP layer (Boost.Beast on Boost.Asio), its state
# (SQLite), passwords (libcrypt), the Ansible collection and its fleet test,
# and the format and shell checks.
$SUDO apt-get install -y --no-install-recommends \
  libboost1.74-dev libsqlite3-dev sqlite3 libcrypt-dev ansible-core python3-cryptography \
  clang-format shellcheck ccache
# The API description checked against the server's routes and answers.
$SUDO apt-get install -y --no-install-recommends python3-jsonschema python3-yaml
# The page's browser tests: headless Chromium driven through Selenium.
$SUDO apt-get install -y --no-install-recommends \
  chromium chromium-driver python3-selenium fonts-dejavu-core
# The collection's own checks (ansible-test sanity offline, ansible-lint) and
# the Prometheus tools that check the metrics and the alert rules.
$SUDO apt-get install -y --no-install-recommends \
  ansible-lint yamllint pylint python3-voluptuous python3-jinja2 python3-pycodestyle prometheus
# The OpenAPI validator from npm, pinned by tools/openapi/package-lock.json
# (Debian packages none for Python); needs node and npm.
(cd "$(dirname "$0")/tools/openapi" && npm ci --ignore-scripts --no-audit --no-fund)
# The page's linter from npm, pinned by tools/eslint/package-lock.json.
(cd "$(dirname "$0")/tools/eslint" && npm ci --ignore-scripts --no-audit --no-fund)
# A start-up test that holds back the supervisor's first write.
$SUDO apt-get install -y --no-install-recommends strace
# The confirmation timer's test steps fenceloom-web's wall clock at run time.
$SUDO apt-get install -y --no-install-recommends faketime
