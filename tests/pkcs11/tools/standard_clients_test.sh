#!/usr/bin/env bash
# The Debian PKCS#11 clients against the installed module and simulated keys.
# Usage: standard_clients_test.sh <simkey bin dir> <simkey lib dir> <module> pkcs11-tool|p11tool
# A FAT key (HID) and a GM key (CCID) are plugged into a private simulated
# key daemon; the client runs with the stand-in libusb and a runtime
# directory of its own, and its output must show both tokens. On each token
# the client then writes an RSA key and its certificate (container "Bank",
# signature key pair), lists the objects with and without the login, and
# reads the certificate back, which must equal the one written.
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
ctl button serial=KOFATT01 mode=press after-polls=1 >/dev/null # the FAT key's confirmations
tokens=("SimKey" "SimKey GM Token")
pin=12345678
id_hex=42616e6b2331 # "Bank#1": container Bank, signature key pair

# The key and certificate the clients write.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
    -subj "/CN=Bank client" -days 30 2>/dev/null
openssl x509 -in "$work/cert.pem" -outform DER -out "$work/cert.der"
openssl rsa -in "$work/key.pem" -outform DER -out "$work/key.der" 2>/dev/null

export XDG_RUNTIME_DIR=$work LD_LIBRARY_PATH=$lib
# A module built with the sanitizers needs their runtimes first in the
# client; the client's own leaks are not this module's to report.
if ldd "$module" | grep libasan >/dev/null; then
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
expect_not() { # expect_not <output file> <fixed text>...
    local out=$1
    shift
    for text in "$@"; do
        if grep -qF -- "$text" "$out"; then
            echo "unexpected in the output: $text"
            fail=1
        fi
    done
}
run() { # run <output file> <command...>: the output kept and shown
    local out=$1
    shift
    "$@" >"$out" 2>&1 || { cat "$out"; echo "failed: $*"; exit 1; }
    cat "$out"
}
same_cert() { # same_cert <DER file> <what>
    if cmp -s "$1" "$work/cert.der"; then
        echo "$2: the certificate read back equals the one written"
    else
        echo "$2: the certificate read back differs from the one written"
        fail=1
    fi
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
    [[ $(grep "token flags" "$work/out" | grep "login required, rng" |
        grep -c "token initialized, PIN initialized") == 2 ]] ||
        { echo "both tokens should ask for the login"; fail=1; }
    for t in "${tokens[@]}"; do
        echo "=== $t"
        tool=(pkcs11-tool --module "$module" --token-label "$t")
        run "$work/out" "${tool[@]}" --login --pin $pin --write-object "$work/key.der" \
            --type privkey --id $id_hex --label Bank
        run "$work/out" "${tool[@]}" --login --pin $pin --write-object "$work/cert.der" \
            --type cert --id $id_hex --label Bank
        run "$work/public" "${tool[@]}" -O
        expect "$work/public" "Certificate Object; type = X.509 cert" "Public Key Object; RSA" \
            "label:      Bank" "ID:         $id_hex" "subject:    DN: CN=Bank client"
        expect_not "$work/public" "Private Key Object"
        run "$work/all" "${tool[@]}" -O --login --pin $pin
        expect "$work/all" "Private Key Object; RSA" "Access:     sensitive"
        rm -f "$work/read.der"
        run "$work/out" "${tool[@]}" --read-object --type cert --id $id_hex -o "$work/read.der"
        same_cert "$work/read.der" "$t"
    done
    ;;
p11tool)
    p11tool --provider "$module" --list-tokens >"$work/out" 2>&1 || { cat "$work/out"; exit 1; }
    cat "$work/out"
    expect "$work/out" "serial=KOFATT01" "serial=KOGMT02" "Manufacturer: Vorelin" \
        "Type: Hardware token"
    export GNUTLS_PIN=$pin
    for t in "${tokens[@]}"; do
        echo "=== $t"
        url="pkcs11:token=${t// /%20}"
        tool=(p11tool --provider "$module")
        run "$work/out" "${tool[@]}" --login --write --load-privkey "$work/key.pem" \
            --label Bank --id $id_hex "$url"
        run "$work/out" "${tool[@]}" --login --write --load-certificate "$work/cert.pem" \
            --label Bank --id $id_hex "$url"
        run "$work/public" "${tool[@]}" --list-all "$url"
        expect "$work/public" "Type: X.509 Certificate (RSA-2048)" "Type: Public key (RSA-2048)" \
            "Label: Bank" "ID: 42:61:6e:6b:23:31"
        expect_not "$work/public" "Type: Private key"
        run "$work/all" "${tool[@]}" --login --list-all "$url"
        expect "$work/all" "Type: Private key (RSA-2048)"
        run "$work/exported.pem" "${tool[@]}" --export "$url;object=Bank;type=cert"
        openssl x509 -in "$work/exported.pem" -outform DER -out "$work/read.der"
        same_cert "$work/read.der" "$t"
    done
    ;;
*)
    echo "unknown client $client"
    exit 2
    ;;
esac
exit $fail
