#!/usr/bin/env bash
# Installs what is missing, builds the project twice (plain, and with AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs the whole test suite in both builds under a virtual display.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)

bash scripts/setup.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVENTA_LINE_TABLES_ONLY=ON >/dev/null
cmake --build build -j"$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVENTA_SANITIZE=ON -DKORVENTA_LINE_TABLES_ONLY=ON >/dev/null
cmake --build build-asan -j"$jobs"

export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-xcb}
export QT_QUICK_BACKEND=${QT_QUICK_BACKEND:-software}
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_odr_violation=0"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizer-suppressions.txt:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/tests/sanitizer-suppressions-ubsan.txt"

status=0
echo "== tests (plain build)"
scripts/with-xvfb.sh ctest --test-dir build --output-on-failure --no-tests=error -LE bench || status=1
echo "== tests (sanitizer build)"
scripts/with-xvfb.sh ctest --test-dir build-asan --output-on-failure --no-tests=error -LE 'bench|nosan' || status=1
echo "== fuzz (clang build in build-fuzz; each target 20 s from its corpus)"
fuzz/run-fuzzers.sh --time 20 || status=1
exit $status
