#!/usr/bin/env bash
# Launch time (exec -> main window viewable) and idle memory (3 s after the window is shown) of
# orvel-app beside its floor, in one run with the rounds interleaved:
#   - a bare WebKitGTK window, without and with WebKit's sandbox (the application's web processes
#     run inside it);
#   - the stand-in local service's own start, exec to its first answer of /api/auth/me (the
#     window waits for the service).
# The application's idle memory is split into its own processes (orvel-app and its web
# processes) and the stand-in's (the service is not the product). PSS splits shared pages with every
# process on the machine that maps the same libraries, so on a shared machine RSS is the steadier.
# "stand-in started at" is when orvel-app started the service (from the processes' start times): the
# service starts last in the setup hook, so the window waits for that plus the service's own start.
# Usage: bench/shell/run_bench.sh [build-dir] [rounds]   (starts its own Xvfb and session bus)
set -euo pipefail
build=$(realpath "${1:-build}")
rounds=${2:-5}
app="$build/src/bin/orvel-app/orvel-app"
bare="$build/bench/shell/bench_shell_bare_webview"
standin="$(dirname "$app")/orvel-sidecar/orvel-sidecar"
for program in "$app" "$bare" "$standin"; do [ -x "$program" ] || { echo "missing $program (build with ORVEL_BENCH=ON)"; exit 1; }; done
command -v curl >/dev/null || { echo "missing curl"; exit 1; }

if [ -z "${ORVEL_BENCH_INNER:-}" ]; then
  export ORVEL_BENCH_INNER=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$build" "$rounds"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# A process and all its descendants; with $2, leaving out the subtree of every process whose
