#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the build tree into a scratch prefix, builds a program against
# the installed header and libraries through pkg-config, and checks with the
# openssl tool that its request line decrypts to the command it sent.
set -eu
build=$1
consumer=$2
# The flags the libraries were built with that a program linking them must
# share too (the sanitizers), possibly none.
extra_flags=${3:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
pc_dir=$(dirname "$(find "$scratch/prefix" -name fenceloom_client.pc)")

# The libraries run inside someone else's web server: they hand every
# failure back and never end the process themselves, as the supervisor's
# fatal stop does.
libraries=$(find "$scratch/prefix" -name 'libfenceloom_*.a')
[ -n "$libraries" ] || { echo "no library installed"; exit 1; }
for library in $libraries; do
    ending=$(nm --undefined-only "$library" | grep -E ' U (_exit|_Exit|exit|quick_exit|abort)$' || true)
    [ -z "$ending" ] || { echo "$library can end its host's process:"; echo "$ending"; exit 1; }
done
flags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs fenceloom_client)
# Both flag lists are meant to split into words.
# shellcheck disable=SC2086
g++ -std=c++20 -Wall -Wextra -Wpedantic $extra_flags -o "$scratch/consumer" "$consumer" $flags

key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
iv=f0e0d0c0b0a090807060504030201000ffeeddccbbaa99887766554433221100
printf '%s\n%s\n' "$key" "$iv" | "$scratch/consumer" >"$scratch/out"

handshake=$(sed -n 1p "$scratch/out")
request=$(sed -n 2p "$scratch/out")
[ "$handshake" = OK ] || { echo "handshake line: '$handshake'"; exit 1; }
iv16=$(printf '%s' "$iv" | cut -c1-32)
command=$(perl -e 'print pack("H*", $ARGV[0])' "$request" | openssl enc -d -aes-256-cbc -K "$key" -iv "$iv16")
[ "$command" = install ] || { echo "request line decrypted to '$command'"; exit 1; }
echo "installed library: handshake OK, request line decrypts to '$command'"
