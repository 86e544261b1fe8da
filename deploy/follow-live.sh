#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# follow-live FILE: if fenceloom.service sees another file at FILE than the
# host does (FILE was replaced by a rename), take the stale bind mounts off
# FILE in the service's mount namespace and bind the current file there.
# Run by fenceloom-live.service whenever FILE changes.
set -eu
live=$1
unit=fenceloom.service

# A rename that lands while this runs starts no second run, so check again
# after every repair.
for _ in 1 2 3 4 5; do
    pid=$(systemctl show --property=MainPID --value "$unit")
    [ "$pid" -gt 0 ] && [ -e "$live" ] || exit 0
    # /proc/PID/root resolves FILE in the service's own mount namespace.
    [ "$(stat -L -c %d:%i "$live")" != "$(stat -L -c %d:%i "/proc/$pid/root$live")" ] || exit 0
    echo "follow-live: $live was replaced; binding the new file into $unit"
    # Every earlier bind sits on an unlinked file, where nothing can be
    # mounted: take them all off before binding the new one.
    while nsenter --target "$pid" --mount umount -n "$live" 2>/dev/null; do :; done
    systemctl bind "$unit" "$live"
done
echo "follow-live: $live keeps changing; giving up" >&2
exit 1
