#!/usr/bin/env bash
# The demo's ending: scripts/demo-run.sh (what scripts/demo.sh runs once the
# product is built and installed) serving the page on a display that stays,
# as a person's screen does; a verify with an empty PIN makes the slot
# service under the gateway start the prompt server for its PIN dialog; then
# the demo is stopped. Once it has returned, ps must show no process of the
# demo's own or of the product: every process it started carries a mark in
# its environment; nor has the demo printed an error line on its way out.
#   cleanup_test.sh --gateway <exe> --simkey-bin <dir> --simkey-lib <dir>
# Run in a network namespace of its own (unshare -rn): the gateway's fixed
# port never meets another run's.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
ip link set lo up
work=$(mktemp -d /tmp/ko-demo-end.XXXXXX)
mark=KO_DEMO_RUN=$(basename "$work")
xvfb= demo= asker=
finish() {
    set +e
    [[ -n $asker ]] && kill "$asker" 2>/dev/null && wait "$asker" 2>/dev/null
    [[ -n $demo ]] && kill "$demo" 2>/dev/null && wait "$demo" 2>/dev/null
    [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap finish EXIT

# The display that stays: Xvfb picks a free number and writes it to fd 3.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
until [[ $(cat "$work/display") == *[0-9]* ]]; do
    kill -0 "$xvfb" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
    sleep 0.05
done
export DISPLAY=:$(tr -dc 0-9 <"$work/display")

env "$mark" bash "$top/scripts/demo-run.sh" "$@" --serve >"$work/demo.out" 2>&1 &
demo=$!
until grep -q "Ctrl-C stops everything" "$work/demo.out"; do
    kill -0 "$demo" 2>/dev/null || { cat "$work/demo.out" >&2; echo "the demo did not start" >&2; exit 1; }
    sleep 0.05
done

# The PIN dialog of the GM key, left open.
/usr/bin/python3 -c '
import asyncio, json, websockets
async def ask():
    async with websockets.connect("ws://127.0.0.1:8666") as ws:
        await ws.send(json.dumps({"Type": "koKeyVerifyPin", "KeySn": "KOGMT02",
                                  "PinType": "1", "Pin": ""}))
        await ws.recv()
asyncio.run(ask())' >/dev/null 2>&1 &
asker=$!
# xdotool waits for the window itself (--sync).
timeout 300 xdotool search --sync --onlyvisible --classname KoPromptUI >/dev/null ||
    { echo "no prompt window" >&2; exit 1; }
echo "the prompt server shows the PIN dialog"

kill "$demo"
wait "$demo" || true
demo=

# It ends with its results: its stop says nothing of the processes that
# ended meanwhile, nor the shell of a line that failed.
noise=$(grep -E 'demo-run\.sh: line [0-9]+:|/proc/[0-9]+/' "$work/demo.out" || true)
if [[ -n $noise ]]; then
    echo "the demo's stop printed $(wc -l <<<"$noise") error lines, the first ones:" >&2
    head -5 <<<"$noise" >&2
    exit 1
fi
echo "the demo's stop printed no error"

left=$(ps -e e -o pid=,args= | awk -v mark="$mark" -v self=$$ \
       'index($0, " " mark " ") && $1 != self { print }')
if [[ -n $left ]]; then
    echo "left running after the demo:" >&2
    echo "$left" | cut -c1-200 >&2
    # Ended here so that nothing outlives the test either.
    for pid in $(echo "$left" | awk '{ print $1 }'); do kill "$pid" 2>/dev/null; done
    exit 1
fi
echo "nothing of the demo is left"
