# Sourced by the client scripts: a private simulated key daemon with a FAT key
# (HID) and a GM key (CCID) plugged, the stand-in libusb and a runtime
# directory of the script's own, the scripted prompt server when given (the
# vendor key shows a window while it makes a key pair), and the step helpers.
# Expects: bin (simkey tools), lib (stand-in libusb), module, and optionally
# promptServer; sets work (0700, removed at exit), pin, tokens.
work=$(mktemp -d /tmp/ko-p11-clients.XXXXXX) # 0700: also the runtime directory
daemon= prompt=
cleanup() { # each step whatever the one before gave
    if [[ -n $prompt ]]; then kill "$prompt" 2>/dev/null; wait "$prompt" 2>/dev/null; fi
    if [[ -n $daemon ]]; then kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; fi
    rm -rf "$work"
}
trap cleanup EXIT

"$bin/simkeyd" --socket "$work/sk.sock" &
daemon=$!
# Until the daemon listens or ends; a loaded machine may take seconds.
until [[ -S $work/sk.sock ]]; do
    kill -0 "$daemon" 2>/dev/null || { echo "the simulated key did not start" >&2; exit 1; }
    sleep 0.05
done
export SIMKEY_SOCKET=$work/sk.sock
ctl() { "$bin/simkeyctl" --socket "$work/sk.sock" "$@" >/dev/null; }
ctl plug serial=KOFATT01 pid=c025 ifaces=hid cos=vendor
ctl plug serial=KOGMT02 pid=3125 ifaces=ccid cos=gm
ctl button serial=KOFATT01 mode=press after-polls=1 # the FAT key's confirmations
tokens=("SimKey" "SimKey GM Token")
pin=12345678 # the simulated keys' user and administrator PINs

export XDG_RUNTIME_DIR=$work LD_LIBRARY_PATH=$lib
if [[ -n ${promptServer:-} ]]; then
    # The module's prompt server session is named after its product id and user.
    session="53544444$(id -un)"
    "$promptServer" "$session" $(printf 'hang %.0s' $(seq 200)) >/dev/null 2>&1 &
    prompt=$!
    # Serving once its session's shared block is there: a client that came
    # first would start a prompt server of its own.
    until [[ -e $work/com.vorel.ipc/shm.$session ]]; do
        kill -0 "$prompt" 2>/dev/null || { echo "the scripted prompt server ended" >&2; exit 1; }
        sleep 0.05
    done
fi
# A module built with the sanitizers needs their runtimes first in the
# client; the client's own leaks are not this module's to report. A report
# ends the client with a status of its own, never taken for the client's.
if ldd "$module" | grep libasan >/dev/null; then
    export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
    export ASAN_OPTIONS=detect_leaks=0:exitcode=86
fi

fail=0
step() { # step <what> <command>...: runs it, logs its output, counts a failure
    local what=$1
    shift
    if ! "$@" >"$work/step.log" 2>&1; then
        echo "FAILED: $what"
        cat "$work/step.log"
        fail=1
        return 1
    fi
    echo "ok: $what"
}
expect() { # expect <file> <fixed text>...: each text must be in the file
    local out=$1
    shift
    for text in "$@"; do
        if ! grep -qF -- "$text" "$out"; then
            echo "FAILED: missing in the output: $text"
            cat "$out"
            fail=1
        fi
    done
}
same() { # same <file> <file> <what>
    if cmp -s "$1" "$2"; then
        echo "ok: $3"
    else
        echo "FAILED: $3"
        fail=1
    fi
}

# Expected deviations: one table for every client (client | step | what the
# client shows | cause). A step with a row must show its text; a step that
# passes while its row stands, or fails otherwise, is a failure.
deviations=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/client_deviations.txt
deviation_texts() { # deviation_texts <client> <step>: the rows' texts, one a line
    awk -F' *[|] *' -v c="$1" -v s="$2" '!/^#/ && $1 == c && $2 == s { print $3 }' "$deviations"
}
deviation() { # deviation <client> <step> <command>...: fails as its row says
    local client=$1 step=$2 text
    shift 2
    text=$(deviation_texts "$client" "$step")
    [[ -n $text ]] || { echo "FAILED: no row for $client | $step"; fail=1; return; }
    if "$@" >"$work/step.log" 2>&1; then
        echo "FAILED: $client | $step passes now: its row goes"
        fail=1
    elif grep -qF -- "$text" "$work/step.log"; then
        echo "ok (expected deviation): $client | $step: $text"
    else
        echo "FAILED: $client | $step"
        cat "$work/step.log"
        fail=1
    fi
}

# The RSA key and certificate the scripts put on the tokens, in the current
# directory: key.pem, key.der, cert.pem, cert.der (self-signed unless a
# certificate is there already), and their CKA_ID "Bank#1": container Bank,
# signature key pair.
id_hex=42616e6b2331
make_key_and_cert() {
    [[ -f key.pem ]] || openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem \
        -out cert.pem -subj "/CN=Bank client" -days 30 2>/dev/null
    openssl x509 -in cert.pem -outform DER -out cert.der
    openssl rsa -in key.pem -outform DER -out key.der 2>/dev/null
}
write_key_and_cert() { # write_key_and_cert <token label>: with pkcs11-tool, label Bank
    local P=(pkcs11-tool --module "$module" --token-label "$1" --login --pin "$pin")
    step "write the private key" "${P[@]}" --write-object key.der --type privkey --id $id_hex \
        --label Bank
    step "write the certificate" "${P[@]}" --write-object cert.der --type cert --id $id_hex \
        --label Bank
}

# An SM2 key pair with a label (pkcs11-tool has no key type for the vendor
# mechanism 0x10009).
sm2_keypairgen() { # sm2_keypairgen <slot index> <label>
    /usr/bin/python3 - "$module" "$1" "$2" "$pin" <<'EOF'
import sys, PyKCS11
from PyKCS11.LowLevel import CKA_LABEL, CKA_SIGN, CKA_TOKEN, CKF_RW_SESSION, CKF_SERIAL_SESSION
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
slot = lib.getSlotList(tokenPresent=True)[int(sys.argv[2])]
s = lib.openSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION)
s.login(sys.argv[4])
label = sys.argv[3]
s.generateKeyPair([(CKA_TOKEN, True), (CKA_LABEL, label)],
                  [(CKA_TOKEN, True), (CKA_LABEL, label), (CKA_SIGN, True)],
                  PyKCS11.Mechanism(0x10009, None))
EOF
}
