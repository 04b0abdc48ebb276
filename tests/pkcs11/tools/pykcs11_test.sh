#!/usr/bin/env bash
# PyKCS11 (Debian's, for the system Python) against the installed module and
# both simulated keys; the steps are in pykcs11_client.py. The vendor key
# shows a window while it makes a key pair: the scripted prompt server keeps
# it up until the key answers.
# Usage: pykcs11_test.sh <simkey bin dir> <simkey lib dir> <module> <scripted prompt server>
set -uo pipefail
bin=$1 lib=$2 module=$3 promptServer=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/client_env.sh"
cd "$work"
/usr/bin/python3 "$here/pykcs11_client.py" "$module" "$pin" "$deviations" || fail=1
exit $fail
