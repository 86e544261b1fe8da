#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Benchmark of an apply through fenceloom-web over HTTPS, beside the
# supervisor's own install with the same steps, and fenceloom-web's memory.
#
#   bench/web_run.sh [APPLIES]     (default 200 per round; ROUNDS=n, default 5;
#                                   SIGNINS=n, default 200; HOLD=n clients,
#                                   default 50; LONG=n applies for the memory
#                                   run, default 10000; LOAD=n busy loops
#                                   during the rounds, default 0;
#                                   BUILD=dir, default ./build)
#
# Inside private mount and network namespaces (the host's /etc and firewall
# are never touched), with a throw-away certificate, user and account:
#   bare   build/fenceloom driven by fenceloom_bench_peer straight over the
#          pipe: APPLIES installs per round;
#   https  build/fenceloom running build/web/fenceloom-web, a signed-in
#          client POSTing /api/apply with the same ruleset APPLIES times per
#          round (each confirmed at once, outside the timing).
# Both install with real `nft -c -f CANDIDATE`, `cp CANDIDATE LIVE` and
# `nft -f LIVE` into the namespace's own firewall. The forms take turns
# going first, LOAD shell loops keeping the CPUs busy meanwhile. Then it
# counts fenceloom-web's fsync and fdatasync calls (strace) in 100 apply
# requests and their confirmations, reads its VmRSS and VmHWM idle, while
# HOLD clients hold TLS connections open, across the applies, and, on a
# second stack whose steps do nothing, across LONG applies (at every
# tenth) and SIGNINS sign-ins (each a full password check, so about 0.3 s
# apiece).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
case $build in /*) ;; *) build=$PWD/$build ;; esac

if [ "${1:-}" != --inside ]; then
    applies=${1:-200}
    cmake -S "$root" -B "$build" -DFENCELOOM_BENCH=ON >/dev/null
    cmake --build "$build" -j2 --target fenceloom fenceloom-web fenceloom-user fenceloom_bench_peer \
        fenceloom_web_client >/dev/null
    work=$(mktemp -d)
    # The overlay leaves its work directory unreadable behind it.
    trap 'chmod -R u+rwx "$work" && rm -rf "$work"' EXIT
    namespaces="--mount --net"
    [ "$(id -u)" -eq 0 ] || namespaces="-r --mount --net"
    # shellcheck disable=SC2086 # the options are meant to split
    BENCH_WORK=$work BENCH_APPLIES=$applies BUILD=$build unshare $namespaces "$0" --inside
    exit
fi

T=$BENCH_WORK
N=$BENCH_APPLIES
rounds=${ROUNDS:-5}
signins=${SIGNINS:-200}
long=${LONG:-10000}
load=${LOAD:-0}
hold=${HOLD:-50}
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

ip link set lo up
mkdir -p "$T/up" "$T/work" "$T/out" "$T/bare" "$T/web/save" "$T/html"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$T/up,workdir=$T/work" /etc
# The web server's own user, in the namespace's /etc only.
echo 'flbench:x:64990:64990::/nonexistent:/usr/sbin/nologin' >>/etc/passwd
echo 'flbench:x:64990:' >>/etc/group
# It must reach the live file and the page through these directories.
chmod 755 "$T" "$T/web" "$T/html"
cp "$root"/web/html/* "$T/html/"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$T/tls.key" -out "$T/tls.crt" 2>/dev/null

# A ruleset of the usual shape: a few dozen lines, sets, counters.
cat >"$T/ruleset.nft" <<'EOF_RULES'
flush ruleset
table inet filter {
	set trusted {
		type ipv4_addr
		flags interval
		elements = { 10.0.0.0/8, 192.168.0.0/16, 172.16.0.0/12 }
	}
	set web_ports {
		type inet_service
		elements = { 80, 443, 1969 }
	}
	chain input {
		type filter hook input priority 0; policy drop;
		ct state established,related accept
		ct state invalid drop
		iif "lo" accept
		ip protocol icmp icmp type { echo-request, destination-unreachable, time-exceeded } accept
		ip6 nexthdr ipv6-icmp accept
		ip saddr @trusted tcp dport 22 counter accept
		tcp dport @web_ports counter accept
		udp dport 53 ip saddr @trusted accept
		counter drop
	}
	chain forward {
		type filter hook forward priority 0; policy drop;
	}
	chain output {
		type filter hook output priority 0; policy accept;
	}
}
EOF_RULES
cp "$T/ruleset.nft" "$T/bare/candidate"
cp "$T/ruleset.nft" "$T/bare/live"
cp "$T/ruleset.nft" "$T/web/live"

# The settings of one supervisor run: $1 the directory, $2 the web server,
# $3 the check program and $4 the reload command (nft's by default).
write_settings() {
    cat >/etc/fenceloom <<EOF_SETTINGS
[connection]
port = 1969
[paths]
savepath = "$1/save"
htmlpath = "$T/html"
[files]
nft = "${3:-/usr/sbin/nft}"
test = "$1/candidate"
conf = "$1/live"
webserver = "$2"
tlskey = "$T/tls.key"
tlscert = "$T/tls.crt"
[commands]
reload = "${4:-/usr/sbin/nft -f $1/live}"
[web]
user = "flbench"
confirm_seconds = 3600
idle_timeout_seconds = 60
max_connections_per_address = $((hold + 8))
EOF_SETTINGS
}

field() { sed -n "s/^$2=//p" "$1"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

USER_NAME=bench
PASSWORD=$(openssl rand -hex 16)
CERT=$T/tls.crt
export USER_NAME PASSWORD CERT

# A web stack, supervisor and fenceloom-web, on directory $1 with the
# steps $2 and $3 (see write_settings); sets $sup and $web.
start_web() {
    write_settings "$1" "$build/web/fenceloom-web" "${2:-}" "${3:-}"
    printf '%s\n' "$PASSWORD" | "$build/web/user/fenceloom-user" add "$USER_NAME"
    "$build/fenceloom" 2>>"$T/web.log" &
    sup=$!
    tries=0
    until curl -s -o /dev/null --cacert "$CERT" https://127.0.0.1:1969/; do
        tries=$((tries + 1))
        if [ "$tries" -gt 200 ] || ! kill -0 "$sup" 2>/dev/null; then
            echo "fenceloom-web did not come up:" >&2
            cat "$T/web.log" >&2
            exit 1
        fi
        sleep 0.05
    done
    web=$(awk '{ print $1 }' "/proc/$sup/task/$sup/children")
}
stop_web() {
    kill -TERM "$sup" "$web" 2>/dev/null || true
    wait "$sup" || true
}
busy=""
# A run cut short must not leave its busy loops spinning.
end_run() {
    # shellcheck disable=SC2086 # one pid per word
    [ -z "$busy" ] || kill $busy 2>/dev/null || true
    stop_web
}
trap end_run EXIT
trap 'exit 1' HUP INT TERM
start_web "$T/web"

client=$build/bench/fenceloom_web_client
"$client" hold "$hold" "$web" >"$T/out/hold"

# From here /etc/fenceloom is the bare runs'; the web stack read its own at start.
write_settings "$T/bare" "$build/bench/fenceloom_bench_peer"

run_bare() {
    FENCELOOM_BENCH_INSTALLS=$N FENCELOOM_BENCH_OUT=$T/out/bare.$1 "$build/fenceloom"
}
run_https() {
    "$client" apply "$N" "$T/ruleset.nft" "$web" >"$T/out/https.$1"
}

i=0
while [ "$i" -lt "$load" ]; do
    timeout 3600 sh -c 'while :; do :; done' &
    busy="$busy $!"
    i=$((i + 1))
done
r=1
while [ "$r" -le "$rounds" ]; do
    if [ $((r % 2)) -eq 1 ]; then
        run_bare "$r"; run_https "$r"
    else
        run_https "$r"; run_bare "$r"
    fi
    r=$((r + 1))
done
# shellcheck disable=SC2086 # one pid per word
[ -z "$busy" ] || kill $busy
busy=""

# fenceloom-web traced, all its threads, with times, so that each call
# falls inside an apply request or outside (a confirmation).
strace -f -ttt -y -e trace=fsync,fdatasync -o "$T/out/strace" -p "$web" 2>"$T/out/strace.log" &
tracer=$!
sleep 1
WINDOWS_OUT=$T/out/windows "$client" apply 100 "$T/ruleset.nft" "$web" >"$T/out/traced"
kill -INT "$tracer" 2>/dev/null || true
wait "$tracer" || cat "$T/out/strace.log" >&2

# The long run for memory on a stack of its own whose steps do nothing
# (true, cp, true) and whose state is on a tmpfs, so that ten thousand
# applies take minutes, not hours: what grows would be fenceloom-web's,
# whatever the steps and the syncs cost.
stop_web
mkdir -p "$T/fast"
mount -t tmpfs -o size=256m,mode=0755 tmpfs "$T/fast"
mkdir -p "$T/fast/save"
cp "$T/ruleset.nft" "$T/fast/live"
start_web "$T/fast" /bin/true /bin/true
"$client" apply "$long" "$T/ruleset.nft" "$web" >"$T/out/long"
"$client" signins "$signins" "$web" >"$T/out/signins"

all_rounds() { for f in "$T/out/$1".*; do field "$f" "$2"; done; }
bare_ns=$(all_rounds bare ns_per_install | median)
https_ns=$(all_rounds https ns_per_apply | median)
https_median=$(all_rounds https median_ns_per_apply | median)

awk -v n="$N" -v rounds="$rounds" -v bare="$bare_ns" -v https="$https_ns" -v https_med="$https_median" \
    -v bare_all="$(all_rounds bare ns_per_install | tr '\n' ' ')" \
    -v https_all="$(all_rounds https ns_per_apply | tr '\n' ' ')" \
    -v idle_rss="$(field "$T/out/hold" before_hold_rss_kib)" -v idle_hwm="$(field "$T/out/hold" before_hold_hwm_kib)" \
    -v held="$(field "$T/out/hold" held_connections)" -v hold="$hold" \
    -v hold_rss="$(field "$T/out/hold" holding_rss_kib)" -v hold_hwm="$(field "$T/out/hold" holding_hwm_kib)" \
    -v apply_rss="$(all_rounds https after_applies_rss_kib | tr '\n' ' ')" \
    -v apply_first="$(field "$T/out/https.1" before_applies_rss_kib)" \
    -v apply_hwm="$(all_rounds https after_applies_hwm_kib | sort -n | tail -n 1)" \
    -v signins="$signins" -v signin_ns="$(field "$T/out/signins" ns_per_signin)" \
    -v signin_before="$(field "$T/out/signins" before_signins_rss_kib)" \
    -v signin_samples="$(field "$T/out/signins" signin_rss_kib_samples)" \
    -v signin_after="$(field "$T/out/signins" after_signins_rss_kib)" \
    -v signin_hwm="$(field "$T/out/signins" after_signins_hwm_kib)" -v load="$load" '
function ms(ns) { return sprintf("%8.3f ms", ns / 1e6) }
function mib(kib) { return sprintf("%7.2f MiB", kib / 1024) }
function rounds_ms(list,    parts, i, out) {
    split(list, parts, " ")
    for (i = 1; i in parts; i++) out = out (i > 1 ? " " : "") sprintf("%.2f", parts[i] / 1e6)
    return out
}
function rounds_mib(list,    parts, i, out) {
    split(list, parts, " ")
    for (i = 1; i in parts; i++) out = out (i > 1 ? " " : "") sprintf("%.2f", parts[i] / 1024)
    return out
}
BEGIN {
    printf "fenceloom-web benchmark: %d applies x %d rounds, medians of the rounds\n", n, rounds
    printf "steps: nft -c -f CANDIDATE; cp CANDIDATE LIVE; nft -f LIVE (private network namespace)\n\n"
    printf "time per install\n"
    printf "  %-46s %s  (rounds: %s)\n", "bare: supervisor, request over the pipe", ms(bare), rounds_ms(bare_all)
    printf "  %-46s %s  (rounds: %s)\n", "https: POST /api/apply, signed in, mean", ms(https), rounds_ms(https_all)
    printf "  %-46s %s\n", "https: POST /api/apply, median of requests", ms(https_med)
    printf "fenceloom-web memory (VmRSS / VmHWM)\n"
    printf "  %-46s %s / %s\n", "idle, after start", mib(idle_rss), mib(idle_hwm)
    printf "  %-46s %s / %s  (%d of %d connected)\n", "holding " hold " TLS connections", mib(hold_rss), mib(hold_hwm), held, hold
    printf "  %-46s %s -> %s MiB (peak %s)\n", "RSS before applies -> after each round", mib(apply_first), rounds_mib(apply_rss), mib(apply_hwm)
    printf "  %-46s %s -> %s MiB -> %s (peak %s)\n", "RSS across " signins " sign-ins (tenths)", mib(signin_before), rounds_mib(signin_samples), mib(signin_after), mib(signin_hwm)
    printf "  %-46s %s\n", "time per sign-in and sign-out", ms(signin_ns)
    printf "\n%-48s %9s  %s\n", "ratio", "measured", "target"
    printf "  %-46s %9.3f  %-8s %s\n", "https apply / bare install (load " load ")", https / bare, "<= 1.1", (https / bare <= 1.1 ? "met" : "MISSED")
}'

# Within each round, so that growth with the number of applies shows apart
# from a step at the start of a round (a new connection, maybe on a worker
# thread not used before).
echo
echo "fenceloom-web VmRSS within each round of applies, at every tenth (MiB)"
r=1
while [ "$r" -le "$rounds" ]; do
    field "$T/out/https.$r" apply_rss_kib_samples |
        awk -v r="$r" '{ printf "  round %d:", r; for (i = 1; i <= NF; i++) printf " %.2f", $i / 1024; print "" }'
    r=$((r + 1))
done

echo
echo "fsync and fdatasync calls by fenceloom-web (strace, 100 applies, each confirmed)"
awk 'NR == FNR { start[NR] = $1; end[NR] = $2; n = NR; next }
{
    t = $2 + 0; inside = 0
    for (i = 1; i <= n; i++) if (t >= start[i] && t <= end[i]) { inside = 1; break }
    file = $3; sub(/^[^<]*</, "", file); sub(/>.*$/, "", file); sub(/^.*\//, "", file)
    if (inside) { apply++; by_file[file]++ } else other++
}
END {
    printf "  %-46s %6.2f  (", "per apply request", apply / n
    sep = ""
    for (f in by_file) { printf "%s%s %.2f", sep, f, by_file[f] / n; sep = ", " }
    printf ")\n  %-46s %6.2f\n", "per confirmation (and anything between)", other / n
}' "$T/out/windows" "$T/out/strace"

echo
echo "fenceloom-web VmRSS across $long applies with steps that do nothing, at every tenth (MiB)"
field "$T/out/long" apply_rss_kib_samples |
    awk -v n="$long" '{ for (i = 1; i <= NF; i++) printf "  after apply %6d: %7.2f\n", i * n / NF, $i / 1024 }'
printf "  %-24s %s ms\n" "time per apply" "$(field "$T/out/long" ns_per_apply | awk '{ printf "%.3f", $1 / 1e6 }')"
