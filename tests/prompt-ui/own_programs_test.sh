#!/usr/bin/env bash
# A build with tests starts the programs it built: configured with plain
# cmake (no install directory given), or with the product directory left in
# its cache, its deliverables find each other in its own bin/, so the UI
# client starts its own KoPromptUI and never an installed one.
set -euo pipefail
cmake=$1 src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0

dir_of() { sed -n 's/^#define KO_INSTALL_DIR "\(.*\)"$/\1/p' "$1/generated/ko/build_config.h"; }

"$cmake" -S "$src" -B "$tmp/b" -DKO_BUILD_TESTS=ON >"$tmp/log" 2>&1 || { cat "$tmp/log"; exit 1; }
got=$(dir_of "$tmp/b")
[[ $got == "$tmp/b/bin/" ]] || { echo "FAIL: plain configuration loads from '$got'"; fail=1; }

"$cmake" -S "$src" -B "$tmp/b" -DKO_INSTALL_DIR=/opt/apps/Vorelin/files/KoOrvexTools/bin/ \
    >"$tmp/log" 2>&1 || { cat "$tmp/log"; exit 1; }
got=$(dir_of "$tmp/b")
[[ $got == "$tmp/b/bin/" ]] || { echo "FAIL: with the product directory given it loads from '$got'"; fail=1; }
grep -q "runs its own programs" "$tmp/log" || { echo "FAIL: the replaced directory is not reported"; fail=1; }
exit $fail
