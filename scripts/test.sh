#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test: the front-end build with
# Debian's Node 18 first on PATH, C++ (CTest, under a virtual display and a private session bus), the
# sanitizer build with short fuzz runs, the front end's lint, unit tests and browser tests in Chromium.
# Under CI (CI=true) a test whose prerequisite is missing fails; the summary at the end names every
# test that was skipped, with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
mkdir -p artifacts
rm -f artifacts/ctest-*.xml artifacts/vitest.json artifacts/playwright.json

scripts/setup.sh
# The front-end build, the stand-in and the browser tests run on the Node the setup settled on.
PATH="$(scripts/node.sh):$PATH"
export PATH

status=0
failed=()
# Set to yes once the whole tree has been reformatted with scripts/format.sh write.
format_checked=no
echo "== front-end build with Debian's Node 18 first on PATH"
scripts/check-node18.sh build-node18 || { status=1; failed+=("front-end build with Node 18"); }

echo "== build"
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== sanitizer and fuzz build"
CC=clang-19 CXX=clang++-19 scripts/build.sh build-asan \
  -DCMAKE_BUILD_TYPE=Debug -DORVEL_GUI=OFF -DORVEL_SANITIZE=ON -DORVEL_FUZZ=ON -DORVEL_BENCH=OFF

echo "== C++ tests"
export ORVEL_ARTIFACTS="$root/artifacts"
# Without a GPU, WebKit composites through Mesa's software GL, whose shader compiler crashes the
# web process now and then when several of its threads compile at once; the pages then render on
# the CPU, which is all a virtual display offers anyway.
export WEBKIT_DISABLE_COMPOSITING_MODE=1
# The session bus inherits the display, so services it starts for the GUI tests can use it.
# The desktop portal is started before the tests: GTK asks for it when an application starts, and
# a portal still starting then can hold that start for D-Bus's 25-second time-out.
xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash -c '
  dbus-send --session --print-reply --reply-timeout=60000 --dest=org.freedesktop.portal.Desktop \
    /org/freedesktop/portal/desktop org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1 || true
  exec "$@"' warm-portal \
  ctest --test-dir build -j "$jobs" --output-on-failure --no-tests=error \
    --output-junit "$root/artifacts/ctest-build.xml" ||
  { status=1; failed+=("C++ tests"); cp build/Testing/Temporary/LastTestsFailed.log artifacts/ctest-failed.log 2>/dev/null || true; }

echo "== crash harness, killed and powered off before every call of the seam"
ORVEL_CRASH_EVERY_CALL=1 ctest --test-dir build -R "CrashHarness.A(Kill|PowerCutBefore)" -j "$jobs" \
  --output-on-failure --no-tests=error --output-junit "$root/artifacts/ctest-crash-every-call.xml" ||
  { status=1; failed+=("crash harness"); }

echo "== C++ tests under ASan+UBSan, with short fuzz runs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure --no-tests=error \
    --output-junit "$root/artifacts/ctest-build-asan.xml" || {
    status=1; failed+=("sanitizer tests")
    cp build-asan/Testing/Temporary/LastTestsFailed.log artifacts/ctest-asan-failed.log 2>/dev/null || true; }

echo "== front end lint"
(cd web && npm run --silent lint) || { status=1; failed+=("front end lint"); }
(cd tools/standin-service && npm run --silent lint) || { status=1; failed+=("stand-in lint"); }
# Prettier's check joins once the tree has been reformatted in one step (scripts/format.sh write).
if [ "$format_checked" = yes ]; then
  scripts/format.sh check || { status=1; failed+=("format check"); }
fi

echo "== front end unit tests"
(cd web && npx vitest run --reporter=default --reporter=json --outputFile.json="$root/artifacts/vitest.json") 2>&1 |
  tee artifacts/vitest.log || { status=1; failed+=("front end unit tests"); }

echo "== browser tests (Chromium)"
(cd web && npm run build --silent &&
  CI=1 PLAYWRIGHT_JSON_OUTPUT_FILE="$root/artifacts/playwright.json" npx playwright test --reporter=list,json) ||
  { status=1; failed+=("browser tests"); }

# The summary comes last so that the tail of a long log names what was skipped and what failed.
node scripts/skipped-tests.mjs artifacts/ctest-build.xml artifacts/ctest-crash-every-call.xml \
  artifacts/ctest-build-asan.xml artifacts/vitest.json artifacts/playwright.json || true
if [ "$status" -eq 0 ]; then
  echo "all test suites passed"
else
  for f in artifacts/ctest-failed.log artifacts/ctest-asan-failed.log; do
    if [ -s "$f" ]; then echo "failed in $f:"; cat "$f"; fi
  done
  grep -E "^ *(FAIL|×) " artifacts/vitest.log 2>/dev/null | head -20 || true
  echo "some test suites failed: ${failed[*]}"
fi
exit "$status"
