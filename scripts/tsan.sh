#!/usr/bin/env bash
# Builds the suites where threads and processes share keys, locks and the
# log ring with ThreadSanitizer, and runs them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/tsan"
suites=(runtime_tests device_tests device_e2e_tests slot_e2e_tests slot_system_tests pkcs11_tests
        skf_e2e_tests manager_model_tests manager_e2e_tests)
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKO_TSAN=ON -DKO_BUILD_BENCH=OFF \
      -DKO_INSTALL_DIR="$build/bin/"
cmake --build "$build" -j"$(nproc)" --target "${suites[@]}"
cd "$build"
# Event sets left by processes of earlier runs that ended without closing.
python3 "$top/scripts/ipc-leftovers.py" || true
label=$(IFS='|'; echo "^(${suites[*]})\$")
TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$top/scripts/tsan.supp ${TSAN_OPTIONS:-}" \
    ctest --output-on-failure -j"$(nproc)" --timeout 300 -L "$label"
