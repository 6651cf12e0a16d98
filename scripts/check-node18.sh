#!/usr/bin/env bash
# Builds the front end the way the build does, with Debian 12's own Node 18 first on PATH: the setup
# has to bring a newer Node itself (scripts/node.sh). Debian's package is unpacked into a folder of
# its own, not installed over the system's Node. Usage: scripts/check-node18.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-node18}

version=$(apt-cache madison nodejs | awk '$3 ~ /^18\./ { print $3; exit }')
if [ -z "$version" ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  version=$(apt-cache madison nodejs | awk '$3 ~ /^18\./ { print $3; exit }')
fi
[ -n "$version" ] || { echo "apt offers no Node 18 package (nodejs 18.x)" >&2; exit 1; }
library=$(apt-cache depends "nodejs=$version" | awk '$1 == "Depends:" && $2 ~ /^libnode[0-9]+$/ { print $2; exit }')

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
(cd "$dir" && apt-get download -qq "nodejs=$version" ${library:+"$library=$version"} 2>/dev/null)
for deb in "$dir"/*.deb; do dpkg-deb -x "$deb" "$dir/root"; done
mkdir "$dir/bin"
cat >"$dir/bin/node" <<WRAPPER
#!/bin/sh
LD_LIBRARY_PATH="$dir/root/usr/lib/x86_64-linux-gnu" exec "$dir/root/usr/bin/node" "\$@"
WRAPPER
chmod 755 "$dir/bin/node"

export PATH="$dir/bin:$PATH"
echo "[node18] node first on PATH: $(command -v node), $(node --version)"
rm -rf "$build"
cmake -S . -B "$build" -G Ninja -DORVEL_BENCH=OFF >/dev/null
cmake --build "$build" --target orvel_web_assets
echo "[node18] the front end was built with $(scripts/node.sh)/node"
