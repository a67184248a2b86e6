#!/usr/bin/env bash
# Builds and runs the benchmarks under a fresh 2560x1440 Xvfb: the capture cost, then the streaming
# benchmark (20 s to headless Chromium, the counter moving 60 times a second), then 10 s of single
# changes on an otherwise still screen (2 a second). Usage: bench/run-streaming-bench.sh [build dir]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build}
bash scripts/setup.sh >/dev/null
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target korventa_capture_bench korventa_streaming_bench -j"$(nproc)"
scripts/with-xvfb.sh bash -c "'$build/bench/korventa_capture_bench' && '$build/bench/korventa_streaming_bench' --seconds 20 \
  && echo '== single changes on a still screen' \
  && '$build/bench/korventa_streaming_bench' --seconds 10 --animator-fps 2"
