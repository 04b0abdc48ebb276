#!/usr/bin/env bash
# OpenSSL through libp11's pkcs11 engine against the installed module and both
# simulated keys: on each token an RSA key and its certificate written; a
# certificate request made with the key by a pkcs11: URI, which OpenSSL
# verifies; an RSA signature by `openssl dgst`, which OpenSSL verifies with
# the certificate exported from the token.
# Usage: openssl_engine_test.sh <simkey bin dir> <simkey lib dir> <module>
set -uo pipefail # every step runs; failures are counted
bin=$1 lib=$2 module=$3
source "$(dirname "$0")/client_env.sh"
cd "$work"
engine=$(find /usr/lib -path "*/engines-3/pkcs11.so" -print -quit)
[[ -n $engine ]] || { echo "FAILED: libp11's pkcs11 engine is not installed"; exit 1; }
cat >openssl.cnf <<CNF
openssl_conf = conf
[conf]
engines = engines
[engines]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
dynamic_path = $engine
MODULE_PATH = $module
init = 0
[req]
distinguished_name = dn
[dn]
CNF
export OPENSSL_CONF=$work/openssl.cnf
# `openssl req -verify` ends with 0 on a bad signature too: its words count.
verified() { "$@" 2>&1 | grep "verify OK" >/dev/null; }

make_key_and_cert
printf 'statement to sign\n' >data

for t in "${tokens[@]}"; do
    echo "=== $t"
    P=(pkcs11-tool --module "$module" --token-label "$t")
    write_key_and_cert "$t"
    key="pkcs11:token=${t// /%20};object=Bank;type=private;pin-value=$pin"
    rm -f req.pem data.sig exported.der
    step "openssl req -engine pkcs11" openssl req -new -engine pkcs11 -keyform engine \
        -key "$key" -subj "/CN=Request by the engine" -out req.pem
    step "OpenSSL verifies the request" verified openssl req -verify -in req.pem -noout
    step "the request holds the token's key" cmp <(openssl req -in req.pem -pubkey -noout) \
        <(openssl x509 -in cert.pem -pubkey -noout)
    step "openssl dgst -sign -engine pkcs11" openssl dgst -sha256 -engine pkcs11 -keyform engine \
        -sign "$key" -out data.sig data
    step "export the certificate" "${P[@]}" --read-object --type cert --label Bank -o exported.der
    openssl x509 -inform DER -in exported.der -pubkey -noout >exported.pub
    step "openssl dgst -verify with the exported certificate" openssl dgst -sha256 \
        -verify exported.pub -signature data.sig data
done
exit $fail
