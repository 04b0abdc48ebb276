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
#            display), or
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

work=$(mktemp -d /tmp/ko-demo.XXXXXX) # 0700: also the runtime directory
pids=()
cleanup() {
    set +e
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null
        wait "${pids[i]}" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$simkey_bin/simkeyd" --socket "$work/sk.sock" &
pids+=($!)
until [[ -S $work/sk.sock ]]; do sleep 0.05; done
ctl() { "$simkey_bin/simkeyctl" --socket "$work/sk.sock" "$@" >/dev/null; }
ctl plug serial=KOFATT01 pid=c025 ifaces=hid cos=vendor
ctl plug serial=KOGMT02 pid=3125 ifaces=ccid cos=gm
echo "   plugged: FAT key KOFATT01 (HID), GM key KOGMT02 (CCID)"

echo "== the gateway: ${install_dir}KoWsGateway on ws://127.0.0.1:8666"
SIMKEY_SOCKET=$work/sk.sock LD_LIBRARY_PATH=$simkey_lib XDG_RUNTIME_DIR=$work \
    "${install_dir}KoWsGateway" &
gateway=$!
pids+=($gateway)
until ss -Hltn 'sport = :8666' | grep '127.0.0.1:8666' >/dev/null; do
    kill -0 "$gateway" 2>/dev/null || { echo "the gateway did not start (port 8666 taken?)" >&2; exit 1; }
    sleep 0.05
done

echo "== the demo page over HTTP on 127.0.0.1"
/usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$top/demo" \
    >"$work/http.log" 2>&1 &
pids+=($!)
until grep -q "port" "$work/http.log" 2>/dev/null; do sleep 0.05; done
port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/http.log" | head -1)
url="http://127.0.0.1:$port/index.html"

if [[ $mode == serve ]]; then
    echo "open $url in a browser on this machine; Ctrl-C stops everything"
    wait "$gateway"
else
    shot=$top/build/demo-screenshot.png
    echo "== $url in headless Chromium"
    /usr/bin/python3 "$top/demo/check.py" "$url" "$shot"
fi
