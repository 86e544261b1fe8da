#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# stop-web MAINPID: the first step of the service's stop, run as root by
# systemd (ExecStop=+) with the supervisor's process id, before systemd
# sends the supervisor its SIGTERM.
#
# It sends SIGTERM to the web server alone, the supervisor's oldest child
# (the others are its steps, which nobody signals), and waits until the
# web server has taken the name fenceloom-done: then no install is in
# flight, an apply that waited for confirmation has been rolled back
# through the still-serving supervisor, and nothing but farewells will
# follow. Only that process can set its own name. A web server that has
# not got there within the bound is killed, so that the whole stop stays
# inside the unit's TimeoutStopSec: the supervisor then meets the end of
# its channel, and an apply still pending is rolled back at the next
# start.
set -u

main=${1:-}
limit=10

# Nothing runs: nothing to stop.
[ -n "$main" ] || exit 0
web=$(ps -o pid= --ppid "$main" --sort=start_time 2>/dev/null | head -n 1 | tr -d ' ')
[ -n "$web" ] || exit 0
kill -TERM "$web" 2>/dev/null || exit 0

deadline=$(($(date +%s) + limit))
while [ "$(date +%s)" -lt "$deadline" ]; do
    # Gone, or ended and not yet reaped by the supervisor.
    read -r name <"/proc/$web/comm" 2>/dev/null || exit 0
    read -r stat <"/proc/$web/stat" 2>/dev/null || exit 0
    state=${stat##*) }
    [ "$name" = fenceloom-done ] || [ "${state%% *}" = Z ] && exit 0
    sleep 0.1
done
echo "stop-web: the web server (process $web) did not finish its stop within $limit s; killing it" >&2
kill -KILL "$web" 2>/dev/null
exit 1
