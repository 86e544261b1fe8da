#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Checks the format of every C++ source and every shell script, then builds
# fenceloom and runs every test: the normal build with the unit,
# process-level, web-server, browser and Ansible tests; the Debian packages,
# checked with lintian and installed into a container under a real systemd;
# the build under AddressSanitizer and UndefinedBehaviorSanitizer; and a
# short run of each fuzzer. Needs root (or unprivileged user namespaces) for
# the tests that run in private mount and network namespaces.
set -eu
cd "$(dirname "$0")/.."

scripts/lint.sh

cmake -S . -B build -DBUILD_TESTING=ON
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"

# The Debian packages, checked with lintian, then installed and run under a
# real systemd in a throw-away container.
scripts/package.sh
deploy/tests/live_test.sh build-deb/fenceloom_*_"$(dpkg --print-architecture)".deb

scripts/sanitize.sh
scripts/fuzz.sh
