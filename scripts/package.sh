#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian packages from the working tree and checks them with
# lintian. The build runs on a copy in build-deb/ (dpkg-buildpackage writes
# its results next to the source tree), so the tree itself stays clean; the
# .debs, .changes and .buildinfo end up in build-deb/. Any lintian error or
# warning fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

out=$(pwd)/build-deb
rm -rf "$out"
mkdir -p "$out/fenceloom"
# Tracked and new files, not what .gitignore leaves out (the build trees).
git ls-files -z --cached --others --exclude-standard |
    (while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done) |
    tar --null -T - -cf - | tar -xf - -C "$out/fenceloom"

(cd "$out/fenceloom" &&
    DEB_BUILD_OPTIONS="parallel=${PACKAGE_JOBS:-$(nproc)}" dpkg-buildpackage -us -uc -b) >"$out/build.log" 2>&1 || {
    echo "package.sh: dpkg-buildpackage failed; the end of $out/build.log:" >&2
    tail -n 60 "$out/build.log" >&2
    exit 1
}
ls "$out"/*.deb

# What an admin reads on the host: every document of docs/ (dh_compress
# gzips the larger ones), each as in the tree the package was built from,
# and the example settings, which are the package's own settings file.
deb=$(echo "$out"/fenceloom_*.deb)
source=$out/fenceloom
mkdir -p "$out/docs"
dpkg-deb --fsys-tarfile "$deb" | tar -xf - -C "$out/docs" ./usr/share/doc/fenceloom
shipped=$out/docs/usr/share/doc/fenceloom
for doc in "$source"/docs/*.md "$source"/docs/*.yaml "$source"/docs/*.yml; do
    name=$(basename "$doc")
    if [ -f "$shipped/$name.gz" ]; then
        zcat "$shipped/$name.gz" | cmp -s - "$doc" || { echo "package.sh: $name in the package differs" >&2; exit 1; }
    else
        cmp -s "$shipped/$name" "$doc" || { echo "package.sh: the package lacks $name, or it differs" >&2; exit 1; }
    fi
done
cmp -s "$shipped/fenceloom.toml" "$source/debian/settings.toml" ||
    { echo "package.sh: the example settings are not the package's settings file" >&2; exit 1; }

# lintian refuses nothing as root but says so on standard error; its
# findings go to standard output.
findings=$(lintian --fail-on none --display-info "$out"/*.changes 2>/dev/null)
[ -z "$findings" ] || printf '%s\n' "$findings"
if printf '%s\n' "$findings" | grep -qE '^[EW]: '; then
    echo "package.sh: lintian reports errors or warnings" >&2
    exit 1
fi
echo "package.sh: packages built, lintian reports no error and no warning"
