#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test. Usage:
#   scripts/test.sh [STAGE...]
# with the stages, in the order they run when none is named:
#   format       whether the sources keep their format (.clang-format, Prettier)
#   node18       the front-end build with Debian's Node 18 first on PATH
#   native       the build, C++ (CTest, under a virtual display and a private session bus) and the
#                crash harness called before every call of its seam
#   sanitizers   the sanitizer build and its C++ tests, with short fuzz runs
#   web-lint     ESLint over the front end and the stand-in (hooks, types, import boundaries)
#   web-unit     the front end's unit tests
#   web-browser  the front end's browser tests in Chromium, on the front end the build made
# Under CI (CI=true) a test whose prerequisite is missing fails; the summary at the end names every
# test that was skipped, with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

all=(format node18 native sanitizers web-lint web-unit web-browser)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=("${all[@]}")
for stage in "${stages[@]}"; do
  case "$stage" in
    node18 | native | sanitizers | web-lint | web-unit | web-browser | format) ;;
    *) echo "unknown stage '$stage'; the stages are: ${all[*]} format" >&2; exit 2 ;;
  esac
done

mkdir -p artifacts
rm -f artifacts/ctest-*.xml artifacts/ctest-*failed.log artifacts/vitest.json artifacts/vitest.log \
  artifacts/playwright.json

scripts/setup.sh
# The front-end build, the stand-in and the browser tests run on the Node the setup settled on.
PATH="$(scripts/node.sh):$PATH"
export PATH
export ORVEL_ARTIFACTS="$root/artifacts"

status=0
failed=()

stage_node18() {
  echo "== front-end build with Debian's Node 18 first on PATH"
  scripts/check-node18.sh build-node18 || { status=1; failed+=("front-end build with Node 18"); }
}

stage_native() {
  echo "== build"
  scripts/build.sh build --preset ci

  echo "== C++ tests"
  scripts/gui-session.sh \
    ctest --test-dir build -j "$jobs" --output-on-failure --no-tests=error \
      --output-junit "$root/artifacts/ctest-build.xml" || {
      status=1; failed+=("C++ tests")
      cp build/Testing/Temporary/LastTestsFailed.log artifacts/ctest-failed.log 2>/dev/null || true; }

  echo "== crash harness, killed and powered off before every call of the seam"
  ORVEL_CRASH_EVERY_CALL=1 ctest --test-dir build -R "CrashHarness.A(Kill|PowerCutBefore)" -j "$jobs" \
    --output-on-failure --no-tests=error --output-junit "$root/artifacts/ctest-crash-every-call.xml" ||
    { status=1; failed+=("crash harness"); }
}

stage_sanitizers() {
  echo "== sanitizer and fuzz build"
  scripts/build.sh build-asan --preset sanitizers

  echo "== C++ tests under ASan+UBSan, with short fuzz runs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure --no-tests=error \
      --output-junit "$root/artifacts/ctest-build-asan.xml" || {
      status=1; failed+=("sanitizer tests")
      cp build-asan/Testing/Temporary/LastTestsFailed.log artifacts/ctest-asan-failed.log 2>/dev/null || true; }
}

stage_web_lint() {
  echo "== front end lint"
  (cd web && npm run --silent lint) || { status=1; failed+=("front end lint"); }
  (cd tools/standin-service && npm run --silent lint) || { status=1; failed+=("stand-in lint"); }
}

stage_web_unit() {
  echo "== front end unit tests"
  (cd web && npx vitest run --reporter=default --reporter=json --outputFile.json="$root/artifacts/vitest.json") 2>&1 |
    tee artifacts/vitest.log || { status=1; failed+=("front end unit tests"); }
}

stage_web_browser() {
  echo "== browser tests (Chromium)"
  # The browser tests serve the front end the build embeds; a build that is up to date leaves it.
  if [ ! -f build/build.ninja ]; then cmake --preset ci >/dev/null; fi
  cmake --build build --target orvel_web_assets -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}" &&
    (cd web && ORVEL_WEB_DIST="$root/build/web-dist" CI=1 \
      PLAYWRIGHT_JSON_OUTPUT_FILE="$root/artifacts/playwright.json" npx playwright test --reporter=list,json) ||
    { status=1; failed+=("browser tests"); }
}

stage_format() {
  echo "== format"
  scripts/format-check.sh || { status=1; failed+=("C++ format"); }
  scripts/format.sh check || { status=1; failed+=("front end format"); }
}

for stage in "${stages[@]}"; do
  "stage_${stage//-/_}"
done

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