# command line matches $2.
tree_pids() {
  local pids=("$1") i=0 skip=${2:-}
  while [ $i -lt ${#pids[@]} ]; do
    for child in $(cat /proc/${pids[$i]}/task/*/children 2>/dev/null); do
      if [ -n "$skip" ] && tr '\0' ' ' </proc/$child/cmdline 2>/dev/null | grep -q -- "$skip"; then
        continue
      fi
      pids+=("$child")
    done
    i=$((i + 1))
  done
  echo "${pids[@]}"
}
# The processes below $1 whose command line matches $2, with their descendants.
matching_pids() {
  local pid
  for pid in $(tree_pids "$1"); do
    if tr '\0' ' ' </proc/$pid/cmdline 2>/dev/null | grep -q -- "$2"; then tree_pids "$pid"; fi
  done
}
sum_kib() {  # $1 = file under /proc/<pid>, $2 = field name, the rest = pids
  local file=$1 field=$2 total=0 value
  shift 2
  for pid in "$@"; do
    value=$(awk -v f="$field:" '$1 == f {print $2}' /proc/$pid/$file 2>/dev/null || true)
    total=$((total + ${value:-0}))
  done
  echo $total
}

started_ticks() { sed 's/.*) //' /proc/$1/stat | awk '{print $20}'; }

# The stand-in's command lines: the link the supervisor starts, then the script it runs.
standin_mark='orvel-sidecar/orvel-sidecar\|standin-service/standin.mjs'

# Prints shown, own RSS, own PSS, own processes, the stand-in's RSS and PSS, and when the stand-in
# was started (ms after exec; 0 when none was).
measure_window() {  # $1 = window name, the rest = command
  local name=$1 start pid shown spawned=0
  shift
  start=$(now_ms)
  "$@" >"$work/window.log" 2>&1 &
  pid=$!
  until xwininfo -name "$name" 2>/dev/null | grep -q 'IsViewable'; do
    sleep 0.005
    if ! kill -0 $pid 2>/dev/null; then
      echo "[bench] $* ended before its window showed:" >&2; tail -5 "$work/window.log" >&2; return 0
    fi
    if [ $(( $(now_ms) - start )) -gt 20000 ]; then
      echo "[bench] $*: no window within 20 s" >&2; kill $pid; wait $pid 2>/dev/null || true; return 0
    fi
  done
  shown=$(( $(now_ms) - start ))
  sleep 3
  local own service
  own=$(tree_pids $pid "$standin_mark")
  service=$(matching_pids $pid "$standin_mark")
  if [ -n "$service" ]; then  # from the start times of the two processes, in clock ticks
    spawned=$(( ($(started_ticks ${service%% *}) - $(started_ticks $pid)) * 1000 / $(getconf CLK_TCK) ))
  fi
  # shellcheck disable=SC2086
  echo "$shown $(sum_kib status VmRSS $own) $(sum_kib smaps_rollup Pss $own) $(echo $own | wc -w)" \
    "$(sum_kib status VmRSS $service) $(sum_kib smaps_rollup Pss $service) $spawned"
  kill -TERM $pid
  wait $pid 2>/dev/null || true
}

# The stand-in as the supervisor starts it (its own token here), exec until /api/auth/me answers
# as the user.
measure_service() {
  local out="$work/service.out" start pid port ready=""
  mkdir -p "$work/service-data"
  start=$(now_ms)
  QEL_DATA_DIR="$work/service-data" ORVEL_STANDIN_TOKEN=bench-token "$standin" >"$out" 2>/dev/null &
  pid=$!
  while [ -z "$ready" ]; do
    if ! kill -0 $pid 2>/dev/null; then echo "[bench] the stand-in ended before it was ready" >&2; return 0; fi
    if [ $(( $(now_ms) - start )) -gt 20000 ]; then
      echo "[bench] the stand-in: not ready within 20 s" >&2; kill $pid; wait $pid 2>/dev/null || true; return 0
    fi
    port=$(sed -n 's/^QEL_SIDECAR_PORT=\([0-9]*\)$/\1/p' "$out" | head -1)
    if [ -n "$port" ] && grep -q '^QEL_SIDECAR_READY' "$out" &&
       curl -sf -m 1 -H 'X-Qel-Token: bench-token' "http://127.0.0.1:$port/api/auth/me" | grep -q '"id":"user"'; then
      ready=$(( $(now_ms) - start ))
    else
      sleep 0.005
    fi
  done
  kill -TERM $pid
  wait $pid 2>/dev/null || true
  echo "$ready"
}

median() { sort -n | awk 'NF {a[++n]=$1} END {if (n) print a[int((n+1)/2)]; else print 0}'; }

declare -A results
for round in $(seq "$rounds"); do
  results[app]+="$(measure_window Orvel "$app")"$'\n'
  results[bare]+="$(measure_window bare-webview "$bare")"$'\n'
  results[sandboxed]+="$(measure_window bare-webview "$bare" --sandbox)"$'\n'
  results[service]+="$(measure_service)"$'\n'
done

column() { echo "${results[$1]}" | awk -v c="$2" 'NF {print $c}' | median; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

printf '%-34s %10s %15s %15s %10s\n' "" "shown (ms)" "idle RSS (MiB)" "idle PSS (MiB)" processes
row() { printf '%-34s %10s %15s %15s %10s\n' "$1" "$2" "$(mib "$3")" "$(mib "$4")" "$5"; }
row "orvel-app, its own processes" "$(column app 1)" "$(column app 2)" "$(column app 3)" "$(column app 4)"
row "  the stand-in service beside it" "" "$(column app 5)" "$(column app 6)" ""
row "bare WebKitGTK window" "$(column bare 1)" "$(column bare 2)" "$(column bare 3)" "$(column bare 4)"
row "bare window, sandbox on" "$(column sandboxed 1)" "$(column sandboxed 2)" "$(column sandboxed 3)" "$(column sandboxed 4)"
printf '%-34s %10s\n' "stand-in start to ready" "$(column service 1)"
printf '%-34s %10s\n' "orvel-app: stand-in started at" "$(column app 7)"

app_shown=$(column app 1)
floor=$(column sandboxed 1)
service=$(column service 1)
[ "$service" -gt "$floor" ] && floor=$service
awk -v a="$app_shown" -v f="$floor" -v ar="$(column app 2)" -v ap="$(column app 3)" \
    -v br="$(column sandboxed 2)" -v bp="$(column sandboxed 3)" 'BEGIN {
  if (f > 0) printf "\nshown / floor (the larger of the sandboxed bare window and the stand-in): %d / %d ms = %.2f\n", a, f, a / f
  if (br > 0 && bp > 0) printf "idle memory, own processes / sandboxed bare window: RSS %.2f, PSS %.2f\n", ar / br, ap / bp
}'
echo "(median of $rounds interleaved rounds; shown = exec until the window is viewable; memory 3 s after that)"
