#!/usr/bin/env bash
# scripts/node.sh keeps a new enough node on PATH, and stops with one line naming the Node version
# needed when the node on PATH is too old and no npm is there to fetch a newer one. It runs from a
# copy of the scripts folder (so nothing lands in this checkout's cache), with a node on PATH that
# only tells its version and the few tools the script uses.
set -euo pipefail
scripts=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tree/scripts" "$work/bin"
cp "$scripts/node.sh" "$work/tree/scripts/"
for tool in bash sh dirname uname mkdir mktemp rm cat sed head tail; do
  ln -s "$(command -v "$tool")" "$work/bin/$tool"
done

failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

for case in v20.19.0:yes v22.13.1:yes v24.1.0:yes v18.20.4:no v20.18.3:no v21.7.3:no v22.12.0:no; do
  version=${case%%:*}
  printf '#!/bin/sh\necho %s\n' "$version" >"$work/bin/node"
  chmod 755 "$work/bin/node"
  status=0
  PATH="$work/bin" bash "$work/tree/scripts/node.sh" >"$work/out" 2>"$work/err" || status=$?
  if [ "${case#*:}" = yes ]; then
    if [ "$status" -ne 0 ] || [ "$(cat "$work/out")" != "$work/bin" ]; then
      fail "$version: expected its own folder, got status $status: $(cat "$work/out" "$work/err")"
      continue
    fi
  else
    if [ "$status" -eq 0 ] || [ -s "$work/out" ] || [ "$(wc -l <"$work/err")" -ne 1 ] ||
      ! grep -q "needs Node 20.19+ or 22.13+ (found $version)" "$work/err"; then
      fail "$version: expected one line naming the Node needed, got status $status: $(cat "$work/out" "$work/err")"
      continue
    fi
  fi
  echo "ok   $version: $(cat "$work/out" "$work/err")"
done
[ ! -e "$work/tree/.cache/node" ] || [ -z "$(ls -A "$work/tree/.cache/node")" ] ||
  fail "a fetch was left behind: $(ls -A "$work/tree/.cache/node")"
[ "$failures" -eq 0 ]
