#!/bin/sh
# Runs fenceloom for real with the example web server and drives it over
# HTTP with curl, narrating each step. Everything happens in a private mount
# namespace and a private network namespace: the settings file is laid over
# /etc/fenceloom inside it only, and the rulesets are loaded into the
# namespace's own, empty firewall. The host's firewall and /etc are not
# touched. Every outcome is checked; the script exits non-zero on the first
# one that is wrong, so it serves as the end-to-end test too.
#
#   session.sh FENCELOOM_BINARY WEBSERVER_BINARY
set -eu

if [ "${1:-}" != --inside ]; then
    if [ $# -ne 2 ]; then
        echo "usage: $0 FENCELOOM_BINARY WEBSERVER_BINARY" >&2
        exit 2
    fi
    # 77: skipped, for the test run; the web server's drop to nobody needs
    # real root, which a user namespace cannot give it.
    if [ "$(id -u)" -ne 0 ]; then
        echo "$0: must run as root (it loads rulesets with nft, in a private namespace)" >&2
        exit 77
    fi
    scratch=$(mktemp -d /tmp/fenceloom-session-XXXXXX)
    trap 'rm -rf "$scratch"' EXIT
    status=0
    unshare --mount --net sh "$0" --inside "$scratch" "$(realpath "$1")" "$(realpath "$2")" || status=$?
    exit "$status"
fi

dir=$2
fenceloom=$3
webserver=$4
port=1969
url=http://127.0.0.1:$port/ruleset
nft=$(command -v nft || echo /usr/sbin/nft)

supervisor=
webserver_pid=
# Whatever way the session ends, nothing it started outlives it.
stop_leftovers() {
    for pid in $supervisor $webserver_pid; do
        kill -KILL "$pid" 2>/dev/null || true
    done
}
trap stop_leftovers EXIT

say() { printf '\n== %s\n' "$*"; }
note() { printf '   %s\n' "$*"; }
run() { printf '   $ %s\n' "$*"; "$@" 2>&1 | sed 's/^/     /'; }
fail() {
    printf '\nFAILED: %s\n' "$*"
    printf '\nStandard error of fenceloom and the web server:\n'
    sed 's/^/   | /' "$dir/stderr.log"
    exit 1
}

# put FILE: sends FILE as the new ruleset; sets $code and $body.
put() {
    printf '   $ curl -T %s %s\n' "$(basename "$1")" "$url"
    code=$(curl -sS -o "$dir/body" -w '%{http_code}' -T "$1" "$url") || fail "curl could not reach the web server"
    body=$(cat "$dir/body")
    printf '     HTTP %s\n' "$code"
    printf '%s\n' "$body" | sed 's/^/     | /'
}

# The supervisor sleeps in exactly one place once it has answered: the read
# of the next request line, which comes after its look at SIGTERM.
wait_until_waiting_for_a_request() {
    tries=0
    until [ "$(sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f1)" = S ]; do
        tries=$((tries + 1))
        [ "$tries" -lt 500 ] || fail "fenceloom never went back to waiting for a request"
        sleep 0.01
    done
}

# Starts the supervisor in the background and waits until the web server
# answers; sets $supervisor and $webserver_pid.
start_fenceloom() {
    "$fenceloom" 2>>"$dir/stderr.log" &
    supervisor=$!
    tries=0
    until curl -s -o /dev/null "$url"; do
        tries=$((tries + 1))
        [ "$tries" -lt 200 ] || fail "the web server never started listening on $url"
        kill -0 "$supervisor" 2>/dev/null || fail "fenceloom ended during start-up"
        sleep 0.05
    done
    webserver_pid=$(awk '{ print $1 }' "/proc/$supervisor/task/$supervisor/children")
}

# wait_for_end PID: waits until a process that is not our child has gone.
wait_for_end() {
    tries=0
    while kill -0 "$1" 2>/dev/null; do
        tries=$((tries + 1))
        [ "$tries" -lt 200 ] || fail "process $1 kept running"
        sleep 0.05
    done
}

say "Setting up a private namespace"
note "Inside this namespace /etc is an overlay: the host's /etc below, and on top"
note "a settings file /etc/fenceloom that exists only here. The network has its"
note "own loopback device and an empty firewall."
mkdir "$dir/etc-upper" "$dir/etc-work"
cat >"$dir/etc-upper/fenceloom" <<EOF
[connection]
port = $port

[paths]
savepath = "$dir"
htmlpath = "$dir"

[files]
nft = "$nft"
test = "$dir/candidate.nft"
conf = "$dir/live.nft"
webserver = "$webserver"
tlskey = "$dir/unused.key"
tlscert = "$dir/unused.crt"

[commands]
reload = "$nft -f $dir/live.nft"
EOF
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$dir/etc-upper,workdir=$dir/etc-work" /etc
ip link set lo up
# The web server drops root for nobody, which must still read the live file.
chmod 755 "$dir"
printf '# nothing installed yet\n' >"$dir/live.nft"
chmod 644 "$dir/live.nft"
run cat /etc/fenceloom

cat >"$dir/good.nft" <<'EOF'
flush ruleset
table inet filter {
	chain input {
		type filter hook input priority 0; policy drop;
		iif "lo" accept
		ct state established,related accept
		tcp dport 22 accept
	}
}
EOF
sed 's/tcp dport 22 accept/tcp dport 70000 accept/' "$dir/good.nft" >"$dir/broken.nft"
sed 's/tcp dport 22 accept/tcp dport { 22, 443 } accept/' "$dir/good.nft" >"$dir/more.nft"

say "Starting fenceloom"
note "fenceloom (root) launches the web server named in the settings, hands it a"
note "fresh AES-256 key over a pipe and waits for its handshake. The web server"
note "opens the candidate file and its port while still root, answers the"
note "handshake, then drops root to the user nobody and serves HTTP."
start_fenceloom
webserver_uid=$(awk '/^Uid:/ { print $2 }' "/proc/$webserver_pid/status")
note "fenceloom runs as pid $supervisor (root), the web server as pid $webserver_pid (uid $webserver_uid)."
[ "$webserver_uid" = "$(id -u nobody)" ] || fail "the web server did not drop root for nobody"

say "The live ruleset before anything is installed (GET /ruleset)"
run curl -sS "$url"

say "Installing a valid ruleset (PUT /ruleset)"
run cat "$dir/good.nft"
note "The web server writes the body to the candidate file and asks fenceloom to"
note "install it: fenceloom runs 'nft -c -f candidate', copies it over the live"
note "file and runs the reload command 'nft -f live'."
put "$dir/good.nft"
[ "$code" = 200 ] && [ "$body" = OK ] || fail "expected 200 OK for a valid ruleset"
cmp -s "$dir/good.nft" "$dir/live.nft" || fail "the live file does not hold the installed ruleset"
note "The namespace's firewall now holds it:"
run "$nft" list ruleset
"$nft" list ruleset | grep -q 'tcp dport 22 accept' || fail "nft list ruleset does not show the new rule"

say "Sending a broken ruleset (port 70000 does not exist)"
put "$dir/broken.nft"
[ "$code" = 422 ] || fail "expected 422 for a broken ruleset"
case $body in
*"Error: "*) ;;
*) fail "expected nft's error text in the answer" ;;
esac
cmp -s "$dir/good.nft" "$dir/live.nft" || fail "the live file changed after a rejected ruleset"
note "That is nft's own complaint, passed through unchanged. The check failed, so"
note "nothing was copied or reloaded; the live file still holds the valid ruleset:"
run curl -sS "$url"

