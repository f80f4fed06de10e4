#!/usr/bin/env bash
# tools/format-code.sh [--check]
# Lays out every C++ file as .clang-format says, or with --check only fails when one is not.
# Always clang-format 14, the version Debian 12 ships, since each version lays some code out
# its own way.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=(-i)
[ "${1:-}" = "--check" ] && mode=(--dry-run --Werror)
find src tests tools bench \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z |
    xargs -0 clang-format-14 "${mode[@]}"
