#!/usr/bin/env bash
# Builds the test configuration (sanitizers on, deliverables loaded from the
# build tree instead of the install directory) and runs every suite.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/test"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKO_SANITIZE=ON \
      -DKO_INSTALL_DIR="$build/bin/" -DKO_BUILD_BENCH=ON
cmake --build "$build" -j"$(nproc)"
cd "$build"
# Event sets left by processes of earlier runs that ended without closing.
python3 "$top/scripts/ipc-leftovers.py" || true
ctest --output-on-failure -j"$(nproc)" --timeout 300
