#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each for a
# given time on a working copy of its seed corpus.
#   scripts/fuzz.sh [-t SECONDS] [-j PARALLEL] [TARGET...]   (default: all, 60 s)
# Logs and new inputs go to build/fuzz/runs/<target>/; the last lines of each
# log give the executions. Crashes are left there as crash-* files.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=60
par=1
while getopts "t:j:" o; do
  case $o in
    t) secs=$OPTARG ;;
    j) par=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build="$top/build/fuzz"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKO_FUZZ=ON -DKO_BUILD_TESTS=OFF -DKO_BUILD_BENCH=OFF -DKO_INSTALL_DIR="$build/bin/" >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build/fuzz"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz_*; do targets+=("${f#fuzz_}"); done
fi
run_one() {
  local t=$1 seeds
  seeds=$(find "$top/fuzz" -type d -path "*/corpus/$t" | head -1)
  local work="$build/runs/$t"
  mkdir -p "$work/corpus"
  (cd "$work" && "$build/fuzz/fuzz_$t" -max_total_time="$secs" -print_final_stats=1 \
     "$work/corpus" ${seeds:+"$seeds"} >"$work/log" 2>&1) && rc=0 || rc=$?
  printf '%-24s exit %s  %s\n' "$t" "$rc" "$(grep -E 'stat::number_of_executed_units' "$work/log" | tail -1)"
}
export -f run_one
export build secs top
printf '%s\n' "${targets[@]}" | xargs -P "$par" -I{} bash -c 'run_one {}'
