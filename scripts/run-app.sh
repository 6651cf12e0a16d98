#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds orvel-app and starts it with the stand-in local service.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target orvel-app
exec build/src/bin/orvel-app/orvel-app "$@"
