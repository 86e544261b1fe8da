#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# list-kernel DIR [GROUP]: write the kernel's whole ruleset, as nft's JSON,
# to DIR/kernel.json for fenceloom-web, which has no right to read the
# firewall itself. The file appears only once complete (a temporary file in
# DIR renamed over it), so a reader never sees half a listing. It is 0640
# and of the process's group, or of GROUP when one is given. Nothing the web
# user wrote is read. Run by fenceloom-kernel.service.
set -eu
dir=$1
tmp=$(mktemp "$dir/.kernel.json.XXXXXX")
trap 'rm -f "$tmp"' EXIT
nft -j list ruleset >"$tmp"
[ $# -lt 2 ] || chgrp "$2" "$tmp"
chmod 0640 "$tmp"
mv -f "$tmp" "$dir/kernel.json"
trap - EXIT
