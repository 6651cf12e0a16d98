#!/usr/bin/env bash
# Prettier over the front end and the stand-ins: `scripts/format.sh check` lists what differs from
# the house format, `scripts/format.sh write` rewrites it. The settings are in .prettierrc.json.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-check}
case "$mode" in
  check | write) ;;
  *) echo "usage: scripts/format.sh check|write" >&2; exit 2 ;;
esac
PATH="$(scripts/node.sh):$PATH"
status=0
(cd web && npm run --silent "format:$mode") || status=1
(cd tools/standin-service && npm run --silent "format:$mode") || status=1
exit "$status"
