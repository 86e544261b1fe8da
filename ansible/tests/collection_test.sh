#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# collection_test.sh: the collection as its users get it. ansible-galaxy
# builds it, the archive holds the module, the role and the project's
# licence, ansible-doc reads the module's documentation and the role's
# argument specs, and the playbooks of the tests and of the role's example
# pass ansible-playbook's syntax check against the installed archive.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/fenceloom-collection.XXXXXX)
trap 'rm -rf "$work"' EXIT
: >"$work/ansible.cfg"
export ANSIBLE_CONFIG=$work/ansible.cfg ANSIBLE_HOME=$work/home ANSIBLE_LOCAL_TEMP=$work/tmp ANSIBLE_NOCOLOR=1

ansible-galaxy collection build --output-path "$work" "$here/../ansible_collections/fenceloom/firewall" >/dev/null
archive=$(echo "$work"/fenceloom-firewall-*.tar.gz)
[ -f "$archive" ] || { echo "no archive built" >&2; exit 1; }
listing=$(tar -tzf "$archive")
for file in plugins/modules/ruleset.py roles/server/tasks/main.yml roles/server/meta/argument_specs.yml \
    README.md CHANGELOG.md COPYING MANIFEST.json; do
    grep -qx "$file" <<<"$listing" || { echo "the archive lacks $file" >&2; exit 1; }
done
# The archive travels alone, so it carries the licence's text: the project's.
tar -xzOf "$archive" COPYING | cmp -s - "$here/../../COPYING" ||
    { echo "the archive's COPYING is not the project's" >&2; exit 1; }
tar -xzOf "$archive" MANIFEST.json | grep -q '"GPL-3.0-or-later"' ||
    { echo "MANIFEST.json names no GPL-3.0-or-later licence" >&2; exit 1; }

export ANSIBLE_COLLECTIONS_PATH=$work/installed
ansible-galaxy collection install -p "$work/installed" "$archive" >/dev/null
doc=$(ansible-doc fenceloom.firewall.ruleset)
for option in url token ca_path validate_certs content confirm reach timeout; do
    grep -q "^[-=] $option" <<<"$doc" || { echo "ansible-doc does not show the option $option" >&2; exit 1; }
done
role_doc=$(ansible-doc -t role fenceloom.firewall.server)
for option in fenceloom_deb fenceloom_port fenceloom_listen fenceloom_confirm_seconds fenceloom_web_settings \
    fenceloom_accounts fenceloom_tokens fenceloom_token_store; do
    grep -q "^[-=] $option" <<<"$role_doc" || { echo "ansible-doc does not show the role's $option" >&2; exit 1; }
done

cat >"$work/role.yml" <<'PLAY'
- hosts: all
  roles:
    - role: fenceloom.firewall.server
PLAY
printf '[fleet]\nh1\n' >"$work/hosts"
for playbook in "$here"/fleet/rollout.yml "$here"/fleet/parallel.yml "$work/role.yml"; do
    ansible-playbook -i "$work/hosts" --syntax-check "$playbook" >/dev/null
done
echo "collection_test.sh: built, installed, documented and syntax-checked"
