#!/usr/bin/env bash
# Every C and C++ file the repository tracks is laid out as .clang-format
# says; names each file that is not. Usage: tools/check-format.sh [ROOT]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
command -v clang-format >/dev/null || { echo "clang-format is not installed (tools/deps.sh test installs it)" >&2; exit 1; }
git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | xargs -0 -r clang-format --dry-run -Werror
echo "layout: every tracked C and C++ file as .clang-format says"
