#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# monitoring_doc_test.sh DOCS TESTS: the monitoring guide as a reader uses
# it. The scrape job in DOCS/monitoring.md, with its two files made up in a
# temporary directory, passes `promtool check config` together with the
# rules file it loads; the rules pass `promtool check rules`; and
# TESTS/alert_rules_test.yml shows each alert firing when it should.
set -eu
docs=$1
tests=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The first yaml block of the guide is the scrape job.
awk '/^```yaml$/ { inside = 1; next } /^```$/ { if (inside) exit } inside' "$docs/monitoring.md" >"$work/job.yml"
grep -q 'credentials_file: /etc/prometheus/' "$work/job.yml"
grep -q 'ca_file: /etc/prometheus/' "$work/job.yml"
sed "s|/etc/prometheus/|$work/|" "$work/job.yml" >"$work/prometheus.yml"
printf 'flt_token\n' >"$work/fenceloom.token"
: >"$work/fenceloom-fw1.crt"
cp "$docs/fenceloom.rules.yml" "$work/"
promtool check config "$work/prometheus.yml"
promtool check rules "$docs/fenceloom.rules.yml"
promtool test rules "$tests/alert_rules_test.yml"

# Every alert of the rules file is named in the guide's table.
sed -n 's/^ *- alert: //p' "$docs/fenceloom.rules.yml" | while read -r alert; do
  grep -q "^| \`$alert\` |" "$docs/monitoring.md" || {
    echo "docs/monitoring.md does not describe the alert $alert"
    exit 1
  }
done
