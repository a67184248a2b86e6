#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) and runs each one
# from its seed corpus, one after another, on one core.
#
#   fuzz/run-fuzzers.sh [--time SECONDS | --runs N] [--build DIR] [TARGET...]
#
# TARGET is one of signal_message, screen_signal, remote_input (default: all three). --time bounds each
# run by time (default 20 s), --runs by the number of executions. New inputs go to DIR/fuzz-corpus/<target>
# (the committed seeds in fuzz/corpus/ are only read), crashes to DIR/fuzz-artifacts/, the output of each
# run to DIR/fuzz-logs/<target>.log. Exits non-zero when a target crashed, leaked or failed a check.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)

limit=(-max_total_time=20)
build=build-fuzz
targets=()
while (($#)); do
  case $1 in
    --time) limit=(-max_total_time="$2"); shift 2 ;;
    --runs) limit=(-runs="$2"); shift 2 ;;
    --build) build=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
((${#targets[@]})) || targets=(signal_message screen_signal remote_input clipboard)

if [[ ! -f $build/CMakeCache.txt ]]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVENTA_BUILD_FUZZERS=ON -DKORVENTA_SANITIZE=ON -DKORVENTA_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target korventa_fuzzers -j"$(nproc)"

# No allocation stacks: on long runs ASan's stack depot took ~40 % of the time. To see where a crashing
# input's memory came from, replay it with ASAN_OPTIONS=malloc_context_size=30.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_odr_violation=0:malloc_context_size=0"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizer-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/tests/sanitizer-suppressions-ubsan.txt"

mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
status=0
for target in "${targets[@]}"; do
  corpus=$build/fuzz-corpus/$target
  log=$build/fuzz-logs/$target.log
  mkdir -p "$corpus"
  echo "== fuzz $target (${limit[*]})"
  # libFuzzer purges the sanitizer allocator every second once RSS passes half the RSS limit; on long
  # runs (ASan's quarantine alone is 256 MB) that hands all free memory back and faults it in again on
  # every input, which cut the remote-input target from ~7,000 to ~400 executions a second. A higher
  # limit without the purge still catches an input that makes memory run away.
  if "$build/fuzz/fuzz_$target" "${limit[@]}" -max_len=4096 -print_final_stats=1 \
      -rss_limit_mb=4096 -purge_allocator_interval=-1 \
      -dict="fuzz/dict/$target.dict" -artifact_prefix="$build/fuzz-artifacts/$target-" \
      "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|average_exec_per_sec)' "$log" | tr '\n' ' ' || true
    echo
  else
    status=1
    echo "fuzz $target FAILED; the end of $log:"
    grep -v '^0x' "$log" | tail -40
  fi
done
exit $status
