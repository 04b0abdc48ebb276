#!/usr/bin/env bash
# OpenSC's pkcs11-tool against the installed module and both simulated keys:
# the module, slots, tokens and mechanisms; on each token an RSA key and its
# certificate written, listed with and without the login and read back; a
# data object written and read; a signature checked by the tool and OpenSSL;
# the tool's self-test; the user PIN changed, then set anew with the SO PIN.
# Usage: pkcs11_tool_test.sh <simkey bin dir> <simkey lib dir> <module> <scripted prompt server>
# (the vendor key's PIN change goes through the prompt server).
set -uo pipefail # every step runs; failures are counted
bin=$1 lib=$2 module=$3 promptServer=$4
source "$(dirname "$0")/client_env.sh"
cd "$work"
make_key_and_cert
openssl x509 -in cert.pem -pubkey -noout >pub.pem
printf 'statement to sign\n' >data
printf 'a data object of the application\n' >object

step "-I -L -T -M" pkcs11-tool --module "$module" -I -L -T -M
cp "$work/step.log" info
expect info "Cryptoki version 2.20" "Manufacturer     Vorelin" \
    "Library          Vorelin PKCS11 library (ver 1.2)" \
    "serial num         : KOFATT01" "serial num         : KOGMT02" \
    "token manufacturer : Vorelin" "pin min/max        : 6/16" \
    "SHA-1, hw, digest" "RSA-PKCS, keySize={1024,4096}, hw, encrypt, decrypt" \
    "ECDSA-KEY-PAIR-GEN, hw, generate_key_pair"
[[ $(grep -c "token label" info) == 2 ]] || { echo "FAILED: two tokens expected"; fail=1; }
[[ $(grep "token flags" info | grep "login required, rng" |
    grep -c "token initialized, PIN initialized") == 2 ]] ||
    { echo "FAILED: both tokens should ask for the login"; fail=1; }

for t in "${tokens[@]}"; do
    echo "=== $t"
    P=(pkcs11-tool --module "$module" --token-label "$t")
    L=("${P[@]}" --login --pin "$pin")
    write_key_and_cert "$t"
    step "-O without login" "${P[@]}" -O
    cp "$work/step.log" public
    expect public "Certificate Object; type = X.509 cert" "Public Key Object; RSA" \
        "label:      Bank" "ID:         $id_hex" "subject:    DN: CN=Bank client"
    if grep -q "Private Key Object" public; then
        echo "FAILED: a private key listed without the login"
        fail=1
    fi
    step "-O with login" "${L[@]}" -O
    expect "$work/step.log" "Private Key Object; RSA" "Access:     sensitive"
    rm -f read.der
    step "--read-object certificate" "${P[@]}" --read-object --type cert --id $id_hex -o read.der &&
        same read.der cert.der "the certificate read back equals the one written"
    step "--write-object data" "${L[@]}" --write-object object --type data --label Notes \
        --application-label Notes
    rm -f read.bin
    step "--read-object data" "${P[@]}" --read-object --type data --label Notes -o read.bin &&
        same read.bin object "the data object read back equals the one written"
    step "--sign SHA256-RSA-PKCS" "${L[@]}" --sign -m SHA256-RSA-PKCS --id $id_hex -i data \
        -o data.sig
    step "--verify SHA256-RSA-PKCS" "${P[@]}" --verify -m SHA256-RSA-PKCS --id $id_hex -i data \
        --signature-file data.sig
    expect "$work/step.log" "Signature is valid"
    step "OpenSSL verifies the signature" openssl dgst -sha256 -verify pub.pem \
        -signature data.sig data

    # The self-test: each failing step must be a row of the table.
    "${L[@]}" --test >selftest 2>&1
    while IFS= read -r text; do
        expect selftest "$text"
    done < <(deviation_texts pkcs11-tool --test)
    rows=$(deviation_texts pkcs11-tool --test | wc -l)
    if grep -q "^$rows errors$" selftest; then
        echo "ok: --test --login fails only where the table says ($rows errors)"
    else
        echo "FAILED: --test --login"
        cat selftest
        fail=1
    fi

    step "--change-pin" "${L[@]}" --change-pin --new-pin 87654321
    step "login with the new PIN" "${P[@]}" --login --pin 87654321 -O
    step "--init-pin with the SO PIN" "${P[@]}" --login --login-type so --so-pin "$pin" \
        --init-pin --new-pin 11223344
    step "login with the PIN the SO set" "${P[@]}" --login --pin 11223344 -O
    expect "$work/step.log" "Private Key Object; RSA"
    if "${P[@]}" --login --pin "$pin" -O >"$work/step.log" 2>&1; then
        echo "FAILED: the old PIN still logs in"
        fail=1
    else
        echo "ok: the old PIN is refused"
    fi
done
exit $fail
