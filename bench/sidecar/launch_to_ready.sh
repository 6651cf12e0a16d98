#!/usr/bin/env bash
# Launch of the GTK shell to "orvel://sidecar-ready" with the stand-in local service, median of N runs.
#   usage: bench/sidecar/launch_to_ready.sh <build dir> [runs]   (needs xvfb-run, node, the stand-in's packages)
set -euo pipefail
build=${1:?build dir}
runs=${2:-9}
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/res/orvel-sidecar" "$work/data"
ln -s "$repo/tools/standin-service/orvel-sidecar" "$work/res/orvel-sidecar/orvel-sidecar"
times=()
for _ in $(seq "$runs"); do
  times+=("$(xvfb-run -a -s "-screen 0 1280x800x24" "$build/bench/sidecar/bench_sidecar_gtk" "$work/res" "$work/data" 2>/dev/null | head -1)")
done
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "launch to ready: median %.1f ms of %d runs (min %.1f, max %.1f)\n", a[int((NR+1)/2)], NR, a[1], a[NR]}'
