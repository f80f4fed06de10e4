#!/usr/bin/env bash
# Installs what is missing, builds from scratch in build/ and runs every test.
set -euo pipefail
cd "$(dirname "$0")"

tools/install-packages.sh
rm -rf build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel "$(nproc)"
QT_QPA_PLATFORM=offscreen ctest --test-dir build --output-on-failure --parallel "$(nproc)"
