#!/usr/bin/env bash
# Builds and installs the product, then shows its main job with no USB key:
# a web page drives the key through KoWsGateway and the host bridge.
#
#   scripts/demo.sh [--check | --serve] [--installed]
#
# After the build and install (scripts/build-and-install.sh; --installed
# skips it and uses what is installed), it starts the simulated key from a
# build tree of its own (build/simkey: a test facility, never installed)
# with a FAT and a GM key plugged, starts the installed gateway on it,
# serves demo/ over HTTP on 127.0.0.1 and then
#   --check  opens the page in headless Chromium and prints each step's
#            result and the path of a screenshot (the default without a
#            display); the key's own windows (the FAT key confirms key
#            generation in one) open on an X server of the demo's own, or
#   --serve  prints the page's address for a browser and waits for Ctrl-C.
# Everything it started is stopped when it ends.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=
build=1
for arg in "$@"; do
    case $arg in
        --check) mode=check ;;
        --serve) mode=serve ;;
        --installed) build=0 ;;
        *) echo "usage: $0 [--check | --serve] [--installed]" >&2; exit 2 ;;
    esac
done
[[ -z $mode ]] && { [[ -n ${DISPLAY:-} ]] && mode=serve || mode=check; }

if ((build)); then
    bash "$top/scripts/build-and-install.sh"
fi
install_dir=${KO_INSTALL_DIR:-}
if [[ -z $install_dir && -f $top/build/release/CMakeCache.txt ]]; then
    install_dir=$(sed -n 's/^KO_INSTALL_DIR:[A-Z]*=//p' "$top/build/release/CMakeCache.txt")
fi
install_dir=${install_dir:-/opt/apps/Vorelin/files/KoOrvexTools/bin/}
[[ -x $install_dir/KoWsGateway ]] || { echo "no KoWsGateway in $install_dir" >&2; exit 1; }

echo "== the simulated key (test facility, from the build tree build/simkey, not installed)"
simkey_build=$top/build/simkey
mkdir -p "$simkey_build"
{
    cmake -S "$top" -B "$simkey_build" -DCMAKE_BUILD_TYPE=Release -DKO_BUILD_TESTS=ON \
          -DKO_BUILD_BENCH=OFF
    cmake --build "$simkey_build" -j4 --target simkeyd simkeyctl simkey_usb
} >"$simkey_build/demo-build.log" 2>&1 || { tail -20 "$simkey_build/demo-build.log" >&2; exit 1; }
simkey_bin=$(sed -n 's/^SIMKEY_BIN_DIR:[A-Z]*=//p' "$simkey_build/CMakeCache.txt")
simkey_lib=$(sed -n 's/^SIMKEY_LIB_DIR:[A-Z]*=//p' "$simkey_build/CMakeCache.txt")

if [[ $mode == serve ]]; then
    run_mode=(--serve)
else
    run_mode=(--check "$top/build/demo-screenshot.png" --xvfb)
fi
exec bash "$top/scripts/demo-run.sh" --gateway "${install_dir}KoWsGateway" \
    --simkey-bin "$simkey_bin" --simkey-lib "$simkey_lib" "${run_mode[@]}"
