#!/usr/bin/env bash
# The project's C++ style is .clang-format, applied by clang-format 14 (other versions format some
# constructs differently).
#   scripts/format.sh --check   lists every C++ file that does not follow it; exit 1 if there is one
#   scripts/format.sh --fix     formats every C++ file in place (`make format`)
# `make test` runs the check as the ctest test format_check. Without clang-format 14 the check
# exits 77 (ctest reports it as skipped), except in CI (CI set), where that is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:---check}"
if [ "$mode" != "--check" ] && [ "$mode" != "--fix" ]; then
  echo "usage: $0 [--check | --fix]" >&2
  exit 2
fi

tool=""
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null && "$candidate" --version | grep -q 'version 14\.'; then
    tool="$candidate"
    break
  fi
done
if [ -z "$tool" ]; then
  echo "clang-format 14 not found: scripts/install-deps.sh installs it" >&2
  if [ "$mode" = "--check" ] && [ -z "${CI:-}" ]; then exit 77; fi
  exit 1
fi

# Every C++ file of the project's source folders (build trees and fixtures hold none of ours).
mapfile -d '' files < <(find platform input decoding app tests tools bench \
  \( -name '*.cpp' -o -name '*.h' \) -type f -print0 | sort -z)

if [ "$mode" = "--fix" ]; then
  "$tool" -i --style=file "${files[@]}"
  exit 0
fi

bad=$("$tool" --dry-run --style=file "${files[@]}" 2>&1 |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
if [ -n "$bad" ]; then
  echo "These files do not follow .clang-format:"
  echo "$bad" | sed 's/^/  /'
  echo "Run \`make format\` (or scripts/format.sh --fix) to format them."
  exit 1
fi
echo "All ${#files[@]} C++ files follow .clang-format."
