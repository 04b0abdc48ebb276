#!/usr/bin/env bash
# Runs the demo around a built gateway and stops everything it started when
# it ends: the simulated key with a FAT and a GM key plugged, the gateway on
# it and an HTTP server for demo/ on 127.0.0.1, then either the page in
# headless Chromium (--check: prints each step, exits 1 when one failed) or
# a wait for a browser (--serve). scripts/demo.sh runs it on the installed
# gateway, the browser tests on the build tree's.
#
#   demo-run.sh --gateway <KoWsGateway> --simkey-bin <dir> --simkey-lib <dir>
#               (--check <screenshot.png> | --serve)
#               [--xvfb] [--answer-dialog <program> <dialog.ppm>]
# --xvfb runs the gateway on an X server of the run's own (Xvfb): the key's
# windows (the FAT key's confirmation window at key generation, the PIN
# dialog) then open there and end with it, never on a person's screen.
# --answer-dialog (with --check, on the display in DISPLAY) also runs the
# page's verify with an empty PIN, whose PIN dialog the program answers with
# the simulated key's user PIN, keeping a screenshot of it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
gateway_exe= simkey_bin= simkey_lib= mode= shot=
answer=()
xvfb=0
usage() {
    echo "usage: $0 --gateway <exe> --simkey-bin <dir> --simkey-lib <dir> (--check <png> | --serve)" \
         "[--xvfb] [--answer-dialog <program> <dialog.ppm>]" >&2
    exit 2
}
while (($#)); do
    case $1 in
        --gateway) gateway_exe=$2; shift ;;
        --simkey-bin) simkey_bin=$2; shift ;;
        --simkey-lib) simkey_lib=$2; shift ;;
        --check) mode=check; shot=$2; shift ;;
        --serve) mode=serve ;;
        --xvfb) xvfb=1 ;;
        --answer-dialog) answer=("$2" 12345678 "$3"); shift 2 ;;
        *) usage ;;
    esac
    shift
done
[[ -n $gateway_exe && -n $simkey_bin && -n $simkey_lib && -n $mode ]] || usage
[[ -x $gateway_exe ]] || { echo "no gateway at $gateway_exe" >&2; exit 1; }

work=$(mktemp -d /tmp/ko-demo.XXXXXX) # 0700: also the runtime directory
pids=()
gateway=
# Whether a process runs (a zombie nobody reaps any more does not).
running() {
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]
}
# The processes that run with this demo's runtime directory: the prompt
# server that the slot service under the gateway starts is left to the
# system once it is up (its parent is no process of the demo's), and lives
# in a session of its own.
given_our_directory() {
    local p
    for p in $(ps -o pid= -u "$(id -u)"); do
        # Processes end meanwhile (ps itself among them): the error output
        # goes before the file is opened, so that such an end says nothing.
        [[ $p != "$$" ]] && tr '\0' '\n' 2>/dev/null <"/proc/$p/environ" |
            grep -qxF "XDG_RUNTIME_DIR=$work" && echo "$p"
    done
}
cleanup() {
    set +e
    # What these processes started themselves ends too, by its pid: the
    # prompt server would outlive the demo. Each process is stopped first,
    # so that it starts nothing more, and its children are listed before it
    # ends (they then pass to init).
    local started=()
    # The gateway goes first, while the key and the X server it uses still
    # run: on its signal it closes its connections and releases the key,
    # which a stopped key would hold up.
    if [[ -n $gateway ]]; then
        kill -STOP "$gateway" 2>/dev/null && started+=($(ps -o pid= --ppid "$gateway"))
        kill "$gateway" 2>/dev/null
        kill -CONT "$gateway" 2>/dev/null
        wait "$gateway" 2>/dev/null
        local rest=()
        for p in "${pids[@]}"; do
            [[ $p == "$gateway" ]] || rest+=("$p")
        done
        pids=("${rest[@]}")
    fi
    for p in "${pids[@]}"; do
        kill -STOP "$p" 2>/dev/null && started+=($(ps -o pid= --ppid "$p"))
    done
    started+=($(given_our_directory))
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill "${pids[i]}" 2>/dev/null
        kill -CONT "${pids[i]}" 2>/dev/null
        wait "${pids[i]}" 2>/dev/null
    done
    for p in "${started[@]}"; do
        kill "$p" 2>/dev/null
    done
    # Not children of this shell: watched until they are gone.
    for p in "${started[@]}"; do
        while running "$p"; do sleep 0.05; done
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if ((xvfb)); then
    # Xvfb picks a free display number and writes it to fd 3 once it listens.
    Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" >/dev/null 2>&1 &
    pids+=($!)
    until [[ $(cat "$work/display") == *[0-9]* ]]; do
        kill -0 "${pids[0]}" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
        sleep 0.05
    done
    export DISPLAY=:$(tr -dc 0-9 <"$work/display")
    echo "== an X server of its own for the key's windows: Xvfb on $DISPLAY"
fi

"$simkey_bin/simkeyd" --socket "$work/sk.sock" &
pids+=($!)
until [[ -S $work/sk.sock ]]; do
    kill -0 "${pids[-1]}" 2>/dev/null || { echo "the simulated key did not start" >&2; exit 1; }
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
    echo "($url?pin-dialog also asks for the user PIN in the key's PIN dialog)"
    wait "$gateway"
else
    echo "== $url in headless Chromium"
    /usr/bin/python3 "$top/demo/check.py" "$url" "$shot" "${answer[@]}"
fi
