#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# fleet_test.sh FENCELOOM FENCELOOM_WEB FENCELOOM_USER: the Ansible
# collection against five hosts at once. Each host is a network namespace
# with a mount namespace of its own (its own /etc/fenceloom on an overlay of
# /etc), running the real supervisor, which starts the real web server, with
# real nft. The controller, ansible-playbook, sits in a network namespace of
# the test's own and reaches the hosts over veth links; the whole test runs
# in private mount, network and PID namespaces, so the host's network,
# firewall and /etc are never touched and nothing outlives it. Needs root.
set -euo pipefail

hosts=5
confirm_seconds=6
limit_seconds=220

die() {
    echo "fleet_test.sh: $*" >&2
    exit 1
}

if [ "${FLEET_TEST_INSIDE:-}" != 1 ]; then
    [ "$#" -eq 3 ] || die "usage: fleet_test.sh FENCELOOM FENCELOOM_WEB FENCELOOM_USER"
    [ "$(id -u)" -eq 0 ] || die "needs root"
    for program in "$@"; do
        [ -x "$program" ] || die "not a program: $program"
    done
    command -v ansible-playbook >/dev/null || die "ansible-playbook is missing (deps.sh installs ansible-core)"
    # The PID namespace ends every process started below when the test ends.
    FLEET_TEST_INSIDE=1 exec timeout --kill-after=10 "$limit_seconds" \
        unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private "$0" "$@"
fi

fenceloom=$(realpath "$1")
fenceloom_web=$(realpath "$2")
fenceloom_user=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
collections=$(cd "$here/.." && pwd)
list_kernel=$(cd "$here/../../deploy" && pwd)/list-kernel.sh

fail_count=0
ok() { echo "ok - $*"; }
bad() {
    echo "FAIL - $*"
    fail_count=$((fail_count + 1))
}

