#!/usr/bin/env bash
# Sets up the machine, builds the release configuration and installs the
# deliverables into the configured install directory.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=Release -DKO_BUILD_TESTS=OFF
cmake --build "$top/build/release" -j"$(nproc)"
cmake --install "$top/build/release"
