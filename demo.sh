#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds fenceloom, fenceloom-web and fenceloom-user, then runs the real
# supervisor with the real web server over HTTPS inside a private mount and
# network namespace, and walks through the API with curl: sign-in, apply,
# a refusal with nft's lines marked, confirmation, a rollback of an apply
# nobody confirmed, a restore from the history. The host's firewall, /etc
# and network are left alone. Needs root and the packages ./deps.sh installs.
set -eu

if [ "${1:-}" != --inside ]; then
    cd "$(dirname "$0")"
    echo "== Building into build/"
    cmake -S . -B build >/dev/null
    cmake --build build -j"$(nproc)" --target fenceloom fenceloom-web fenceloom-user
    if [ "$(id -u)" -ne 0 ]; then
        echo "demo.sh: must run as root (it loads rulesets with nft, in a private namespace)" >&2
        exit 1
    fi
    scratch=$(mktemp -d /tmp/fenceloom-demo-XXXXXX)
    trap 'rm -rf "$scratch"' EXIT
    status=0
    # The page's files go where the web server's user can read them.
    cp -r web/html "$scratch/html"
    unshare --mount --net sh "$(realpath "$0")" --inside "$scratch" "$(realpath build/fenceloom)" \
        "$(realpath build/web/fenceloom-web)" "$(realpath build/web/user/fenceloom-user)" || status=$?
    exit "$status"
fi

dir=$2
fenceloom=$3
webserver=$4
user_tool=$5
nft=$(command -v nft || echo /usr/sbin/nft)
port=1969
url=https://localhost:$port
window=8

supervisor=
webserver_pid=
stop_leftovers() {
    for pid in $supervisor $webserver_pid; do
        kill -KILL "$pid" 2>/dev/null || true
    done
}
trap stop_leftovers EXIT

say() { printf '\n== %s\n' "$*"; }
note() { printf '   %s\n' "$*"; }
fail() {
    printf '\nFAILED: %s\n\nLog of fenceloom and fenceloom-web:\n' "$*"
    sed 's/^/   | /' "$dir/stderr.log"
    exit 1
}

