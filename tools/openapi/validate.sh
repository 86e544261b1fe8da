#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# validate.sh OPENAPI: the API description against the OpenAPI 3.1 schema of
# the OpenAPI Initiative, with the validator pinned by package-lock.json
# (`npm ci` here, which deps.sh runs). A copy of the description with the
# required info.version taken out must be refused, so that a validator that
# passes everything cannot pass for one that checked.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
validate="$here/node_modules/.bin/validate-api"
if [ ! -x "$validate" ]; then
  echo "no validator at $validate: run ./deps.sh (or npm ci in $here)"
  exit 1
fi
"$validate" "$1"
broken=$(mktemp --suffix=.yaml)
trap 'rm -f "$broken"' EXIT
sed '/^info:/,/^[a-z]/{/^  version:/d}' "$1" >"$broken"
if "$validate" "$broken" >/dev/null; then
  echo "the validator passed a description without info.version"
  exit 1
fi
