#!/usr/bin/env bash
# OpenSSL through libp11's pkcs11 engine against the installed module and both
# simulated keys: on each token an RSA key and its certificate written; a
# certificate request made with the key by a pkcs11: URI, which OpenSSL
# verifies; an RSA signature by `openssl dgst`, which OpenSSL verifies with
# the certificate exported from the token. And an SM2 key the engine cannot
# sign with: each of 20 runs ends with OpenSSL's own error, the module
# finalised by the engine's cleanup at exit, after the module's own objects
# are gone (never a crash, an abort or a hang).
# Usage: openssl_engine_test.sh <simkey bin dir> <simkey lib dir> <module> <scripted prompt server>
# The vendor key shows a window while it makes a key pair: the scripted
# prompt server keeps it up until the key answers.
set -uo pipefail # every step runs; failures are counted
bin=$1 lib=$2 module=$3 promptServer=$4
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

# The status of each run of a command: its own, 124 when it hung.
statuses() { # statuses <runs> <command>...
    local runs=$1 i
    shift
    for ((i = 0; i < runs; ++i)); do
        timeout 120 "$@" >/dev/null 2>&1
        echo $?
    done
}
for index in 0 1; do
    t=${tokens[$index]}
    echo "=== $t, SM2"
    step "SM2 key pair with label E" sm2_keypairgen "$index" E
    key="pkcs11:token=${t// /%20};object=E;type=private;pin-value=$pin"
    got=$(statuses 20 openssl dgst -sm3 -engine pkcs11 -keyform engine -sign "$key" \
        -out sm2.sig data | sort | uniq -c | xargs)
    if [[ $got == "20 1" ]]; then
        echo "ok: openssl dgst -sign with an SM2 key ends with its own error, 20 runs of 20"
    else
        echo "FAILED: openssl dgst -sign with an SM2 key, statuses (count status): $got"
        fail=1
    fi
done
exit $fail
