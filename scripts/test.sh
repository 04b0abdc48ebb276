#!/usr/bin/env bash
# Builds the test configuration (sanitizers on, deliverables loaded from the
# build tree instead of the install directory) and runs every suite; then
# runs the tests that search memory for secrets once more on an optimized
# build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/test"
# CI builds from scratch on two cores: sources in batches (one parse of the
# common headers a batch) and line tables only for debug information, which
# keeps file and line in sanitizer reports and backtraces. A developer's
# build keeps one object a source (fast rebuilds) and full debug information.
unity=()
fresh=()
if [ "${CI:-}" = true ]; then
  unity=(-DKO_UNITY_BUILD=ON)
  fresh=("${unity[@]}" -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
fi

# Runs CTest in a build tree (further arguments select the tests); returns
# its status, with the reasons of the failures repeated last.
run_ctest() {
  local tree=$1
  shift
  # A build that has not run the suite yet has no test costs of its own: it
  # starts from the checked-in ones, so that the longest tests start first
  # and none is left running alone at the end. CTest keeps them up to date.
  local costs="$tree/Testing/Temporary/CTestCostData.txt"
  if [ ! -s "$costs" ]; then
    mkdir -p "$(dirname "$costs")"
    { cat "$top/tests/ctest-cost-hint.txt"; echo ---; } >"$costs"
  fi
  local rc=0
  (cd "$tree" && ctest --output-on-failure -j"$(nproc)" --timeout 300 "$@") || rc=$?
  if [ "$rc" -ne 0 ]; then
    # Repeated last, where a short view of the log shows why each test failed.
    python3 "$top/scripts/failure-digest.py" "$tree/Testing/Temporary/LastTest.log" || true
  fi
  return "$rc"
}

cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKO_SANITIZE=ON \
      -DKO_INSTALL_DIR="$build/bin/" -DKO_BUILD_BENCH=ON "${fresh[@]}"
cmake --build "$build" -j"$(nproc)"
# Event sets left by processes of earlier runs that ended without closing.
python3 "$top/scripts/ipc-leftovers.py" || true
rc=0
run_ctest "$build" || rc=$?

# The tests that search the host bridge's and the gateway's memory for
# PINs and data once the work is done, on the build users run: optimized,
# without sanitizers. What the optimizer leaves in registers and on the
# stack is not what a debug build leaves. And the unload tests, whose
# figures of the whole address space only an allocator that gives memory
# back can show, and OpenSSL's engine, which finalises the module from its
# exit handler. Only their programs are built.
optimized="$top/build/optimized"
cmake -S "$top" -B "$optimized" -DCMAKE_BUILD_TYPE=Release -DKO_BUILD_BENCH=OFF \
      -DKO_INSTALL_DIR="$optimized/bin/" "${unity[@]}"
cmake --build "$optimized" -j"$(nproc)" --target test_run_dir host_bridge_tests \
      host_bridge_e2e_tests host_bridge_unload_tests KoWsGateway KoHostBridge KoTokenCore \
      simkey_usb simkeyd simkeyctl ui_script_server
run_ctest "$optimized" \
  -R '^(HostWipe\.|Keys/PinWipe\.|ws_gateway\.Memory$|Unload\.|pkcs11\.client\.openssl-engine$)' ||
  rc=$?
exit "$rc"