# api METHOD PATH [JSON]: one request as the page makes it; prints the
# command and the answer, and leaves them in $code and $dir/reply.
api() {
    method=$1
    path=$2
    if [ $# -ge 3 ]; then
        shown=$3
        [ ${#shown} -le 50 ] || shown="$(printf '%s' "$3" | cut -c1-50)..."
        printf '   $ curl -X %s %s -H "X-CSRF-Token: %s..." -d %s\n' "$method" "$path" \
            "$(printf '%s' "${csrf:-}" | cut -c1-8)" "'$shown'"
        set -- -H 'Content-Type: application/json' --data-binary "$3"
    else
        printf '   $ curl -X %s %s\n' "$method" "$path"
        set --
    fi
    code=$(curl -sS --cacert "$dir/tls.crt" -b "$dir/cookies" -c "$dir/cookies" -o "$dir/reply" -w '%{http_code}' \
        -X "$method" -H "X-CSRF-Token: ${csrf:-}" "$@" "$url$path") || fail "curl could not reach the web server"
    printf '     HTTP %s\n' "$code"
    if ! jq . "$dir/reply" 2>/dev/null | sed 's/^/     /'; then
        sed 's/^/     /' "$dir/reply"
    fi
}
post() { api POST "$1" "$2"; }
expect() {
    [ "$code" = "$1" ] || fail "expected HTTP $1, got $code"
}
field() { jq -r "$1" "$dir/reply"; }
wait_for_web() {
    tries=0
    until curl -s -o /dev/null --cacert "$dir/tls.crt" "$url/"; do
        tries=$((tries + 1))
        [ "$tries" -lt 200 ] || fail "the web server never started listening"
        kill -0 "$supervisor" 2>/dev/null || fail "fenceloom ended during start-up"
        sleep 0.05
    done
    webserver_pid=$(awk '{ print $1 }' "/proc/$supervisor/task/$supervisor/children")
}
show_firewall() {
    note "nft list ruleset, in the namespace:"
    "$nft" list ruleset | sed 's/^/     | /'
}

say "A private namespace"
note "/etc here is an overlay on the host's /etc: the settings file, the"
note "account and the web server's user exist only in this namespace. The"
note "network has its own loopback device and an empty firewall."
mkdir "$dir/etc-upper" "$dir/etc-work" "$dir/save"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$dir/etc-upper,workdir=$dir/etc-work" /etc
ip link set lo up
chmod 755 "$dir"
id fenceloom >/dev/null 2>&1 ||
    useradd --system --user-group --no-create-home --shell /usr/sbin/nologin fenceloom
note "The web server drops root for the user fenceloom: $(id fenceloom)"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
    -keyout "$dir/tls.key" -out "$dir/tls.crt" 2>/dev/null
note "A throw-away certificate for localhost: $dir/tls.crt"
printf 'flush ruleset\n' >"$dir/live.nft"
cat >/etc/fenceloom <<EOT
[connection]
port = $port

[paths]
savepath = "$dir/save"
htmlpath = "$dir/html"

[files]
nft = "$nft"
test = "$dir/candidate.nft"
conf = "$dir/live.nft"
webserver = "$webserver"
tlskey = "$dir/tls.key"
tlscert = "$dir/tls.crt"

[commands]
reload = "$nft -f $dir/live.nft"

[web]
listen = "127.0.0.1"
confirm_seconds = $window
EOT
sed 's/^/     | /' /etc/fenceloom

good='flush ruleset
table inet filter {
	chain input {
		type filter hook input priority 0; policy drop;
		iif "lo" accept
		ct state established,related accept
		tcp dport 22 accept
	}
}'
json_of() { jq -cRs '{text: .}'; }

say "Starting fenceloom, which starts fenceloom-web"
"$fenceloom" 2>>"$dir/stderr.log" &
supervisor=$!
wait_for_web
note "fenceloom runs as pid $supervisor (root); fenceloom-web as pid $webserver_pid," \
    "user $(ps -o user= -p "$webserver_pid")."

say "No account yet: every API answer says how to make one"
api GET /api/ruleset
expect 503

say "Making an account with fenceloom-user (password on standard input)"
printf '   $ fenceloom-user add admin\n'
printf 'correct horse battery staple\n' | "$user_tool" add admin 2>&1 | sed 's/^/     /'

say "Signing in: a session cookie, and the CSRF value for the X-CSRF-Token header"
post /api/session '{"user":"admin","password":"correct horse battery staple"}'
expect 200
csrf=$(field .csrf)
note "Cookie jar: $(grep -o '__Host-fenceloom.*' "$dir/cookies" | cut -c1-40)..."

say "The live ruleset"
api GET /api/ruleset
expect 200

say "Applying a ruleset: installed at once, then waiting $window s for confirmation"
post /api/apply "$(printf '%s\n' "$good" | json_of)"
expect 200
first=$(field .id)
show_firewall

say "Confirming it: it stays"
post /api/confirm "{\"id\": $first}"
expect 200

say "A broken ruleset (port 70000): nft refuses it, and the answer marks the line"
post /api/apply "$(printf '%s\n' "$good" | sed 's/dport 22/dport 70000/' | json_of)"
expect 422
note "The marked lines, as the page shows them:"
jq -r '.lines[] | "line \(.line), columns \(.col_start)-\(.col_end): \(.message)"' "$dir/reply" | sed 's/^/     > /'
note "Nothing changed: the live file still holds the confirmed ruleset."
cmp -s "$dir/live.nft" /dev/stdin <<EOT || fail "the live file changed after a refusal"
$good
EOT

say "An apply nobody confirms (it adds port 443)"
post /api/apply "$(printf '%s\n' "$good" | sed 's/dport 22/dport { 22, 443 }/' | json_of)"
expect 200
unconfirmed=$(field .id)
show_firewall
note "Another apply now must wait:"
post /api/apply "$(printf '%s\n' "$good" | json_of)"
expect 409
note "Waiting $window seconds without confirming..."
sleep $((window + 2))

say "Rolled back: the previous ruleset is live again"
api GET /api/history
[ "$(jq -r ".entries[] | select(.id == $unconfirmed) | .outcome" "$dir/reply")" = rolled_back ] ||
    fail "the unconfirmed apply was not rolled back"
show_firewall

say "Restoring the rolled-back ruleset from the history, and confirming it this time"
post "/api/history/$unconfirmed/restore" '{}'
expect 200
restored=$(field .id)
post /api/confirm "{\"id\": $restored}"
expect 200
api GET "/api/history/$restored"

say "The kernel's ruleset beside the file: another program adds a table"
note "Under systemd, fenceloom-kernel.path runs the root listing step when"
note "fenceloom-web asks; here the demo runs it, as root, after the change."
printf '   $ nft add table inet other\n'
"$nft" add table inet other
"$(dirname "$0")/deploy/list-kernel.sh" "$dir" fenceloom
api GET /api/kernel
expect 200
note "The table the live file does not define, and what an apply of the file would remove:"
jq -r '.tables[] | select(.defined_by_live | not) | "table \(.family) \(.name): added by someone else"' "$dir/reply" |
    sed 's/^/     > /'
post /api/kernel/removals "$(printf '%s\n' "$good" | json_of)"
expect 200
[ "$(field '.removes[0].name')" = other ] || fail "the apply's removals do not name the other table"

say "Signing out"
api DELETE /api/session
api GET /api/ruleset
expect 401

say "The firewall at the end"
show_firewall

say "Stopping the way systemd does: SIGTERM to fenceloom, then to fenceloom-web"
kill -TERM "$supervisor"
kill -TERM "$webserver_pid"
exit_status=0
wait "$supervisor" || exit_status=$?
note "fenceloom exited with status $exit_status."
[ "$exit_status" = 0 ] || fail "expected exit status 0"

say "The log (the journal, under systemd)"
sed 's/^/   | /' "$dir/stderr.log"
