#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The format, shell and script checks: clang-format with the repository's
# .clang-format over every tracked C++ source, shellcheck over every
# tracked shell script (named *.sh, or starting with a shell's #! line, such
# as .ci/run and the Debian maintainer scripts), eslint over the page's
# modules (tools/eslint) and pylint over every tracked Python file (the
# Ansible collection and the test scripts, .pylintrc). Changes nothing;
# exits 1 when any check finds something.
set -eu
cd "$(dirname "$0")/.."

status=0
git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror || status=1

scripts=$(git ls-files | while read -r file; do
    case $file in
    *.sh) echo "$file" ;;
    *) if [ -f "$file" ] && head -n 1 "$file" | grep -Eq '^#! ?/(usr/)?bin/(env )?(ba|da)?sh'; then
        echo "$file"
    fi ;;
    esac
done)
# One script per line; no tracked name holds white space.
# shellcheck disable=SC2086
shellcheck $scripts || status=1

eslint=tools/eslint/node_modules/.bin/eslint
if [ -x "$eslint" ]; then
    "$eslint" --config tools/eslint/eslint.config.mjs web/html/ || status=1
else
    echo "no eslint at $eslint: run ./deps.sh (or npm ci in tools/eslint)"
    status=1
fi
git ls-files -z -- '*.py' | xargs -0 pylint --rcfile=.pylintrc --score=no || status=1

exit $status
