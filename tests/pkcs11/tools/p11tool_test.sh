#!/usr/bin/env bash
# GnuTLS's p11tool against the installed module and both simulated keys: the
# tokens; on each token an RSA key and its certificate written, listed with
# and without the login, the certificates listed, the certificate exported
# byte for byte, and a signature test with the key found by a pkcs11: URI of
# token label and object label.
# Usage: p11tool_test.sh <simkey bin dir> <simkey lib dir> <module>
set -uo pipefail # every step runs; failures are counted
bin=$1 lib=$2 module=$3
source "$(dirname "$0")/client_env.sh"
cd "$work"
make_key_and_cert
export GNUTLS_PIN=$pin
T=(p11tool --provider "$module")

step "--list-tokens" "${T[@]}" --list-tokens
expect "$work/step.log" "serial=KOFATT01" "serial=KOGMT02" "Manufacturer: Vorelin" \
    "Type: Hardware token"
for t in "${tokens[@]}"; do
    echo "=== $t"
    url="pkcs11:token=${t// /%20}"
    step "write the private key" "${T[@]}" --login --write --load-privkey key.pem --label Bank \
        --id $id_hex "$url"
    step "write the certificate" "${T[@]}" --login --write --load-certificate cert.pem \
        --label Bank --id $id_hex "$url"
    step "--list-all" "${T[@]}" --list-all "$url"
    cp "$work/step.log" public
    expect public "Type: X.509 Certificate (RSA-2048)" "Type: Public key (RSA-2048)" \
        "Label: Bank" "ID: 42:61:6e:6b:23:31"
    if grep -q "Type: Private key" public; then
        echo "FAILED: a private key listed without the login"
        fail=1
    fi
    step "--login --list-all" "${T[@]}" --login --list-all "$url"
    expect "$work/step.log" "Type: Private key (RSA-2048)"
    step "--list-all-certs" "${T[@]}" --list-all-certs "$url"
    expect "$work/step.log" "Type: X.509 Certificate (RSA-2048)" "Label: Bank"
    [[ $(grep -c "^Object" "$work/step.log") == 1 ]] || { echo "FAILED: one certificate"; fail=1; }
    step "--export" "${T[@]}" --export "$url;object=Bank;type=cert" &&
        openssl x509 -in "$work/step.log" -outform DER -out read.der &&
        same read.der cert.der "the exported certificate equals the one written"
    # The key by token label and object label alone.
    key="$url;object=Bank;type=private"
    step "--login --list-all by URI" "${T[@]}" --login --list-all "$key"
    [[ $(grep -c "^Object" "$work/step.log") == 1 ]] &&
        expect "$work/step.log" "Type: Private key (RSA-2048)" ||
        { echo "FAILED: one private key by the URI"; cat "$work/step.log"; fail=1; }
    step "--login --test-sign" "${T[@]}" --login --test-sign "$key"
    expect "$work/step.log" "Signing using RSA-SHA256... ok" \
        "Verifying against private key parameters... ok" \
        "Verifying against public key in the token... ok"
done
exit $fail
