#!/usr/bin/env bash
# scripts/run-app.sh and scripts/build.sh build with CMAKE_BUILD_PARALLEL_LEVEL jobs when it is set,
# else with one per core. They run from a copy of the scripts folder whose setup, Node lookup and
# program are stand-ins, with a cmake on PATH that notes its arguments.
set -euo pipefail
scripts=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tree/scripts" "$work/bin" "$work/tree/build/src/bin/orvel-app"
cp "$scripts/run-app.sh" "$scripts/build.sh" "$work/tree/scripts/"
printf '#!/bin/sh\n' >"$work/tree/scripts/setup.sh"
printf '#!/bin/sh\necho /nonexistent\n' >"$work/tree/scripts/node.sh"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/build/src/bin/orvel-app/orvel-app"
printf '#!/bin/sh\nif [ "$1" = --build ]; then echo "$*" >>"%s/builds"; fi\n' "$work" >"$work/bin/cmake"
chmod 755 "$work/tree/scripts/"*.sh "$work/bin/cmake" "$work/tree/build/src/bin/orvel-app/orvel-app"

failures=0
check() {  # label, expected jobs, command...
  local label=$1 jobs=$2
  shift 2
  rm -f "$work/builds"
  if ! (cd "$work" && PATH="$work/bin:$PATH" "$@" >/dev/null); then
    echo "FAIL $label: the script failed"
    failures=$((failures + 1))
  elif ! grep -q -- "-j $jobs\( \|$\)" "$work/builds" 2>/dev/null; then
    echo "FAIL $label: expected -j $jobs, built with: $(cat "$work/builds" 2>/dev/null)"
    failures=$((failures + 1))
  else
    echo "ok   $label"
  fi
}

cores=$(nproc)
check "run-app.sh with the level set" 3 env CMAKE_BUILD_PARALLEL_LEVEL=3 bash "$work/tree/scripts/run-app.sh"
check "run-app.sh without it" "$cores" env -u CMAKE_BUILD_PARALLEL_LEVEL bash "$work/tree/scripts/run-app.sh"
check "build.sh with the level set" 5 env CMAKE_BUILD_PARALLEL_LEVEL=5 bash "$work/tree/scripts/build.sh" b
check "build.sh without it" "$cores" env -u CMAKE_BUILD_PARALLEL_LEVEL bash "$work/tree/scripts/build.sh" b
[ "$failures" -eq 0 ]
