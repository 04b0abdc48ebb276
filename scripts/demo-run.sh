#!/usr/bin/env bash
# Runs the demo around a built gateway and stops everything it started when
# it ends: the simulated key with a FAT and a GM key plugged, the gateway on
# it and an HTTP server for demo/ on 127.0.0.1, then either the page in
# headless Chromium (--check: prints each step, exits 1 when one failed) or
# a wait for a browser (--serve). scripts/demo.sh runs it on the installed
# gateway, the browser test on the build tree's.
#
#   demo-run.sh --gateway <KoWsGateway> --simkey-bin <dir> --simkey-lib <dir>
#               (--check <screenshot.png> | --serve)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
gateway_exe= simkey_bin= simkey_lib= mode= shot=
usage() {
    echo "usage: $0 --gateway <exe> --simkey-bin <dir> --simkey-lib <dir> (--check <png> | --serve)" >&2
    exit 2
}
while (($#)); do
    case $1 in
        --gateway) gateway_exe=$2; shift ;;
        --simkey-bin) simkey_bin=$2; shift ;;
        --simkey-lib) simkey_lib=$2; shift ;;
        --check) mode=check; shot=$2; shift ;;
        --serve) mode=serve ;;
        *) usage ;;
    esac
    shift
done
[[ -n $gateway_exe && -n $simkey_bin && -n $simkey_lib && -n $mode ]] || usage
[[ -x $gateway_exe ]] || { echo "no gateway at $gateway_exe" >&2; exit 1; }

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
until [[ -S $work/sk.sock ]]; do
    kill -0 "${pids[0]}" 2>/dev/null || { echo "the simulated key did not start" >&2; exit 1; }
    sleep 0.05
done
ctl() { "$simkey_bin/simkeyctl" --socket "$work/sk.sock" "$@" >/dev/null; }
ctl plug serial=KOFATT01 pid=c025 ifaces=hid cos=vendor
ctl plug serial=KOGMT02 pid=3125 ifaces=ccid cos=gm
echo "   plugged: FAT key KOFATT01 (HID), GM key KOGMT02 (CCID)"

echo "== the gateway: $gateway_exe on ws://127.0.0.1:8666"
SIMKEY_SOCKET=$work/sk.sock LD_LIBRARY_PATH=$simkey_lib XDG_RUNTIME_DIR=$work \
    "$gateway_exe" &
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
    echo "== $url in headless Chromium"
    /usr/bin/python3 "$top/demo/check.py" "$url" "$shot"
fi