say "Stopping fenceloom with SIGTERM"
note "fenceloom looks at SIGTERM only before it waits for the next request, and a"
note "signal never interrupts that wait. So after SIGTERM it keeps running until"
note "one more request has come in and been answered; then it closes the pipes"
note "to the web server and exits with status 0."
wait_until_waiting_for_a_request "$supervisor"
run kill -TERM "$supervisor"
sleep 0.2
kill -0 "$supervisor" 2>/dev/null || fail "fenceloom ended before the next request"
note "fenceloom is still running (pid $supervisor). One more request:"
put "$dir/more.nft"
[ "$code" = 200 ] && [ "$body" = OK ] || fail "expected the request after SIGTERM to be served"
exit_status=0
wait "$supervisor" || exit_status=$?
note "fenceloom exited with status $exit_status."
[ "$exit_status" = 0 ] || fail "expected exit status 0 after SIGTERM"
"$nft" list ruleset | grep -q 'tcp dport { 22, 443 } accept' || fail "the last ruleset is not loaded"
wait_for_end "$webserver_pid"
note "The web server saw its channel close and stopped as well."

say "Stopping the way systemd does"
note "'systemctl stop' sends SIGTERM to the service's main process, fenceloom,"
note "and then to every other process of the service, the web server. The web"
note "server finishes the request in hand and sends one last request, which"
note "fenceloom ignores; fenceloom then sees the SIGTERM and exits with status 0."
start_fenceloom
note "fenceloom started again as pid $supervisor, the web server as pid $webserver_pid."
wait_until_waiting_for_a_request "$supervisor"
run kill -TERM "$supervisor"
run kill -TERM "$webserver_pid"
exit_status=0
wait "$supervisor" || exit_status=$?
note "fenceloom exited with status $exit_status."
[ "$exit_status" = 0 ] || fail "expected exit status 0 when stopped like a service"
wait_for_end "$webserver_pid"

say "Standard error of fenceloom and the web server"
sed 's/^/   | /' "$dir/stderr.log"

say "Done: valid ruleset installed, broken one rejected with nft's message, clean stop."
