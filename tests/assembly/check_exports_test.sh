#!/usr/bin/env bash
# The export check passes on the true list and fails, naming the symbol, on
# a list that leaves out an exported name or names one that is not exported.
set -euo pipefail
check=$1 lib=$2 list=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

bash "$check" "$lib" "$list" >/dev/null || { echo "FAIL: true list rejected"; fail=1; }

first=$(grep -m1 -v -e '^#' -e '^$' "$list")
# case: name | tampered list | word the report must carry
grep -v -x -- "$first" "$list" >"$tmp/unlisted"
{ cat "$list"; echo KoNoSuchExport; } >"$tmp/missing"
for c in "$first unlisted extra" "KoNoSuchExport missing missing"; do
    read -r name file word <<<"$c"
    if out=$(bash "$check" "$lib" "$tmp/$file"); then
        echo "FAIL: $file list accepted"
        fail=1
    elif ! grep -q "($word)" <<<"$out" || ! grep -qx "  $name" <<<"$out"; then
        echo "FAIL: $file list report does not name $name as $word:"
        echo "$out"
        fail=1
    fi
done
exit $fail
