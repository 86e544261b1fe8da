#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# checks_test.sh: the collection passes its ecosystem's checks, offline, with
# Debian's packages: every test of `ansible-test sanity` (compile, import,
# pep8, pylint, validate-modules, yamllint and the rest) and ansible-lint
# with no violation. ansible-test wants the collection at
# ansible_collections/NAMESPACE/NAME, so it checks a copy in such a tree.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/fenceloom-checks.XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CACHE_HOME=$work/cache ANSIBLE_LOCAL_TEMP=$work/tmp ANSIBLE_HOME=$work/ansible
export ANSIBLE_NOCOLOR=1 NO_COLOR=1
mkdir -p "$HOME" "$work/ansible_collections/fenceloom"
collection=$work/ansible_collections/fenceloom/firewall
cp -r "$here/../ansible_collections/fenceloom/firewall" "$collection"

# Debian's Python, the one ansible-core and the checkers are installed for.
python_version=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
status=0
(cd "$collection" && /usr/bin/python3 "$here/offline_sanity.py" "$work/venv" sanity --local \
    --python "$python_version" --color no) >"$work/sanity.log" 2>&1 || status=1
# A test ansible-test cannot run is skipped, and that alone does not fail
# it: a check left out must fail here.
if grep -E "^(ERROR|FATAL)|[Ss]kipping sanity test" "$work/sanity.log"; then
    status=1
fi
summary=$(grep -c '^Running sanity test' "$work/sanity.log" || true)
echo "checks_test.sh: ansible-test sanity ran $summary tests"
[ "$status" -eq 0 ] || { cat "$work/sanity.log"; echo "checks_test.sh: ansible-test sanity failed" >&2; }

(cd "$collection" && ansible-lint --offline --nocolor -p) >"$work/lint.log" 2>&1 || {
    cat "$work/lint.log"
    echo "checks_test.sh: ansible-lint found violations" >&2
    status=1
}
[ "$status" -eq 0 ] && echo "checks_test.sh: ansible-test sanity and ansible-lint pass"
exit "$status"
