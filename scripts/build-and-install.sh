#!/usr/bin/env bash
# Sets up the machine, builds the release configuration and installs the
# deliverables into the install directory.
#
# Environment (optional; otherwise the build directory's cached settings):
#   KO_INSTALL_DIR  install directory (default /opt/apps/Vorelin/files/KoOrvexTools/bin/)
#   KO_MAKER_KEYS   file with the key makers' verification values (README.md)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/release"
bash "$top/scripts/install-deps.sh"
settings=()
if [[ -n ${KO_INSTALL_DIR:-} ]]; then
    # The deliverables find each other by this prefix: it ends with a slash.
    settings+=("-DKO_INSTALL_DIR=$(realpath -m "$KO_INSTALL_DIR")/")
fi
if [[ -n ${KO_MAKER_KEYS:-} ]]; then
    settings+=("-DKO_MAKER_KEYS=$(realpath "$KO_MAKER_KEYS")")
fi
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKO_BUILD_TESTS=OFF -DKO_BUILD_BENCH=OFF \
      "${settings[@]}"
cmake --build "$build" -j"$(nproc)"
cmake --install "$build"
