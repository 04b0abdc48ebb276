#!/usr/bin/env bash
# NSS against the installed module and both simulated keys: the module added
# to a fresh database and loaded thread-safe, both tokens listed; on each
# token an RSA key with a certificate of a test CA, listed by certutil; a
# certificate request signed on the token that OpenSSL verifies; a signed
# message whose signer NSS finds on the token by issuer and serial number.
# Usage: nss_test.sh <simkey bin dir> <simkey lib dir> <module>
set -uo pipefail # every step runs; failures are counted
bin=$1 lib=$2 module=$3
source "$(dirname "$0")/client_env.sh"
cd "$work"
# A test CA (trusted in the database) and the key's certificate from it.
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj "/CN=Test CA" \
    -days 30 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout key.pem -out csr.pem \
    -subj "/CN=Bank client/emailAddress=bank@example.org" 2>/dev/null
printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=emailProtection,clientAuth" "subjectAltName=email:bank@example.org" \
    "subjectKeyIdentifier=hash" >ext.cnf
openssl x509 -req -in csr.pem -CA ca.pem -CAkey ca.key -CAcreateserial -out cert.pem -days 30 \
    -extfile ext.cnf 2>/dev/null
make_key_and_cert
printf '%s\n' "$pin" >pw
head -c 64 /dev/urandom >noise
printf 'a message signed on the token\n' >msg

db=sql:$work/db
mkdir db
step "certutil -N (a fresh database)" certutil -N -d "$db" --empty-password
step "certutil -A (the test CA)" certutil -A -d "$db" -n TestCA -t "C,C,C" -a -i ca.pem
step "modutil -add" modutil -dbdir "$db" -add KoToken -libfile "$module" -force
# The module is loaded with the locking flags NSS asks for.
step "modutil -list" modutil -dbdir "$db" -list
expect "$work/step.log" "library name: $module" "status: loaded"
deviation NSS "modutil -list <module>" modutil -dbdir "$db" -list KoToken
expect "$work/step.log" "Manufacturer: Vorelin" "PKCS #11 Version 2.20" "Token Name: SimKey" \
    "Token Name: SimKey GM Token"
step "certutil -U" certutil -U -d "$db"
expect "$work/step.log" "token: SimKey" "token: SimKey GM Token" "serial=KOFATT01" "serial=KOGMT02"

for t in "${tokens[@]}"; do
    echo "=== $t"
    write_key_and_cert "$t"
    step "certutil -L -h" certutil -L -d "$db" -h "$t" -f pw
    expect "$work/step.log" "$t:Bank"
    step "certutil -K -h" certutil -K -d "$db" -h "$t" -f pw
    expect "$work/step.log" "rsa" "Bank"
    rm -f req.der
    step "certutil -R -h -k" certutil -R -d "$db" -h "$t" -k $id_hex -s "CN=Request from NSS" \
        -o req.der -f pw -z noise
    step "OpenSSL verifies the request" openssl req -verify -inform DER -in req.der -noout
    rm -f msg.p7
    step "cmsutil -S (signed on the token)" cmsutil -S -N "$t:Bank" -i msg -o msg.p7 -d "$db" \
        -f pw
    # The signer is named by issuer and serial number; NSS looks it up.
    step "cmsutil -D (the signer by issuer and serial)" cmsutil -D -h 0 -i msg.p7 -d "$db" -f pw \
        -o out
    expect out "signer0.status=GoodSignature" "$(cat msg)"
done
exit $fail
