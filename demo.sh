#!/bin/sh
# Builds fenceloom and the example web server, then runs both for real in a
# private mount and network namespace and drives them with curl, explaining
# each step. The host's firewall and /etc are left alone. Needs root (for
# the namespace and nft) and the packages that ./deps.sh installs.
set -eu
cd "$(dirname "$0")"

echo "== Building into build/"
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target fenceloom fenceloom_example_webserver

session="examples/session.sh build/fenceloom build/examples/fenceloom_example_webserver"
if [ "$(id -u)" -eq 0 ]; then
    exec sh $session
fi
echo "== Running the session as root through sudo"
exec sudo -n sh $session
