#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Whole-process benchmark of the supervisor.
#
#   bench/run.sh [INSTALLS]        (default 300; BUILD=dir, default ./build;
#                                   ROUNDS=n, default 5)
#
# Builds what it needs, then, inside private mount and network namespaces
# with its own settings file over /etc/fenceloom, drives build/fenceloom
# through INSTALLS installs whose steps are `true -c -f CANDIDATE`,
# `cp CANDIDATE LIVE` and `true`, and compares in the same run with the same
# three steps run by a bare posix_spawn-and-wait loop (the floor) and by
# `sh -c`. Each form runs ROUNDS times, interleaved; the table shows medians.
# It also measures the supervisor's peak memory against a bare program that
# only initialises OpenSSL and draws the key, and again with a check step
# that writes 1 GiB to standard output. The host's /etc and firewall are
# never touched.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
case $build in /*) ;; *) build=$PWD/$build ;; esac

if [ "${1:-}" != --inside ]; then
    installs=${1:-300}
    cmake -S "$root" -B "$build" -DFENCELOOM_BENCH=ON >/dev/null
    cmake --build "$build" -j2 --target fenceloom fenceloom_bench_peer fenceloom_spawn_floor \
        fenceloom_openssl_bare fenceloom_exec_stamp >/dev/null
    work=$(mktemp -d)
    # The overlay leaves its work directory unreadable behind it.
    trap 'chmod -R u+rwx "$work" && rm -rf "$work"' EXIT
    namespaces="--mount --net"
    [ "$(id -u)" -eq 0 ] || namespaces="-r --mount --net"
    # shellcheck disable=SC2086 # the options are meant to split
    BENCH_WORK=$work BENCH_INSTALLS=$installs BUILD=$build unshare $namespaces "$0" --inside
    exit
fi

T=$BENCH_WORK
N=$BENCH_INSTALLS
rounds=${ROUNDS:-5}
bench=$build/bench

# Every form searches the same PATH for `true` and `cp`: a service's usual
# one, not whatever the caller's shell had.
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

mkdir -p "$T/up" "$T/work" "$T/out"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$T/up,workdir=$T/work" /etc
printf 'table inet bench {\n}\n' >"$T/candidate"
printf '#!/bin/sh\nhead -c 1073741824 /dev/zero\n' >"$T/flood"
chmod +x "$T/flood"

# The settings file of one supervisor run; the check step is the argument.
write_settings() {
    cat >/etc/fenceloom <<EOF
[connection]
port = 1969
[paths]
savepath = "$T"
htmlpath = "$T"
[files]
nft = "$1"
test = "$T/candidate"
conf = "$T/live"
webserver = "$bench/fenceloom_bench_peer"
tlskey = "$T/tls.key"
tlscert = "$T/tls.crt"
[commands]
reload = "true"
EOF
}

# Value of KEY in a key=value file.
field() { sed -n "s/^$2=//p" "$1"; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One supervisor run of $2 installs; its peer's report goes to file $1.
run_supervisor() {
    status=0
    FENCELOOM_BENCH_INSTALLS=$2 FENCELOOM_BENCH_OUT=$1 "$bench/fenceloom_exec_stamp" "$build/fenceloom" || status=$?
    if [ "$status" -ne 0 ] || [ -z "$(field "$1" peak_rss_kib)" ]; then
        echo "fenceloom run failed (exit status $status)" >&2
        exit 1
    fi
}

check="true -c -f $T/candidate"
copy="cp $T/candidate $T/live"
reload="true"

# One round of one form, its report in $T/out/FORM.ROUND.
run_form() {
    case $1 in
    floor) "$bench/fenceloom_spawn_floor" "$N" "$check" "$copy" "$reload" >"$T/out/floor.$2" ;;
    fenceloom) run_supervisor "$T/out/fenceloom.$2" "$N" ;;
    sh) "$bench/fenceloom_spawn_floor" --sh "$N" "$check" "$copy" "$reload" >"$T/out/sh.$2" ;;
    bare) "$bench/fenceloom_exec_stamp" "$bench/fenceloom_openssl_bare" >"$T/out/bare.$2" ;;
    esac
}

# The forms take turns going first, so that a machine that gets busier or
# quieter during the run does not favour one of them.
write_settings true
r=1
while [ "$r" -le "$rounds" ]; do
    case $((r % 3)) in
    1) order="floor fenceloom sh" ;;
    2) order="fenceloom sh floor" ;;
    0) order="sh floor fenceloom" ;;
    esac
    for form in $order bare; do run_form "$form" "$r"; done
    r=$((r + 1))
done

write_settings "$T/flood"
run_supervisor "$T/out/flood" 1

# Median over the rounds of one key of one form, and all the rounds' values.
m() { for f in "$T/out/$1".*; do field "$f" "$2"; done | median; }
all_ms() { for f in "$T/out/$1".*; do field "$f" ns_per_install; done | awk '{ printf "%s%.2f", (NR > 1 ? " " : ""), $1 / 1e6 }'; }

floor_ns=$(m floor ns_per_install)
floor_cpu=$(m floor cpu_ns_per_install)
sup_cpu=$(m fenceloom cpu_ns_per_install)
floor_blocked=$(m floor blocked_per_install)
sup_blocked=$(m fenceloom blocked_per_install)
sup_ns=$(m fenceloom ns_per_install)
sh_ns=$(m sh ns_per_install)
sup_rss=$(for f in "$T/out"/fenceloom.*; do field "$f" peak_rss_kib; done | sort -n | tail -n 1)
bare_rss=$(m bare peak_rss_kib)
flood_rss=$(field "$T/out/flood" peak_rss_kib)
flood_ns=$(field "$T/out/flood" ns_per_install)
flood_cpu=$(field "$T/out/flood" cpu_ns_per_install)
keys_ns=$(m fenceloom exec_to_key_lines_ns)
peer_main_ns=$(m fenceloom exec_to_peer_main_ns)
bare_key_ns=$(m bare exec_to_key_ns)

awk -v n="$N" -v rounds="$rounds" -v floor="$floor_ns" -v sup="$sup_ns" -v sh="$sh_ns" \
    -v floor_all="$(all_ms floor)" -v sup_all="$(all_ms fenceloom)" -v sh_all="$(all_ms sh)" \
    -v floor_cpu="$floor_cpu" -v sup_cpu="$sup_cpu" -v flood_cpu="$flood_cpu" \
    -v floor_blocked="$floor_blocked" -v sup_blocked="$sup_blocked" \
    -v sup_rss="$sup_rss" -v bare_rss="$bare_rss" -v flood_rss="$flood_rss" -v flood="$flood_ns" \
    -v keys="$keys_ns" -v peer_main="$peer_main_ns" -v bare_key="$bare_key_ns" '
function ms(ns) { return sprintf("%9.3f ms", ns / 1e6) }
function mib(kib) { return sprintf("%9.2f MiB", kib / 1024) }
function verdict(ok) { return ok ? "met" : "MISSED" }
BEGIN {
    printf "fenceloom whole-process benchmark: %d installs, %d rounds, medians\n", n, rounds
    printf "steps: true -c -f CANDIDATE; cp CANDIDATE LIVE; true\n\n"
    printf "%-46s %s\n", "time per install", ""
    printf "  %-44s %s  (rounds: %s)\n", "posix_spawn-and-wait loop (floor)", ms(floor), floor_all
    printf "  %-44s %s  (rounds: %s)\n", "fenceloom (request, steps, response)", ms(sup), sup_all
    printf "  %-44s %s  (rounds: %s)\n", "sh -c per step", ms(sh), sh_all
    printf "%-46s\n", "own CPU time per install, and times blocked"
    printf "  %-44s %s  (blocked %.1f times)\n", "posix_spawn-and-wait loop (floor)", ms(floor_cpu), floor_blocked
    printf "  %-44s %s  (blocked %.1f times)\n", "fenceloom", ms(sup_cpu), sup_blocked
    printf "%-46s\n", "peak RSS (VmHWM)"
    printf "  %-44s %s\n", "bare: OPENSSL_init_ssl + RAND_priv_bytes", mib(bare_rss)
    printf "  %-44s %s\n", "fenceloom over the installs (max of rounds)", mib(sup_rss)
    printf "  %-44s %s  (that install: %.2f s, %.2f s CPU)\n", "fenceloom, check step writes 1 GiB to stdout", mib(flood_rss), flood / 1e9, flood_cpu / 1e9
    printf "%-46s\n", "start-up, from exec of fenceloom"
    printf "  %-44s %s\n", "key lines read by the web server", ms(keys)
    printf "  %-44s %s\n", "  of which the web server reaching main", ms(peer_main)
    printf "  %-44s %s\n", "bare: key drawn, from its own exec", ms(bare_key)
    printf "\n%-46s %9s  %s\n", "ratio", "measured", "target"
    printf "  %-44s %9.3f  %-8s %s\n", "fenceloom / floor", sup / floor, "<= 1.15", verdict(sup / floor <= 1.15)
    printf "  %-44s %9.3f  %-8s %s\n", "fenceloom / sh -c", sup / sh, "< 1", verdict(sup / sh < 1)
    printf "  %-44s %9.3f  %-8s %s\n", "fenceloom RSS / bare RSS", sup_rss / bare_rss, "<= 1.25", verdict(sup_rss / bare_rss <= 1.25)
    printf "  %-44s %9.3f  %-8s %s\n", "RSS with 1 GiB stdout / RSS", flood_rss / sup_rss, "1 +-0.10", verdict(flood_rss / sup_rss >= 0.9 && flood_rss / sup_rss <= 1.1)
}'
