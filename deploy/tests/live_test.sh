#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# live_test.sh FENCELOOM_DEB: the installed service, live under a real
# systemd. Boots systemd as PID 1 in a throw-away container (an overlay of
# this machine's / with a tmpfs on top, a private network), installs the
# package there with dpkg, and checks the service from the outside as an
# administrator would: over HTTPS, with nft, systemctl and the journal.
# Nothing outside the container changes; everything is torn down on any
# exit. Needs root. FENCELOOM_LIVE_REPEATS (3 unless set) is how many times
# in a row the stop and the removal with an apply waiting for confirmation
# are each checked.
# ok only prints, so "CHECK && ok ... || bad ..." runs bad exactly when
# CHECK fails.
# shellcheck disable=SC2015
set -euo pipefail

deb=$(realpath "$1")
port=1969
boot_seconds=120
repeats=${FENCELOOM_LIVE_REPEATS:-3}

fail_count=0
ok() { echo "ok - $*"; }
bad() {
    echo "FAIL - $*"
    fail_count=$((fail_count + 1))
}
die() {
    echo "live_test.sh: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || die "needs root"
[ -f "$deb" ] || die "no package at $1"

work=$(mktemp -d /tmp/fenceloom-live.XXXXXX)
nspawn_pid=""
pid1=""
cgroups=()

teardown() {
    local status=$?
    set +e
    if [ "$status" -ne 0 ] && [ -n "$pid1" ]; then
        echo "live_test.sh: the journal of the service:" >&2
        nsenter --target "$pid1" --all journalctl -u fenceloom -u fenceloom-live -u nftables --no-pager -n 60 >&2
    fi
    if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
        # nspawn asks the container's systemd to power off on SIGTERM.
        kill -TERM "$nspawn_pid"
        for _ in $(seq 1 60); do
            kill -0 "$nspawn_pid" 2>/dev/null || break
            sleep 0.5
        done
        kill -KILL "$nspawn_pid" 2>/dev/null
        wait "$nspawn_pid" 2>/dev/null
    fi
    # The container's systemd made its own groups below ours.
    for group in "${cgroups[@]}"; do
        [ -d "$group" ] && find "$group" -depth -type d -exec rmdir {} + 2>/dev/null
    done
    rm -rf "$work"
}
trap teardown EXIT
trap 'exit 1' INT TERM HUP PIPE

# --- The container -----------------------------------------------------------

# nspawn needs a /run of its own and, as this machine's PID 1 is not
# systemd, a control group of its own that it keeps (--keep-unit) without
# registering anywhere (--register=no). Under the private mount namespace,
# the overlay and both tmpfs vanish with the last process in it.
if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    cgroups=("/sys/fs/cgroup/fenceloom-live-$$")
else
    cgroups=("/sys/fs/cgroup/systemd/fenceloom-live-$$")
    [ -d /sys/fs/cgroup/unified ] && cgroups+=("/sys/fs/cgroup/unified/fenceloom-live-$$")
fi
cat >"$work/boot.sh" <<EOF
#!/bin/bash
set -eu
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs "$work"
mkdir "$work/upper" "$work/work" "$work/root"
mount -t overlay overlay -o lowerdir=/,upperdir=$work/upper,workdir=$work/work "$work/root"
for group in ${cgroups[*]}; do
    mkdir -p "\$group"
    echo \$\$ >"\$group/cgroup.procs"
done
exec systemd-nspawn -D "$work/root" -b --private-network --register=no --keep-unit \
    --link-journal=no --tmpfs=/tmp --console=passive
EOF
chmod +x "$work/boot.sh"
# The script is read through a descriptor that the tmpfs mounted over $work
# inside the namespace does not hide.
unshare --mount --propagation private "$work/boot.sh" >"$work/boot.log" 2>&1 &
nspawn_pid=$!

for _ in $(seq 1 $((boot_seconds * 2))); do
    pid1=$(ps -o pid= --ppid "$nspawn_pid" 2>/dev/null | head -n 1 | tr -d ' ' || true)
    [ -n "$pid1" ] && [ "$(cat "/proc/$pid1/comm" 2>/dev/null)" = systemd ] && break
    pid1=""
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.5
done
[ -n "$pid1" ] || die "systemd did not start in the container: $(cat "$work/boot.log")"

inside() { nsenter --target "$pid1" --all "$@"; }
for _ in $(seq 1 $((boot_seconds * 2))); do
    inside test -S /run/systemd/private 2>/dev/null && break
    sleep 0.5
done
state=$(inside timeout "$boot_seconds" systemctl is-system-running --wait 2>&1 || true)
case "$state" in
running | degraded) ok "systemd boots in the container ($state)" ;;
*) die "the container's systemd did not finish booting: $state" ;;
esac

