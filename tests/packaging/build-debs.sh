#!/usr/bin/env bash
# Makes the Debian packages of a build with CPack (cpack -G DEB) into OUT_DIR, emptied first.
# Usage: build-debs.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$1 out=$2
rm -rf "$out"
mkdir -p "$out"
start=$(date +%s)
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out/cpack" > "$out/cpack.log" 2>&1; then
  cat "$out/cpack.log"
  exit 1
fi
mv "$out"/cpack/*.deb "$out/"
rm -rf "$out/cpack"
echo "cpack made $(cd "$out" && ls ./*.deb | tr '\n' ' ')in $(( $(date +%s) - start )) s"
