#!/usr/bin/env bash
# Runs every fuzz target long, one after another, and prints a table of the
# executions, the seconds and the findings of each.
#
#   scripts/fuzz.sh                  1,000,000 executions per target
#   scripts/fuzz.sh 600              the same, but at most 600 seconds each
#   scripts/fuzz.sh 600 path domain  only the named targets
#
# Builds build-fuzz/ (clang-19, AddressSanitizer, UndefinedBehaviorSanitizer,
# libFuzzer) when needed. Inputs that grow coverage go to
# $QM_FUZZ_WORK/<target>/corpus (default build-fuzz/fuzz-long), findings
# (crash-*, leak-*, timeout-*, oom-*) to $QM_FUZZ_WORK/<target>/findings,
# the output of each run to $QM_FUZZ_WORK/<target>/log. The seed corpora in
# fuzz/corpus are read, never written. Exits 1 when any target found something.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
work=${QM_FUZZ_WORK:-$build/fuzz-long}

limit=(-runs=1000000)
if (($# > 0)) && [[ $1 =~ ^[0-9]+$ ]]; then
  limit+=(-max_total_time="$1")
  shift
fi
if (($# > 0)); then
  targets=("$@")
else
  targets=()
  for dir in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -G "Unix Makefiles" -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQM_SANITIZE=ON -DQM_FUZZ=ON >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

# File-writing targets make their scratch directories here (tmpfs when there is one).
if [[ -z ${TMPDIR:-} && -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi

printf '%-20s %12s %9s  %s\n' target executions seconds findings
found=0
for target in "${targets[@]}"; do
  dir="$work/$target"
  mkdir -p "$dir/corpus" "$dir/findings"
  start=$SECONDS
  status=0
  "$build/fuzz/fuzz_$target" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/" "$dir/corpus" "$root/fuzz/corpus/$target" >"$dir/log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  if ((status != 0)); then
    result="FOUND (exit $status): $(grep -m1 -E '^(==[0-9]+==ERROR|SUMMARY|.*invariant failed|.*runtime error)' "$dir/log" || echo see log) -> $dir"
    found=1
  else
    result="none"
  fi
  printf '%-20s %12s %9s  %s\n' "$target" "${runs:-?}" "$((SECONDS - start))" "$result"
done
exit "$found"
