#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds orvel-app and starts it with the stand-in local service.
# Builds with CMAKE_BUILD_PARALLEL_LEVEL jobs when it is set, else one per core.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# The stand-in runs on the same Node as the front-end build.
PATH="$(scripts/node.sh):$PATH"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target orvel-app
exec build/src/bin/orvel-app/orvel-app "$@"