# waits SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
waits() {
    local seconds=$1
    shift
    for _ in $(seq 1 $((seconds * 4))); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.25
    done
    return 1
}
unit() { inside systemctl show fenceloom --property="$1" --value; }
# Read whole before grep: grep -q leaves early, and pipefail would count the
# writer's broken pipe as a failure.
journal_has() {
    local journal
    journal=$(inside journalctl -u fenceloom --since "$since" -o cat)
    grep -q -- "$1" <<<"$journal"
}
since=$(inside date '+%Y-%m-%d %H:%M:%S')

# --- Installation -------------------------------------------------------------

# This machine's image may forbid service starts to package scripts; the
# container is a real system, where the package starts its service.
inside rm -f /usr/sbin/policy-rc.d
inside sh -c '[ -f /etc/nftables.conf ] || printf "#!/usr/sbin/nft -f\nflush ruleset\n" >/etc/nftables.conf'
inside mkdir -p /etc/nftables.d
inside systemctl enable --now nftables.service >/dev/null 2>&1 || die "nftables.service does not start"
inside sh -c 'cat >/root/fenceloom.deb' <"$deb"
if inside dpkg -i /root/fenceloom.deb >"$work/dpkg.log" 2>&1; then
    ok "dpkg -i installs the package"
else
    cat "$work/dpkg.log"
    die "dpkg -i failed"
fi
if waits 30 inside systemctl is-active --quiet fenceloom; then
    ok "the service is active right after installation"
else
    bad "the service is not active after installation: $(unit ActiveState) $(unit Result)"
fi
[ "$(inside stat -c '%U:%G %a' /etc/fenceloom.d/tls/fenceloom.key)" = "root:root 600" ] &&
    ok "a certificate was made; its key is root's, mode 0600" || bad "no private certificate key"
[ "$(inside stat -c '%U:%G %a' /var/lib/fenceloom)" = "root:root 755" ] &&
    ok "/var/lib/fenceloom is root's, mode 0755" || bad "/var/lib/fenceloom: $(inside stat -c '%U:%G %a' /var/lib/fenceloom)"
inside id fenceloom >/dev/null && ok "the system user fenceloom exists" || bad "no user fenceloom"

# --- HTTPS --------------------------------------------------------------------

