#!/usr/bin/env bash
# The install rules of a deliverable put it into KO_INSTALL_DIR (under a
# scratch DESTDIR), loadable and with the exports of its list.
set -euo pipefail
build=$1 installdir=$2 check=$3 list=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
DESTDIR=$tmp cmake --install "$build" --component ko_test_only >/dev/null
lib=$tmp/${installdir%/}/libko_sample.so
[[ -f $lib ]] || { echo "FAIL: $lib not installed"; find "$tmp"; exit 1; }
bash "$check" "$lib" "$list"
