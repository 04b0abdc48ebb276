#!/usr/bin/env bash
# Maker keys as a build input: the default file carries the public halves of
# the simulated key's maker keys; a maker's file is taken without warning;
# malformed files stop the configuration.
set -euo pipefail
src=$1
keys=$src/cmake/KoMakerKeys.cmake
default=$src/cmake/simulated_maker_keys.txt
pems=$src/tests/simkey/keys
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

value() { sed -n "s/^$1=//p" "$2"; }

# The default values are those of the simulated key's maker keys.
rsa() { openssl rsa -in "$pems/$1" -noout -modulus | sed 's/^Modulus=//'; }
sm2=$(openssl pkey -in "$pems/maker_sm2.pem" -pubout -outform DER | tail -c 64 | od -An -v -tx1 | tr -d ' \n' | tr a-f A-F)
for c in "MAKER_RSA1024_MODULUS $(rsa maker_rsa1024.pem)" "MAKER_RSA2048_MODULUS $(rsa maker_rsa2048.pem)" \
         "MAKER_SM2_POINT $sm2"; do
    read -r name want <<<"$c"
    [[ $(value "$name" "$default") == "$want" ]] || { echo "FAIL: $name of $default is not the simulated key's"; fail=1; }
done

run() { cmake -DKO_MAKER_KEYS="$1" -DOUT="$tmp/out.h" -P "$keys" 2>&1; }

# Default: configures, warns.
out=$(run "$default") || { echo "FAIL: default rejected: $out"; fail=1; }
grep -q "accepts only simulated keys" <<<"$out" || { echo "FAIL: no warning for the default values"; fail=1; }

# A maker's own values (here: the default with other first digits): no warning, compiled in.
sed -E 's/^(MAKER_[A-Z0-9_]+=)./\1C/' "$default" >"$tmp/maker.txt"
out=$(run "$tmp/maker.txt") || { echo "FAIL: maker file rejected: $out"; fail=1; }
grep -q "simulated" <<<"$out" && { echo "FAIL: warning for a maker's values: $out"; fail=1; }
for v in kMakerRsa1024 kMakerRsa2048 kMakerSm2Point; do
    grep -q "$v\[[0-9]*\] = {0xC" "$tmp/out.h" || { echo "FAIL: $v not from the maker file"; fail=1; }
done

# Malformed files: case | sed edit of the default | text the error must show.
while IFS='|' read -r case edit message; do
    sed -E "$edit" "$default" >"$tmp/bad.txt"
    if out=$(run "$tmp/bad.txt"); then
        echo "FAIL: $case accepted"
        fail=1
    # CMake wraps its messages at a width: words are compared, not lines.
    elif ! tr -s '[:space:]' ' ' <<<"$out" | grep -qF "$message"; then
        echo "FAIL: $case: error does not say \"$message\": $out"
        fail=1
    fi
done <<'CASES'
short modulus|s/^(MAKER_RSA1024_MODULUS=..).*(..)$/\1\2/|MAKER_RSA1024_MODULUS must be 128 bytes
long point|s/^(MAKER_SM2_POINT=.*)$/\100/|MAKER_SM2_POINT must be 64 bytes
not hex|s/^(MAKER_RSA2048_MODULUS=)../\1G0/|MAKER_RSA2048_MODULUS must be 256 bytes
entry missing|/^MAKER_SM2_POINT=/d|MAKER_SM2_POINT is missing
not a setting|$a garbage|not a NAME=hex line
CASES
run "$tmp/nonexistent" >/dev/null && { echo "FAIL: missing file accepted"; fail=1; }
exit $fail
