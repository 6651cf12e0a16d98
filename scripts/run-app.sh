#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds orvel-app and starts it with the stand-in local service.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec build/src/bin/orvel-app/orvel-app "$@"
