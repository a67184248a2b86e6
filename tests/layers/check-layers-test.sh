#!/usr/bin/env bash
# scripts/check-layers.sh on small trees: a clean one passes, each broken rule fails and names its line.
set -uo pipefail
script=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failures=0

fresh() {
  rm -rf "${tree:?}"/*
  mkdir -p "$tree"/platform/x11 "$tree"/screen "$tree"/stream "$tree"/app/linux
  echo '#include "platform/ScreenCapture.h"' > "$tree/platform/x11/Capture.cpp"
  echo '#include "stream/FrameRateCap.h"' > "$tree/platform/x11/Encoder.cpp"
  printf '#include "platform/WebRtc.h"\n#include "stream/Policy.h"\n' > "$tree/screen/Screen.cpp"
  echo '#include "stream/Policy.h"' > "$tree/stream/Policy.cpp"
  printf '#include "platform/x11/Capture.h"\n#include "screen/Screen.h"\n' > "$tree/app/linux/Wiring.cpp"
}

expect() {
  local want=$1 name=$2 pattern=$3 output
  output=$("$script" "$tree" 2>&1)
  local got=$?
  if [ "$got" != "$want" ] || ! grep -q -- "$pattern" <<<"$output"; then
    echo "FAIL $name: exit $got (want $want)"; echo "$output"; failures=$((failures + 1))
  fi
}

fresh
expect 0 "clean tree" "rule holds"

fresh
echo '#include "session/SupportSession.h"' >> "$tree/platform/x11/Capture.cpp"
expect 1 "backend includes a feature" "platform/x11/Capture.cpp:2:"

fresh
echo '#include "app/linux/Wiring.h"' > "$tree/platform/Interface.h"
expect 1 "interface includes app" "platform/Interface.h:1:"

fresh
echo '  #  include "platform/gstreamer/GstWebRtcFactory.h"' >> "$tree/screen/Screen.cpp"
expect 1 "feature includes a backend" "screen/Screen.cpp:3:"

fresh
echo '#include "screen/Screen.h"' >> "$tree/stream/Policy.cpp"
expect 1 "policy includes a feature" "stream/Policy.cpp:2:"

exit $((failures > 0))
