#!/usr/bin/env bash
# Launch time (exec -> main window viewable) and idle memory (app + its WebKit processes, 3 s after
# the window is shown) of orvel-app, each beside a bare WebKitGTK window, in one run.
# Usage: bench/shell/run_bench.sh [build-dir] [rounds]   (starts its own Xvfb and session bus)
set -euo pipefail
build=$(realpath "${1:-build}")
rounds=${2:-5}
app="$build/src/bin/orvel-app/orvel-app"
bare="$build/bench/shell/bench_shell_bare_webview"
for program in "$app" "$bare"; do [ -x "$program" ] || { echo "missing $program (build with ORVEL_BENCH=ON)"; exit 1; }; done

if [ -z "${ORVEL_BENCH_INNER:-}" ]; then
  export ORVEL_BENCH_INNER=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$build" "$rounds"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Sum of a /proc field over a process and all its descendants, in KiB.
tree_pids() {
  local pids=("$1") i=0
  while [ $i -lt ${#pids[@]} ]; do
    for child in $(cat /proc/${pids[$i]}/task/*/children 2>/dev/null); do pids+=("$child"); done
    i=$((i + 1))
  done
  echo "${pids[@]}"
}
sum_kib() {  # $1 = file under /proc/<pid>, $2 = field name
  local total=0
  for pid in $(tree_pids "$3"); do
    value=$(awk -v f="$2:" '$1 == f {print $2}' /proc/$pid/$1 2>/dev/null || true)
    total=$((total + ${value:-0}))
  done
  echo $total
}

measure() {  # $1 = program, $2 = window name
  local start pid shown
  start=$(now_ms)
  "$1" >/dev/null 2>&1 &
  pid=$!
  until xwininfo -name "$2" 2>/dev/null | grep -q 'IsViewable'; do
    sleep 0.005
    if ! kill -0 $pid 2>/dev/null; then echo "[bench] $1 ended before its window showed" >&2; return 0; fi
    if [ $(( $(now_ms) - start )) -gt 20000 ]; then
      echo "[bench] $1: no window within 20 s" >&2; kill $pid; wait $pid 2>/dev/null || true; return 0
    fi
  done
  shown=$(( $(now_ms) - start ))
  sleep 3
  local rss pss procs
  rss=$(sum_kib status VmRSS $pid)
  pss=$(sum_kib smaps_rollup Pss $pid)
  procs=$(tree_pids $pid | wc -w)
  kill -TERM $pid
  wait $pid 2>/dev/null || true
  echo "$shown $rss $pss $procs"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

declare -A results
for round in $(seq "$rounds"); do
  results[app]+="$(measure "$app" Orvel)"$'\n'
  results[bare]+="$(measure "$bare" bare-webview)"$'\n'
done

printf '%-22s %14s %16s %16s %10s\n' program "shown (ms)" "idle RSS (MiB)" "idle PSS (MiB)" processes
for key in app bare; do
  data=${results[$key]}
  shown=$(echo "$data" | awk 'NF{print $1}' | median)
  rss=$(echo "$data" | awk 'NF{print $2}' | median)
  pss=$(echo "$data" | awk 'NF{print $3}' | median)
  procs=$(echo "$data" | awk 'NF{print $4}' | median)
  name=$([ "$key" = app ] && echo orvel-app || echo "bare WebKitGTK window")
  awk -v n="$name" -v s="$shown" -v r="$rss" -v p="$pss" -v c="$procs" \
    'BEGIN {printf "%-22s %14s %16.1f %16.1f %10s\n", n, s, r / 1024, p / 1024, c}'
done
echo "(median of $rounds rounds; shown = exec until the window is viewable; memory 3 s after that, app + its WebKit processes)"
