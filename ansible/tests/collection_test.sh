#!/bin/bash
# collection_test.sh: the collection as its users get it. ansible-galaxy
# builds it, the archive holds the module and the role, ansible-doc reads
# the module's documentation, and the playbooks of the tests and of the
# role's example pass ansible-playbook's syntax check against the installed
# archive.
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
for file in plugins/modules/ruleset.py roles/server/tasks/main.yml roles/server/templates/fenceloom.toml.j2 \
    README.md MANIFEST.json; do
    grep -qx "$file" <<<"$listing" || { echo "the archive lacks $file" >&2; exit 1; }
done

export ANSIBLE_COLLECTIONS_PATH=$work/installed
ansible-galaxy collection install -p "$work/installed" "$archive" >/dev/null
doc=$(ansible-doc fenceloom.firewall.ruleset)
for option in url token ca_path validate_certs content confirm reach timeout; do
    grep -q "^[-=] $option" <<<"$doc" || { echo "ansible-doc does not show the option $option" >&2; exit 1; }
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
