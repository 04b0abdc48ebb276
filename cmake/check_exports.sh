#!/usr/bin/env bash
# Usage: check_exports.sh <shared library> <export list>
# Fails unless the library's defined dynamic symbols are exactly the names of
# the list: a listed name not exported is "missing", an exported name not
# listed is "extra". List format: one symbol name a line, '#' comments.
set -euo pipefail
lib=$1
list=$2
[[ -f $lib ]] || { echo "no such library: $lib" >&2; exit 2; }
[[ -f $list ]] || { echo "no such export list: $list" >&2; exit 2; }

actual=$(nm -D --defined-only "$lib" | awk 'NF >= 3 { sub(/@.*/, "", $3); print $3 }' | LC_ALL=C sort -u)
expected=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$list" | grep -v '^$' | LC_ALL=C sort -u || true)
missing=$(LC_ALL=C comm -13 <(printf '%s\n' "$actual") <(printf '%s\n' "$expected") | grep -v '^$' || true)
extra=$(LC_ALL=C comm -23 <(printf '%s\n' "$actual") <(printf '%s\n' "$expected") | grep -v '^$' || true)

status=0
if [[ -n $missing ]]; then
    echo "$lib: listed in $list but not exported (missing):"
    printf '  %s\n' $missing
    status=1
fi
if [[ -n $extra ]]; then
    echo "$lib: exported but not listed in $list (extra):"
    printf '  %s\n' $extra
    status=1
fi
if ((status == 0)); then
    echo "$lib: exports match $list ($(printf '%s\n' "$expected" | grep -c .) names)"
fi
exit $status
