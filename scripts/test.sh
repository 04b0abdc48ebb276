#!/usr/bin/env bash
# Builds the test configuration (sanitizers on, deliverables loaded from the
# build tree instead of the install directory) and runs every suite.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/test"
# CI builds from scratch on two cores: sources in batches (one parse of the
# common headers a batch) and line tables only for debug information, which
# keeps file and line in sanitizer reports and backtraces. A developer's
# build keeps one object a source (fast rebuilds) and full debug information.
fresh=()
if [ "${CI:-}" = true ]; then
  fresh=(-DKO_UNITY_BUILD=ON -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
fi
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKO_SANITIZE=ON \
      -DKO_INSTALL_DIR="$build/bin/" -DKO_BUILD_BENCH=ON "${fresh[@]}"
cmake --build "$build" -j"$(nproc)"
cd "$build"
# A build that has not run the suite yet has no test costs of its own: it
# starts from the checked-in ones, so that the longest tests start first and
# none is left running alone at the end. CTest keeps them up to date.
costs="$build/Testing/Temporary/CTestCostData.txt"
if [ ! -s "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  { cat "$top/tests/ctest-cost-hint.txt"; echo ---; } >"$costs"
fi
# Event sets left by processes of earlier runs that ended without closing.
python3 "$top/scripts/ipc-leftovers.py" || true
rc=0
ctest --output-on-failure -j"$(nproc)" --timeout 300 || rc=$?
if [ "$rc" -ne 0 ]; then
  # Repeated last, where a short view of the log shows why each test failed.
  python3 "$top/scripts/failure-digest.py" Testing/Temporary/LastTest.log || true
fi
exit "$rc"
