#!/usr/bin/env bash
# The Debian PKCS#11 clients against the installed module and simulated keys.
# Usage: standard_clients_test.sh <simkey bin dir> <simkey lib dir> <module> pkcs11-tool|p11tool
# A FAT key (HID) and a GM key (CCID) are plugged into a private simulated
# key daemon; the client runs with the stand-in libusb and a runtime
# directory of its own, and its output must show both tokens.
set -euo pipefail
bin=$1 lib=$2 module=$3 client=$4

work=$(mktemp -d /tmp/ko-p11-clients.XXXXXX) # 0700: also the runtime directory
daemon=
cleanup() {
    [[ -n $daemon ]] && kill "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

"$bin/simkeyd" --socket "$work/sk.sock" &
daemon=$!
for _ in $(seq 100); do [[ -S $work/sk.sock ]] && break; sleep 0.05; done
export SIMKEY_SOCKET=$work/sk.sock
ctl() { "$bin/simkeyctl" --socket "$work/sk.sock" "$@"; }
ctl plug serial=KOFATT01 pid=c025 ifaces=hid cos=vendor >/dev/null
ctl plug serial=KOGMT02 pid=3125 ifaces=ccid cos=gm >/dev/null

export XDG_RUNTIME_DIR=$work LD_LIBRARY_PATH=$lib
# A module built with the sanitizers needs their runtimes first in the
# client; the client's own leaks are not this module's to report.
if ldd "$module" | grep -q libasan; then
    export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
    export ASAN_OPTIONS=detect_leaks=0
fi

fail=0
expect() { # expect <output file> <fixed text>...
    local out=$1
    shift
    for text in "$@"; do
        if ! grep -qF -- "$text" "$out"; then
            echo "missing in the output: $text"
            fail=1
        fi
    done
}

case $client in
pkcs11-tool)
    pkcs11-tool --module "$module" -I -L -T -M >"$work/out" 2>&1 || { cat "$work/out"; exit 1; }
    cat "$work/out"
    expect "$work/out" "Cryptoki version 2.20" "Manufacturer     Vorelin" \
        "Library          Vorelin PKCS11 library (ver 1.2)" \
        "serial num         : KOFATT01" "serial num         : KOGMT02" \
        "token manufacturer : Vorelin" "pin min/max        : 6/16" \
        "SHA-1, hw, digest" "RSA-PKCS, keySize={1024,4096}, hw, encrypt, decrypt" \
        "ECDSA-KEY-PAIR-GEN, hw, generate_key_pair"
    [[ $(grep -c "token label" "$work/out") == 2 ]] || { echo "two tokens expected"; fail=1; }
    ;;
p11tool)
    p11tool --provider "$module" --list-tokens >"$work/out" 2>&1 || { cat "$work/out"; exit 1; }
    cat "$work/out"
    expect "$work/out" "serial=KOFATT01" "serial=KOGMT02" "Manufacturer: Vorelin" \
        "Type: Hardware token"
    ;;
*)
    echo "unknown client $client"
    exit 2
    ;;
esac
exit $fail