cert=/etc/fenceloom.d/tls/fenceloom.crt
tls_key=/etc/fenceloom.d/tls/fenceloom.key
csrf=""
# api METHOD PATH [BODY]: sets status and body. The certificate is checked
# against 127.0.0.1, so the generated one must name that address.
api() {
    local out
    out=$(printf '%s' "${3:-}" | inside curl -sS --max-time 60 --cacert "$cert" -b /root/cookies -c /root/cookies \
        -X "$1" -H 'Content-Type: application/json' -H "X-CSRF-Token: $csrf" ${3:+--data-binary @-} \
        -w '\n%{http_code}' "https://127.0.0.1:$port$2" 2>&1) || true
    status=${out##*$'\n'}
    body=${out%$'\n'*}
}
answers() { api GET /api/session && [ "$status" != 000 ]; }
waits 30 answers || bad "the web server does not answer on 127.0.0.1:$port"

api GET /
if [ "$status" = 503 ] && grep -q 'fenceloom-user add' <<<"$body"; then
    ok "without an account every page is the setup page (503)"
else
    bad "without an account GET / gave $status"
fi
api GET /api/ruleset
[ "$status" = 503 ] && [ "$(jq -r .setup <<<"$body")" = true ] &&
    ok "without an account the API answers 503 with setup: true" || bad "without an account the API gave $status $body"

printf 'correct horse battery\n' | inside fenceloom-user add admin >/dev/null || bad "fenceloom-user add failed"
api POST /api/session '{"user":"admin","password":"correct horse battery"}'
csrf=$(jq -r '.csrf // empty' <<<"$body" 2>/dev/null || true)
[ "$status" = 200 ] && [ -n "$csrf" ] && ok "sign-in over HTTPS with the certificate checked" ||
    die "sign-in failed: $status $body"

# apply TEXT: POST /api/apply with TEXT and a final line feed (which $(...)
# takes off), then confirm it when installed so that the next apply is not
# refused as pending.
apply() {
    api POST /api/apply "$(jq -n --arg text "$1"$'\n' '{text: $text}')"
    [ "$status" = 200 ] || return 0
    local id
    id=$(jq .id <<<"$body")
    local applied_status=$status applied_body=$body
    api POST /api/confirm "{\"id\": $id}"
    [ "$status" = 200 ] || bad "confirming apply $id gave $status $body"
    status=$applied_status
    body=$applied_body
}
ruleset() {
    printf 'flush ruleset\n%s\ntable inet %s {\n\tchain input {\n\t\ttype filter hook input priority filter; policy accept;\n\t}\n}\n' "$2" "$1"
}
live_is() { [ "$(inside cat /etc/nftables.conf)" = "$1" ]; }
kernel_has() {
    local tables
    tables=$(inside nft list tables)
    grep -qx "table inet $1" <<<"$tables"
}

text=$(ruleset live_one "")
apply "$text"
[ "$status" = 200 ] && live_is "$text" && kernel_has live_one &&
    ok "a valid ruleset is installed: live file and nft list ruleset show it" ||
    bad "valid ruleset: $status $body"

# --- The kernel's listing -----------------------------------------------------
# The install asked for a listing through the request file; the path unit
# has the root step write it.
listing_names() { inside cat /run/fenceloom/kernel.json | jq -e --arg t "$1" 'any(.nftables[]; .table.name? == $t)'; }
waits 10 listing_names live_one &&
    ok "after an install fenceloom-kernel.path has the root step list the kernel into /run/fenceloom/kernel.json" ||
    bad "no listing after an install: $(inside systemctl status fenceloom-kernel.path fenceloom-kernel.service --no-pager 2>&1 | tail -n 20)"
[ "$(inside stat -c '%U:%G %a' /run/fenceloom/kernel.json)" = "root:fenceloom 640" ] &&
    ok "the listing is root's, group fenceloom, 0640" ||
    bad "the listing is $(inside stat -c '%U:%G %a' /run/fenceloom/kernel.json)"
inside nft add table inet someone_else
inside systemctl start fenceloom-kernel.service
api GET /api/kernel
[ "$status" = 200 ] && jq -e 'any(.tables[]; .name == "someone_else" and (.defined_by_live | not))
    and any(.tables[]; .name == "live_one" and .defined_by_live)' <<<"$body" >/dev/null &&
    ok "GET /api/kernel shows a table added behind fenceloom's back as not the live file's" ||
    bad "GET /api/kernel: $status $body"
inside nft delete table inet someone_else
kernel_exposure=$(inside systemd-analyze security fenceloom-kernel --no-pager |
    sed -n 's/.*Overall exposure level for fenceloom-kernel.service: \([0-9.]*\).*/\1/p')
if [ -n "$kernel_exposure" ] && awk -v e="$kernel_exposure" 'BEGIN { exit !(e <= 2.0) }'; then
    ok "systemd-analyze security fenceloom-kernel: exposure $kernel_exposure"
else
    bad "systemd-analyze security fenceloom-kernel: exposure '$kernel_exposure'"
fi
# A flood of requests: writes that come while a listing runs start no
# other, and requests paced so that each could start one are cut off by
# the limits.
kernel_starts() { inside journalctl -u fenceloom-kernel.service --since "$1" -o cat | grep -c '^Starting' || true; }
flood_since=$(inside date '+%Y-%m-%d %H:%M:%S')
sleep 1
# shellcheck disable=SC2016 # the loop runs in the container's shell
inside sh -c 'for i in $(seq 1 200); do printf "\n" >/run/fenceloom/kernel-request; done'
sleep 2
starts=$(kernel_starts "$flood_since")
[ "$starts" -ge 1 ] && [ "$starts" -le 10 ] &&
    ok "200 requests at once start the listing $starts times" ||
    bad "200 requests at once started the listing $starts times"
paced_since=$(inside date '+%Y-%m-%d %H:%M:%S')
sleep 1
for _ in $(seq 1 30); do
    inside sh -c 'printf "\n" >/run/fenceloom/kernel-request'
    sleep 0.2
done
sleep 2
starts=$(kernel_starts "$paced_since")
path_result=$(inside systemctl show fenceloom-kernel.path --property=Result --value)
[ "$starts" -le 10 ] && { [ "$path_result" = trigger-limit-hit ] || [ "$path_result" = unit-start-limit-hit ]; } &&
    ok "30 requests in 6 s start the listing $starts times, then the path unit stops ($path_result)" ||
    bad "30 requests in 6 s started the listing $starts times; the path unit: $path_result"
inside systemctl reset-failed fenceloom-kernel.path fenceloom-kernel.service
inside systemctl start fenceloom-kernel.path

before=$(inside sha256sum /etc/nftables.conf)
apply "$(printf 'flush ruleset\ntable inet broken {\n\tchain input {\n\t\ttype filter hook nowhere priority 0;\n\t}\n}\n')"
if [ "$status" = 422 ] && jq -e '.output | test("Error")' <<<"$body" >/dev/null &&
    jq -e '.lines[0].line == 4' <<<"$body" >/dev/null && [ "$(inside sha256sum /etc/nftables.conf)" = "$before" ] &&
    kernel_has live_one; then
    ok "a broken ruleset is refused with nft's text and line; live file and kernel unchanged"
else
    bad "broken ruleset: $status $body"
fi

# --- The live file replaced by a rename ---------------------------------------

# sed -i writes a new file and renames it over the old one, as vim does.
inside sed -i '1a # edited by hand' /etc/nftables.conf
service_sees_host_file() {
    local pid
    pid=$(unit MainPID)
    [ "$(inside stat -L -c %i /etc/nftables.conf)" = "$(inside stat -L -c %i "/proc/$pid/root/etc/nftables.conf")" ]
}
waits 10 service_sees_host_file && ok "after a rename the service sees the new live file (fenceloom-live)" ||
    bad "after a rename the service still sees the old live file"
text=$(ruleset after_rename "")
apply "$text"
[ "$status" = 200 ] && live_is "$text" && kernel_has after_rename &&
    ok "an install after the rename writes the live file, without a restart" ||
    bad "install after a rename: $status $body"
[ "$(unit NRestarts)" = 0 ] || bad "the service restarted"

# --- What nft can read --------------------------------------------------------

# Secrets the service must not be able to quote back through an include.
inside mkdir -p /etc/ssh /etc/ssl/private /var/backups
inside sh -c '[ -f /etc/ssh/ssh_host_ed25519_key ] || printf "%s\n" "-----BEGIN OPENSSH PRIVATE KEY-----" \
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZWQ" \
    "-----END OPENSSH PRIVATE KEY-----" >/etc/ssh/ssh_host_ed25519_key; chmod 600 /etc/ssh/ssh_host_ed25519_key'
inside sh -c 'printf "other service key line\nsecond secret line\n" >/etc/ssl/private/other-service.key; chmod 600 /etc/ssl/private/other-service.key'
inside sh -c 'cp /etc/shadow /var/backups/shadow.bak'
# A file the service may see, but outside /etc/nftables.d: refused before
# nft reads it, naming the directories that are allowed.
apply 'include "/etc/protocols"'
[ "$status" = 422 ] && jq -e '.include_dirs == ["/etc/nftables.d"] and (has("output") | not)' <<<"$body" >/dev/null &&
    ok "include \"/etc/protocols\" is refused by the include policy, nft never reads it" ||
    bad "include of a visible file outside /etc/nftables.d: $status $body"
for secret in /etc/ssh/ssh_host_ed25519_key /etc/shadow /etc/ssl/private/other-service.key /var/backups/shadow.bak \
    "$tls_key" /var/lib/fenceloom/accounts; do
    apply "$(printf 'include "%s"\n' "$secret")"
    leaked=""
    while IFS= read -r line; do
        [ ${#line} -ge 8 ] && jq -e --arg line "$line" '[.. | strings | select(contains($line))] != []' \
            <<<"$body" >/dev/null 2>&1 && leaked=$line
    done < <(inside cat "$secret")
    if [ "$status" = 422 ] && [ -z "$leaked" ]; then
        ok "include \"$secret\" is refused and quotes none of it ($(jq -r '.error' <<<"$body"))"
    else
        bad "include \"$secret\": $status, quoted: $leaked"
    fi
done
inside sh -c 'printf "table inet included {\n}\n" >/etc/nftables.d/live-test.nft'
text=$(ruleset with_include 'include "/etc/nftables.d/live-test.nft"')
apply "$text"
[ "$status" = 200 ] && kernel_has included && kernel_has with_include &&
    ok "an include of a file in /etc/nftables.d still works" ||
    bad "include from /etc/nftables.d: $status $body; kernel: $(inside nft list tables | tr '\n' ' ')"

# --- Who owns what --------------------------------------------------------------

web_user=$(inside ps -o user= -p "$(inside pgrep -x fenceloom-web)" || true)
[ "$web_user" = fenceloom ] && ok "fenceloom-web runs as the user fenceloom" || bad "fenceloom-web runs as '$web_user'"
[ "$(inside stat -c '%U %a' /run/fenceloom/candidate.nft /run/fenceloom /var/lib/fenceloom/state | tr '\n' ' ')" = \
    "root 600 root 755 fenceloom 700 " ] &&
    ok "candidate root's 0600 in root's /run/fenceloom; state/ the web user's, 0700" ||
    bad "ownership: $(inside stat -c '%n %U %a' /run/fenceloom/candidate.nft /run/fenceloom /var/lib/fenceloom/state | tr '\n' ' ')"

# --- Limits and the view of /proc ----------------------------------------------

main_pid=$(unit MainPID)
[ "$(unit MemoryMax)" = 1073741824 ] && [ "$(unit TasksMax)" = 256 ] &&
    inside grep -Eq '^Max core file size +0 +0 ' "/proc/$main_pid/limits" &&
    ok "MemoryMax=1G, TasksMax=256 and LimitCORE=0 are in force" ||
    bad "limits: MemoryMax $(unit MemoryMax), TasksMax $(unit TasksMax)"
inside test -d "/proc/$main_pid/root/proc/self" && ! inside test -e "/proc/$main_pid/root/proc/sys" &&
    ok "the service's /proc holds processes only (ProcSubset=pid)" || bad "the service's /proc shows more than processes"

# --- An upgrade -----------------------------------------------------------------

accounts=$(inside sha256sum /var/lib/fenceloom/accounts)
certificate=$(inside sha256sum "$cert")
inside dpkg -i /root/fenceloom.deb >/dev/null 2>&1 || bad "reinstalling the package failed"
restarted_after_upgrade() { [ "$(unit MainPID)" != "$main_pid" ] && answers; }
if waits 30 restarted_after_upgrade && [ "$(inside sha256sum /var/lib/fenceloom/accounts)" = "$accounts" ] &&
    [ "$(inside sha256sum "$cert")" = "$certificate" ]; then
    ok "an upgrade restarts the service and keeps accounts and certificate"
else
    bad "after an upgrade: $status"
fi
api POST /api/session '{"user":"admin","password":"correct horse battery"}'
csrf=$(jq -r '.csrf // empty' <<<"$body" 2>/dev/null || true)

# --- Stops, crashes and failed starts -----------------------------------------

sign_in() {
    api POST /api/session '{"user":"admin","password":"correct horse battery"}'
    csrf=$(jq -r '.csrf // empty' <<<"$body" 2>/dev/null || true)
}
# apply_pending NAME: applies a ruleset with table NAME and leaves it
# waiting for confirmation; sets kept to the live file before it and id to
# the apply's.
apply_pending() {
    kept=$(inside cat /etc/nftables.conf)
    api POST /api/apply "$(jq -n --arg text "$(ruleset "$1" "")"$'\n' '{text: $text}')"
    id=$(jq -r '.id // empty' <<<"$body" 2>/dev/null || true)
    [ "$status" = 200 ] && kernel_has "$1"
}
# A client that sends 400 requests for a page file of 16 KiB over one
# connection with a receive buffer of 1 KiB and never reads an answer: more
# than the web server's socket can queue. It runs inside the container for
# a minute at most.
stalled_client() {
    inside python3 -c '
import socket, ssl, sys, time
raw = socket.socket()
raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
raw.connect(("127.0.0.1", int(sys.argv[1])))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
tls = context.wrap_socket(raw)
tls.sendall(b"GET /confirm.js HTTP/1.1\r\nHost: localhost\r\n\r\n" * 400)
time.sleep(60)
' "$port" &
    client_pid=$!
}
# The bytes the web server has queued for its clients and they have not taken.
unread_by_clients() {
    inside ss -tnH state established "( sport = :$port )" | awk '{ sum += $2 } END { print sum + 0 }'
}
stalled() { [ "$(unread_by_clients)" -gt 1048576 ]; }

# A stop with an apply waiting for confirmation puts the previous ruleset
# back, again and again: the stop never signals the rollback's own steps.
# The web server's stop is ordered before the supervisor's, so the rollback
# runs through a supervisor that still serves it.
stop_failures=0
for round in $(seq 1 "$repeats"); do
    since_stop=$(inside date '+%Y-%m-%d %H:%M:%S')
    if ! apply_pending "unconfirmed_at_stop_$round"; then
        bad "apply before stop $round: $status $body"
        stop_failures=$((stop_failures + 1))
        continue
    fi
    client_pid=""
    # The first time, a client that never reads is connected too.
    if [ "$round" = 1 ]; then
        stalled_client
        waits 20 stalled || bad "the client that never reads did not stall the web server's writes"
    fi
    started=$(date +%s%N)
    inside systemctl stop fenceloom
    stop_ms=$((($(date +%s%N) - started) / 1000000))
    [ -z "$client_pid" ] || kill "$client_pid" 2>/dev/null
    journal=$(inside journalctl -u fenceloom --since "$since_stop" -o short-precise)
    if [ "$(unit ActiveState)" = inactive ] && [ "$(unit ExecMainStatus)" = 0 ] && [ "$(unit Result)" = success ] &&
        live_is "$kept" && ! kernel_has "unconfirmed_at_stop_$round" &&
        grep -q "apply $id was still unconfirmed when the service stopped; rolled back" <<<"$journal"; then
        [ "$round" != 1 ] || ok "systemctl stop with a client that never reads and an apply pending: the previous ruleset is live after the stop (file and kernel), in $stop_ms ms, status 0"
    else
        bad "stop $round: $(unit ActiveState), status $(unit ExecMainStatus), $(unit Result), $stop_ms ms; tables: $(inside nft list tables | tr '\n' ' ')"
        printf '%s\n' "$journal"
        stop_failures=$((stop_failures + 1))
    fi
    [ "$round" != 1 ] || printf '%s\n' "live_test.sh: the journal of the first stop:" "$journal"
    # Asked-for starts count towards the unit's start limit too.
    inside systemctl reset-failed fenceloom 2>/dev/null || true
    inside systemctl start fenceloom
    waits 30 answers || bad "no answer after start $round"
    sign_in
done
[ "$stop_failures" = 0 ] &&
    ok "systemctl stop rolls back the apply waiting for confirmation, $repeats times in a row (live file and kernel)" ||
    bad "systemctl stop left the unconfirmed ruleset or failed $stop_failures times out of $repeats"

first_pid=$(unit MainPID)
web_pid=$(inside pgrep -x fenceloom-web) || die "no fenceloom-web process"
inside kill -KILL "$web_pid"
restarted() { [ "$(unit NRestarts)" = 1 ] && [ "$(unit ActiveState)" = active ] && [ "$(unit MainPID)" != "$first_pid" ]; }
if waits 30 restarted && journal_has 'status=101' && waits 30 answers; then
    ok "a killed web server: the supervisor ends with 101, systemd starts both again"
else
    bad "after killing the web server: $(unit ActiveState) restarts $(unit NRestarts)"
fi

# A [web] value out of range: the web server stops before the handshake.
inside cp /etc/fenceloom /root/fenceloom.good
inside sh -c 'printf "confirm_seconds = 1\n" >>/etc/fenceloom'
inside systemctl reset-failed fenceloom
inside systemctl restart fenceloom
failed() { [ "$(unit ActiveState)" = failed ]; }
if waits 90 failed && [ "$(unit Result)" = start-limit-hit ] && [ "$(unit NRestarts)" -ge 2 ] &&
    journal_has 'Webserver failed to initialize' && journal_has 'confirm_seconds'; then
    ok "a web server that cannot start is restarted $(unit NRestarts) times, then the unit is failed"
else
    bad "failed start: $(unit ActiveState) $(unit Result) restarts $(unit NRestarts)"
fi
inside cp /root/fenceloom.good /etc/fenceloom
inside systemctl reset-failed fenceloom
inside systemctl start fenceloom
waits 30 answers && ok "started again after the settings were fixed" || bad "no start after the fix"

# --- Exposure and the journal -------------------------------------------------

exposure=$(inside systemd-analyze security fenceloom --no-pager | sed -n 's/.*Overall exposure level for fenceloom.service: \([0-9.]*\).*/\1/p')
if [ -n "$exposure" ] && awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }'; then
    ok "systemd-analyze security fenceloom: exposure $exposure"
else
    bad "systemd-analyze security fenceloom: exposure '$exposure'"
fi
denials=$(inside journalctl -u fenceloom -u fenceloom-live -u fenceloom-kernel --since "$since" -o cat |
    grep -E 'Permission denied|Operation not permitted|Read-only file system' || true)
[ -z "$denials" ] && ok "no denial in the journal" || bad "denials in the journal: $denials"

# --- Removal ------------------------------------------------------------------

# Removal stops the service, which rolls back an apply waiting for
# confirmation; installed again between the rounds, with the accounts kept.
removal_failures=0
for round in $(seq 1 "$repeats"); do
    if [ "$round" != 1 ]; then
        inside systemctl reset-failed fenceloom 2>/dev/null || true
        inside dpkg -i /root/fenceloom.deb >/dev/null 2>&1 || bad "installing again before removal $round failed"
        waits 30 answers || bad "no answer after installing again before removal $round"
    fi
    sign_in
    if ! apply_pending "unconfirmed_at_removal_$round"; then
        bad "apply before removal $round: $status $body"
        removal_failures=$((removal_failures + 1))
        continue
    fi
    inside dpkg -r fenceloom >/dev/null 2>&1 || bad "dpkg -r failed in round $round"
    if ! inside systemctl is-active --quiet fenceloom && live_is "$kept" &&
        ! kernel_has "unconfirmed_at_removal_$round"; then
        :
    else
        bad "after removal $round the unconfirmed ruleset stayed: $(inside nft list tables | tr '\n' ' ')"
        removal_failures=$((removal_failures + 1))
    fi
done
[ "$removal_failures" = 0 ] &&
    ok "removal rolls back the apply waiting for confirmation, $repeats times in a row (live file and kernel)" ||
    bad "removal left the unconfirmed ruleset or failed $removal_failures times out of $repeats"
inside test -f /etc/fenceloom -a -f /var/lib/fenceloom/accounts && ok "removal keeps settings and accounts" ||
    bad "removal lost the settings or the accounts"
inside dpkg --purge fenceloom >/dev/null 2>&1 || bad "dpkg --purge failed"
inside test ! -e /var/lib/fenceloom -a ! -e /etc/fenceloom -a ! -e /etc/fenceloom.d &&
    ok "purge removes /var/lib/fenceloom, the settings and the generated certificate" ||
    bad "purge left: $(inside ls -d /var/lib/fenceloom /etc/fenceloom /etc/fenceloom.d 2>/dev/null | tr '\n' ' ')"

# An administrator's certificate survives installation and purge.
inside mkdir -p /etc/fenceloom.d/tls
inside sh -c 'openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=admin \
    -keyout /etc/fenceloom.d/tls/fenceloom.key -out /etc/fenceloom.d/tls/fenceloom.crt 2>/dev/null'
own=$(inside sha256sum /etc/fenceloom.d/tls/fenceloom.crt)
inside dpkg -i /root/fenceloom.deb >/dev/null 2>&1 && inside dpkg --purge fenceloom >/dev/null 2>&1
[ "$(inside sha256sum /etc/fenceloom.d/tls/fenceloom.crt 2>/dev/null)" = "$own" ] &&
    ok "an administrator's certificate is neither replaced nor purged" || bad "the administrator's certificate was touched"

# --- The Ansible role -------------------------------------------------------------

# The collection's server role, run inside the container as an administrator
# runs it on a host: it installs the package, writes the settings, adds an
# account and a token; a second run changes nothing, and the service then
# answers the token.
role_test() {
    local collections=/root/fenceloom-ansible token wrong kept
    # A copy inside the container: the container has a /tmp of its own, so
    # a clone under /tmp would not be seen there.
    inside mkdir -p "$collections"
    tar -C "$(dirname "$0")/../../ansible" -cf - ansible_collections | inside tar -xf - -C "$collections"
    # Start from no certificate: the administrator's one above names no address.
    inside rm -rf /etc/fenceloom.d /root/fenceloom-tokens
    inside sh -c 'cat >/root/fenceloom-role.yml' <<'EOF'
- hosts: localhost
  connection: local
  gather_facts: false
  vars:
    ansible_python_interpreter: /usr/bin/python3
  roles:
    - role: fenceloom.firewall.server
      vars:
        fenceloom_deb: /root/fenceloom.deb
        fenceloom_confirm_seconds: 30
        fenceloom_accounts:
          - {name: robot, password: "role test password"}
        fenceloom_tokens:
          - {account: robot, label: live}
        fenceloom_token_store: /root/fenceloom-tokens
EOF
    playbook() {
        inside env ANSIBLE_COLLECTIONS_PATH="$collections" ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 \
            ansible-playbook -i localhost, /root/fenceloom-role.yml >"$work/role-$1.log" 2>&1
    }
    recap() { sed -n 's/^localhost *: \(ok=.*\)$/\1/p' "$work/role-$1.log" | tr -s ' '; }
    if playbook first && [[ "$(recap first)" == *"failed=0 "* && "$(recap first)" != *"changed=0 "* ]] &&
        inside grep -qx 'confirm_seconds = 30' /etc/fenceloom && waits 30 inside systemctl is-active --quiet fenceloom; then
        ok "the Ansible role installs the package, writes the settings and adds an account and a token ($(recap first))"
    else
        bad "the Ansible role's first run: $(recap first)"
        cat "$work/role-first.log"
    fi
    if playbook second && [[ "$(recap second)" == *"changed=0 "* && "$(recap second)" == *"failed=0 "* ]]; then
        ok "a second run of the role changes nothing"
    else
        bad "the Ansible role's second run: $(recap second)"
        cat "$work/role-second.log"
    fi
    token=$(inside cat /root/fenceloom-tokens/localhost-robot-live)
    status=$(inside curl -sS --max-time 30 --cacert "$cert" -H "Authorization: Bearer $token" -o /dev/null \
        -w '%{http_code}' "https://127.0.0.1:$port/api/ruleset" 2>&1 || true)
    wrong=$(inside curl -sS --max-time 30 --cacert "$cert" -H "Authorization: Bearer x$token" -o /dev/null \
        -w '%{http_code}' "https://127.0.0.1:$port/api/ruleset" 2>&1 || true)
    if [ "$status" = 200 ] && [ "$wrong" = 401 ]; then
        ok "the service answers the role's token (200), not a wrong one (401)"
    else
        bad "bearer requests after the role: $status with the token, $wrong with a wrong one"
    fi
    # The role sets its keys and leaves the rest of the package's file, whose
    # reload does not wait for a stop: a stop with an apply pending ends in
    # time and rolls it back.
    local managed='^(port|listen|confirm_seconds) = '
    if [ "$(inside grep -vE "$managed" /etc/fenceloom)" = \
        "$(inside grep -vE "$managed" /usr/share/doc/fenceloom/fenceloom.toml)" ]; then
        ok "the role leaves every line of the package's settings but the keys it manages"
    else
        bad "the role changed lines of /etc/fenceloom it does not manage:"
        inside diff /usr/share/doc/fenceloom/fenceloom.toml /etc/fenceloom || true
    fi
    kept=$(inside cat /etc/nftables.conf)
    status=$(jq -n --arg text "$(ruleset pending_after_role "")"$'\n' '{text: $text}' |
        inside curl -sS --max-time 30 --cacert "$cert" -H "Authorization: Bearer $token" \
            -H 'Content-Type: application/json' --data-binary @- -o /dev/null -w '%{http_code}' \
            "https://127.0.0.1:$port/api/apply" 2>&1 || true)
    [ "$status" = 200 ] && kernel_has pending_after_role || bad "apply with the role's token: $status"
    inside systemctl stop fenceloom
    if [ "$(unit Result)" = success ] && live_is "$kept" && ! kernel_has pending_after_role; then
        ok "after the role, a stop with an apply pending ends in time and rolls it back"
    else
        bad "after the role, a stop with an apply pending: $(unit Result), tables $(inside nft list tables | tr '\n' ' ')"
    fi
}
role_test

echo "live_test.sh: $fail_count failed"
[ "$fail_count" -eq 0 ]
