#!/usr/bin/env bash
# Checks that the C++ sources keep .clang-format; prints each file that does not and exits 1.
# With --fix it formats them in place instead. Usage: scripts/format-check.sh [--fix]
# The formatter is pinned: another major version formats some constructs differently.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter=clang-format-14
if ! command -v "$formatter" >/dev/null; then
  echo "$formatter is not installed (Debian package clang-format-14; scripts/setup.sh installs it)" >&2
  exit 1
fi
mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
if [ "${1:-}" = --fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 32 "$formatter" -i --style=file
  exit 0
fi
# One formatter run per file, so that a file is named whole whatever runs beside it. --Werror turns
# "would change" into a failure; a formatter that fails for another reason names its file too.
mapfile -t unformatted < <(printf '%s\0' "${files[@]}" |
  xargs -0 -P "$(nproc)" -I{} sh -c '"$0" --style=file --dry-run --Werror "$1" >/dev/null 2>&1 || echo "$1"' \
    "$formatter" {} | sort)
if ((${#unformatted[@]})); then
  printf '%s\n' "${unformatted[@]}"
  echo "${#unformatted[@]} of ${#files[@]} C++ files differ from .clang-format;" \
    "scripts/format-check.sh --fix formats them" >&2
  exit 1
fi
echo "all ${#files[@]} C++ files keep .clang-format"
