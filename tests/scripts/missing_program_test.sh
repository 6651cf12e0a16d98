#!/usr/bin/env bash
# A test whose program is missing: the desktop companion's window test on a PATH without wmctrl, run
# through CTest as scripts/test.sh runs it. Outside CI it is skipped and the summary of the run names
# it with the missing program; under CI (CI=true) it fails, naming the program.
# Usage: missing_program_test.sh SCRIPTS_DIR CTEST_DIR CTEST
set -euo pipefail
scripts=$1 tests=$2 ctest=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
node=$(command -v node)

mkdir "$work/bin"
for program in Xvfb openbox xprop xwininfo xdotool node; do
  if path=$(command -v "$program"); then ln -s "$path" "$work/bin/$program"; fi
done
filter='^CompanionGui\.FloatsAboveFollowsThePolicyAndRemembersADragAcrossStarts$'
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

status=0
env -u CI PATH="$work/bin" "$ctest" --test-dir "$tests" -R "$filter" --no-tests=error \
  --output-junit "$work/skipped.xml" >"$work/ctest.log" 2>&1 || status=$?
summary=$("$node" "$scripts/skipped-tests.mjs" "$work/skipped.xml")
echo "$summary"
[ "$status" -eq 0 ] || fail "outside CI the run failed: $(cat "$work/ctest.log")"
grep -q "CompanionGui.FloatsAboveFollowsThePolicyAndRemembersADragAcrossStarts: missing prerequisite: wmctrl$" \
  <<<"$summary" || fail "the summary does not name the skip and its reason"

status=0
CI=true PATH="$work/bin" "$ctest" --test-dir "$tests" -R "$filter" --no-tests=error --output-on-failure \
  >"$work/ctest.log" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "under CI the run passed: $(cat "$work/ctest.log")"
grep -q "missing prerequisite: wmctrl" "$work/ctest.log" || fail "under CI the failure does not name wmctrl: $(cat "$work/ctest.log")"
grep -q "Failed" "$work/ctest.log" || fail "under CI the test is not counted as failed: $(cat "$work/ctest.log")"
rm -rf "$tests/Testing"
[ "$failures" -eq 0 ]
