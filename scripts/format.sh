#!/usr/bin/env bash
# Formats the C++ sources with the tree's .clang-format. With --check it only
# reports drift and fails on it. Installs Debian's clang-format when missing;
# other clang-format releases break some lines differently.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

if ! command -v clang-format >/dev/null 2>&1; then
    log "installing clang-format"
    apt_install clang-format
fi
log "$(clang-format --version)"
mapfile -t files < <(find cpp tests/cpp benchmarks -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort)
if [ "${1:-}" = --check ]; then
    clang-format --dry-run --Werror "${files[@]}"
else
    clang-format -i "${files[@]}"
fi
