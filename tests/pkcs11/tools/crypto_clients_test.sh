#!/usr/bin/env bash
# pkcs11-tool's key generation, signatures and decryption through the
# installed module on both simulated keys, checked by pkcs11-tool itself and
# by OpenSSL.
# Usage: crypto_clients_test.sh <simkey bin dir> <simkey lib dir> <module> <scripted prompt server>
# The vendor key shows a window while it makes a key pair: the scripted prompt
# server keeps it up until the key answers. The SM2 public point is read with
# PyKCS11 (pkcs11-tool does not know the vendor attributes).
set -uo pipefail # every step runs; failures are counted
bin=$1 lib=$2 module=$3 promptServer=$4

source "$(dirname "$0")/client_env.sh"

# pkcs11-tool --verify ends with 0 on a bad signature too: its words count.
valid() { "$@" 2>&1 | tee "$work/verify.log" | grep "Signature is valid" >/dev/null; }

# The SM2 public key of a key pair as a SubjectPublicKeyInfo for OpenSSL.
sm2_public() { # sm2_public <slot index> <CKA_ID hex> <out.der>
    /usr/bin/python3 - "$module" "$1" "$2" "$3" <<'EOF'
import sys, PyKCS11
from PyKCS11.LowLevel import CKA_CLASS, CKA_ID, CKO_PUBLIC_KEY
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
s = lib.openSession(lib.getSlotList(tokenPresent=True)[int(sys.argv[2])])
keys = s.findObjects([(CKA_CLASS, CKO_PUBLIC_KEY), (CKA_ID, bytes.fromhex(sys.argv[3]))])
x, y = s.getAttributeValue(keys[0], [0x10002, 0x10003])  # the vendor X and Y
prefix = bytes.fromhex("3059301306072a8648ce3d020106082a811ccf5501822d03420004")
open(sys.argv[4], "wb").write(prefix + bytes(x) + bytes(y))
EOF
}

cd "$work"
printf 'statement to sign\n' >data
head -c 100 /dev/urandom >secret
for index in 0 1; do
    P=(pkcs11-tool --module "$module" --slot-index "$index")
    L=("${P[@]}" --login --pin "$pin")
    echo "== token $index"
    # RSA-2048 with a label only: its CKA_ID is the label and "#1".
    step "keypairgen rsa:2048 --label X" "${L[@]}" --keypairgen --key-type rsa:2048 --label X
    id=$(printf 'X#1' | od -An -tx1 | tr -d ' \n')
    step "sign SHA256-RSA-PKCS" "${L[@]}" --sign -m SHA256-RSA-PKCS --id "$id" -i data -o rsa.sig
    step "verify SHA256-RSA-PKCS" valid "${P[@]}" --verify -m SHA256-RSA-PKCS --id "$id" -i data \
        --signature-file rsa.sig
    step "read the RSA public key" "${P[@]}" --read-object --type pubkey --id "$id" -o rsa.der
    step "OpenSSL verifies the RSA signature" \
        openssl dgst -sha256 -verify rsa.der -keyform DER -signature rsa.sig data
    step "OpenSSL encrypts" openssl pkeyutl -encrypt -pubin -inkey rsa.der -keyform DER \
        -in secret -out rsa.ct
    step "decrypt RSA-PKCS" "${L[@]}" --decrypt -m RSA-PKCS --id "$id" -i rsa.ct -o rsa.pt &&
        same secret rsa.pt "the decrypted bytes equal the secret"
    # An altered signature is refused.
    /usr/bin/python3 -c "b = bytearray(open('rsa.sig', 'rb').read()); b[20] ^= 1
open('bad.sig', 'wb').write(b)"
    "${P[@]}" --verify -m SHA256-RSA-PKCS --id "$id" -i data --signature-file bad.sig \
        >"$work/step.log" 2>&1
    if ! grep -q "Invalid signature" "$work/step.log"; then
        echo "FAILED: an altered signature not reported invalid"
        cat "$work/step.log"
        fail=1
    fi

    # The SM2 signature by mechanism number (0x10004: SM2 with SM3).
    step "SM2 key pair with label S" sm2_keypairgen "$index" S
    id=$(printf 'S#1' | od -An -tx1 | tr -d ' \n')
    step "sign 0x10004" "${L[@]}" --sign -m 0x10004 --id "$id" -i data -o sm2.sig
    step "verify 0x10004" valid "${P[@]}" --verify -m 0x10004 --id "$id" -i data --signature-file sm2.sig
    step "read the SM2 point" sm2_public "$index" "$id" sm2.der
    step "OpenSSL verifies the SM2 signature (Za with the default id)" \
        openssl pkeyutl -verify -pubin -inkey sm2.der -keyform DER -rawin -digest sm3 \
        -pkeyopt distid:1234567812345678 -in data -sigfile sm2.sig
done
exit $fail