work=$(mktemp -d /tmp/fenceloom-fleet.XXXXXX)
started=()
finish() {
    local pid
    for pid in "${started[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap finish EXIT
# The web server runs as nobody and must reach its files below.
chmod 0755 "$work"
ip link set lo up

# --- A certificate authority and five hosts ------------------------------------

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=fleet-test-ca \
    -keyout "$work/ca.key" -out "$work/ca.crt" 2>/dev/null
token=$(openssl rand -hex 32)
declare -a holder address dir

# in_host N COMMAND...: runs COMMAND in host N's network and mount namespaces.
in_host() {
    local n=$1
    shift
    nsenter --target "${holder[$n]}" --net --mount -- "$@"
}
# start_in_host N LOG COMMAND...: the same in the background, its process
# id (the command's own, through exec) kept for the end.
start_in_host() {
    local n=$1 log=$2
    shift 2
    (exec nsenter --target "${holder[$n]}" --net --mount -- "$@" </dev/null >"$log" 2>&1) &
    started+=($!)
}

for n in $(seq 1 "$hosts"); do
    d="$work/h$n"
    dir[n]=$d
    address[n]=10.77.$n.2
    mkdir -p "$d/html" "$d/overlay/up" "$d/overlay/work"
    chmod 0755 "$d"
    printf '<!doctype html><title>fenceloom</title>\n' >"$d/html/index.html"
    printf 'flush ruleset\n' >"$d/live.nft"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=${address[n]}" \
        -keyout "$d/tls.key" -out "$d/tls.csr" 2>/dev/null
    openssl x509 -req -in "$d/tls.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial -days 1 \
        -extfile <(printf 'subjectAltName=IP:%s\n' "${address[n]}") -out "$d/tls.crt" 2>/dev/null
    cat >"$d/fenceloom.toml" <<EOF
[connection]
port = 1969
[paths]
savepath = "$d/save"
htmlpath = "$d/html"
[files]
nft = "/usr/sbin/nft"
test = "$d/candidate.nft"
conf = "$d/live.nft"
webserver = "$fenceloom_web"
tlskey = "$d/tls.key"
tlscert = "$d/tls.crt"
[commands]
reload = "/usr/sbin/nft -f $d/live.nft"
[web]
user = "nobody"
listen = "0.0.0.0"
confirm_seconds = $confirm_seconds
EOF

    # The host: namespaces held open by a sleeping process, entered with
    # nsenter; its /etc is an overlay with the host's own settings file.
    unshare --net --mount --propagation private sleep infinity &
    holder[n]=$!
    started+=("${holder[n]}")
    for _ in $(seq 1 100); do
        [ "$(readlink "/proc/${holder[n]}/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
        sleep 0.05
    done
    ip link add "c$n" type veth peer name "h$n"
    ip link set "h$n" netns "${holder[n]}"
    ip addr add "10.77.$n.1/24" dev "c$n"
    ip link set "c$n" up
    in_host "$n" sh -c "ip link set lo up && ip addr add ${address[n]}/24 dev h$n && ip link set h$n up &&
        mount -t overlay overlay -o lowerdir=/etc,upperdir=$d/overlay/up,workdir=$d/overlay/work /etc &&
        cp $d/fenceloom.toml /etc/fenceloom"
    printf 'fleet admin password\n' | in_host "$n" "$fenceloom_user" add admin >/dev/null
    [ "$(printf '%s\n' "$token" | in_host "$n" "$fenceloom_user" token set admin fleet)" = added ] ||
        die "fenceloom-user token set failed on host $n"

    # A stand-in for the host's SSH service: accepts and closes connections.
    start_in_host "$n" "$d/ssh.log" /usr/bin/python3 -c '
import socket
server = socket.create_server(("0.0.0.0", 22))
while True:
    server.accept()[0].close()
'
    start_in_host "$n" "$d/service.log" "$fenceloom"
done

# api N METHOD PATH: the answer's body, with the token, from the controller.
api() {
    curl -sS --max-time 10 --cacert "$work/ca.crt" -H "Authorization: Bearer $token" -X "$2" \
        "https://${address[$1]}:1969$3"
}
for n in $(seq 1 "$hosts"); do
    for _ in $(seq 1 200); do
        api "$n" GET / >/dev/null 2>&1 && break
        sleep 0.05
    done
    api "$n" GET / >/dev/null 2>&1 || die "host $n does not answer: $(cat "${dir[n]}/service.log")"
done
ok "$hosts hosts answer over HTTPS on their veth links"

# --- The controller -------------------------------------------------------------

cat >"$work/inventory.ini" <<EOF
[fleet]
$(for n in $(seq 1 "$hosts"); do echo "h$n address=${address[n]}"; done)

[fleet:vars]
ansible_python_interpreter=/usr/bin/python3
fenceloom_token=$token
fleet_ca=$work/ca.crt
ruleset_template=$here/fleet/ruleset.nft.j2
EOF
export ANSIBLE_COLLECTIONS_PATH=$collections ANSIBLE_LOCAL_TEMP=$work/ansible-tmp ANSIBLE_REMOTE_TEMP=$work/ansible-tmp
export ANSIBLE_HOME=$work/ansible-home ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 ANSIBLE_RETRY_FILES_ENABLED=0
: >"$work/ansible.cfg"
export ANSIBLE_HOST_KEY_CHECKING=0 ANSIBLE_CONFIG=$work/ansible.cfg

# play NAME PLAYBOOK ARGS...: runs ansible-playbook; its output in $work/NAME.log,
# its wall time in milliseconds in $elapsed, its exit status in $played.
play() {
    local name=$1 playbook=$2
    shift 2
    local start end
    start=$(date +%s%N)
    played=0
    ansible-playbook -i "$work/inventory.ini" "$here/fleet/$playbook" "$@" >"$work/$name.log" 2>&1 || played=$?
    end=$(date +%s%N)
    elapsed=$(((end - start) / 1000000))
}
# recap NAME HOST: "ok=.. changed=.. ... failed=.." from the run's summary.
recap() {
    sed -n "s/^$2 *: \(ok=.*\)$/\1/p" "$work/$1.log" | tr -s ' '
}
counts_are() { # NAME HOST CHANGED FAILED
    local line
    line=$(recap "$1" "$2")
    [[ "$line" == *"changed=$3 "* && "$line" == *"failed=$4 "* ]]
}
show() {
    echo "--- $work/$1.log"
    cat "$work/$1.log"
}
live() { cat "${dir[$1]}/live.nft"; }
# Read whole before grep: grep -q leaves early, and pipefail would count the
# writer's broken pipe as a failure.
live_has() { grep -q -- "$2" "${dir[$1]}/live.nft"; }
kernel_has() {
    local ruleset
    ruleset=$(in_host "$1" nft list ruleset)
    grep -q -- "$2" <<<"$ruleset"
}
history_count() { api "$1" GET /api/history | jq '.entries | length'; }
pending() { api "$1" GET /api/ruleset | jq -c '.pending'; }
all_hosts() { # PREDICATE: true when PREDICATE N holds for every host
    local n
    for n in $(seq 1 "$hosts"); do
        "$1" "$n" || return 1
    done
}

# --- First run: every host changes, one after the other ------------------------

play first rollout.yml -e ruleset_name=first
first_ms=$elapsed
first_holds() {
    counts_are first "h$1" 1 0 && live_has "$1" "h$1: first" && kernel_has "$1" 'dport { 22, 1969 } accept' &&
        [ "$(pending "$1")" = null ]
}
if [ "$played" = 0 ] && all_hosts first_holds; then
    ok "the first rolling run installs and confirms on all $hosts hosts (${first_ms} ms)"
else
    bad "the first run (status $played)"
    show first
fi
history_after_first=()
for n in $(seq 1 "$hosts"); do
    history_after_first[n]=$(history_count "$n")
done

# --- Second run: nothing to do ---------------------------------------------------

play second rollout.yml -e ruleset_name=first
unchanged() { counts_are second "h$1" 0 0 && [ "$(history_count "$1")" = "${history_after_first[$1]}" ]; }
if [ "$played" = 0 ] && all_hosts unchanged; then
    ok "a second run with the same ruleset changes nothing and applies nothing"
else
    bad "the second run (status $played)"
    show second
fi

# --- Check mode -------------------------------------------------------------------

play check parallel.yml --check --diff -e ruleset_name=second -e '{"extra_rules": ["tcp dport 8080 accept"]}'
check_holds() {
    counts_are check "h$1" 1 0 && live_has "$1" "h$1: first" && ! kernel_has "$1" 8080 &&
        [ "$(history_count "$1")" = "${history_after_first[$1]}" ]
}
if [ "$played" = 0 ] && grep -q '^+		tcp dport 8080 accept' "$work/check.log" &&
    grep -q '^-# h1: first' "$work/check.log" && grep -q '^+# h1: second' "$work/check.log" && all_hosts check_holds; then
    ok "check mode reports a change on every host with its diff, and applies nothing"
else
    bad "check mode (status $played)"
    show check
fi

# --- One host alone, for the timing ------------------------------------------------

play one rollout.yml --limit h1 -e ruleset_name=second
one_ms=$elapsed
if [ "$played" = 0 ] && counts_are one h1 1 0 && live_has 1 "h1: second" && live_has 2 "h2: first"; then
    ok "one host alone installs and confirms (${one_ms} ms)"
else
    bad "the run on one host (status $played)"
    show one
fi

# --- A ruleset nft refuses ---------------------------------------------------------

before=$(live 2)
play refused rollout.yml --limit h2 -e ruleset_name=refused -e '{"extra_rules": ["tcp dport 70000 accept"]}'
if [ "$played" != 0 ] && counts_are refused h2 0 1 &&
    grep -q 'nft refused the ruleset: line 7 (columns [0-9]*-[0-9]*): .*70000' "$work/refused.log" &&
    grep -q '"outcome": "refused"' "$work/refused.log" && [ "$(live 2)" = "$before" ]; then
    ok "a refused ruleset fails with nft's line and message; the live file is unchanged"
else
    bad "the refused ruleset (status $played)"
    show refused
fi

# --- A table another program added to a host's kernel ------------------------------

# As a container engine would; then the listing the host's root step makes.
in_host 4 nft add table inet other
in_host 4 "$list_kernel" "${dir[4]}" "$(id -gn nobody)"
before=$(live 4)
play foreign_kept rollout.yml --limit h4 -e ruleset_name=foreign -e keep_foreign=true
if [ "$played" != 0 ] && counts_are foreign_kept h4 0 1 &&
    grep -q 'keep_foreign is set and the install removes tables .*inet other' "$work/foreign_kept.log" &&
    [ "$(live 4)" = "$before" ] && kernel_has 4 'table inet other'; then
    ok "with keep_foreign a ruleset that would remove another program's table fails before installing"
else
    bad "keep_foreign (status $played)"
    show foreign_kept
fi
play foreign rollout.yml --limit h4 --diff -e ruleset_name=foreign
if [ "$played" = 0 ] && counts_are foreign h4 1 0 &&
    grep -q '^\[WARNING\]: the install removes tables of the host' "$work/foreign.log" &&
    grep -q 'does not define: inet other$' "$work/foreign.log" &&
    grep -q '^-table inet other' "$work/foreign.log" && live_has 4 "h4: foreign" && ! kernel_has 4 'table inet other'; then
    ok "without it the install warns of the table it removes, shows it in the diff, and removes it"
    sed -n '/^\[WARNING\]/,/inet other$/p' "$work/foreign.log"
else
    bad "the warning of a removed table (status $played)"
    show foreign
fi

# --- A ruleset that cuts the way in, rolled out one host at a time ------------------

declare -a before_lockout history_before_lockout
for n in $(seq 1 "$hosts"); do
    before_lockout[n]=$(live "$n")
    history_before_lockout[n]=$(history_count "$n")
done
play lockout rollout.yml -e ruleset_name=lockout -e '{"extra_rules": ["tcp dport 1969 ct state new drop"]}'
confirm_by=$(sed -n 's/.*"confirm_by": \([0-9]*\).*/\1/p' "$work/lockout.log" | head -n 1)
stopped_at_first() {
    [ "$played" != 0 ] && counts_are lockout h1 0 1 && grep -q 'not confirmed: a new connection to the API' "$work/lockout.log" &&
        [ -z "$(recap lockout h2)" ]
}
if stopped_at_first; then
    ok "the lockout fails on the first host, unconfirmed, and the rollout stops there"
else
    bad "the lockout run (status $played)"
    show lockout
fi
back_on_previous() { [ "$(live 1)" = "${before_lockout[1]}" ] && ! kernel_has 1 'ct state new drop'; }
restored=""
for _ in $(seq 1 $(((confirm_seconds + 10) * 4))); do
    if back_on_previous; then
        restored=$(date +%s)
        break
    fi
    sleep 0.25
done
# confirm_by is the end of the window; the rollback is an install of its
# own after it, on a machine that may be busy.
if [ -n "$restored" ] && [ -n "$confirm_by" ] && [ "$restored" -le $((confirm_by + 5)) ] &&
    api 1 GET /api/history | jq -e '.entries[0].outcome == "rolled_back"' >/dev/null; then
    ok "host 1 is back on its previous ruleset by its confirm_by ($((restored - confirm_by)) s after it)"
else
    bad "host 1 was not back on its previous ruleset in time (restored at '$restored', confirm_by '$confirm_by')"
    live 1
fi
untouched() {
    [ "$(live "$1")" = "${before_lockout[$1]}" ] && [ "$(history_count "$1")" = "${history_before_lockout[$1]}" ]
}
others_untouched() { for n in 2 3 4 5; do untouched "$n" || return 1; done; }
if others_untouched; then
    ok "hosts 2-5 are untouched: same live ruleset, no new history entry"
else
    bad "a host after the first was changed"
fi

# --- A reach entry that no longer answers -------------------------------------------

play reach rollout.yml --limit h3 -e ruleset_name=reach -e '{"extra_rules": ["tcp dport 22 ct state new drop"]}'
if [ "$played" != 0 ] && counts_are reach h3 0 1 && grep -q 'not confirmed: .*10.77.3.2:22' "$work/reach.log" &&
    ! grep -q 'not confirmed: a new connection to the API' "$work/reach.log"; then
    ok "an install after which a reach entry takes no new connection is not confirmed"
else
    bad "the unreachable reach entry (status $played)"
    show reach
fi

echo "fleet_test.sh: rolling rollout to $hosts hosts ${first_ms} ms; one host ${one_ms} ms"
echo "fleet_test.sh: $fail_count failed"
[ "$fail_count" -eq 0 ]
