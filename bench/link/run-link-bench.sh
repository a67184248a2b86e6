#!/usr/bin/env bash
# The impaired-link benchmark: builds korventa_link_bench and runs it, under a fresh 2560x1440 Xvfb,
# through bench/link/with-impaired-link.sh for each profile named (all when none is):
#   unimpaired  no limits through the relay, 30 s
#   poor        1.5 Mbit/s, 100 ms round trip, 1 % random loss, 60 s of moving content
#   steps       3 → 1 → 3 Mbit/s (20 s each), 50 ms round trip
#   steps-busy  the same with content that uses the link (the animator's busy tiles), 35 s after the rise
#   bursty      3 Mbit/s, 50 ms round trip, 2 % loss in bursts of 4 packets on average, 40 s
#   still       1.5 Mbit/s, 100 ms round trip: 60 s still, then changes 10 times a second for 15 s
#   outage      3 Mbit/s, 50 ms round trip; the link is gone from 15 s to 20 s, 35 s in all
# Needs root (network namespaces, TUN devices). Usage: bench/link/run-link-bench.sh [--build dir] [profile...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$root/build
if [ "${1:-}" = "--build" ]; then build=$2; shift 2; fi
profiles=("$@")
[ ${#profiles[@]} -gt 0 ] || profiles=(unimpaired poor steps steps-busy bursty still outage)

cmake --build "$build" --target korventa_link_bench -j2 >/dev/null
bench=$build/bench/korventa_link_bench

run() {
  local name=$1 schedule=$2
  shift 2
  echo "== $name: $schedule $*"
  "$root/scripts/with-xvfb.sh" "$root/bench/link/with-impaired-link.sh" "$schedule" "$bench" "$@"
}

for profile in "${profiles[@]}"; do
  case $profile in
    unimpaired) run "$profile" '[{"at":0}]' --seconds 30 ;;
    poor) run "$profile" '[{"at":0,"rateKbps":1500,"delayMs":50,"loss":0.01}]' --seconds 60 ;;
    steps) run "$profile" '[{"at":0,"rateKbps":3000,"delayMs":25},{"at":20,"rateKbps":1000},{"at":40,"rateKbps":3000}]' --seconds 60 ;;
    steps-busy) run "$profile" '[{"at":0,"rateKbps":3000,"delayMs":25},{"at":20,"rateKbps":1000},{"at":40,"rateKbps":3000}]' --seconds 75 --busy ;;
    bursty) run "$profile" '[{"at":0,"rateKbps":3000,"delayMs":25,"loss":0.02,"burst":4}]' --seconds 40 ;;
    still) run "$profile" '[{"at":0,"rateKbps":1500,"delayMs":50,"loss":0.01}]' --seconds 75 --still-seconds 60 --then-fps 10 ;;
    outage) run "$profile" '[{"at":0,"rateKbps":3000,"delayMs":25},{"at":15,"down":true},{"at":20,"down":false}]' --seconds 35 ;;
    *) echo "run-link-bench: unknown profile $profile" >&2; exit 2 ;;
  esac
done
