#!/usr/bin/env bash
# Cross-builds the agent and the server for arm64 (Raspberry Pi 4/5 and other 64-bit ARM machines running
# Debian 12) with Debian's multiarch, makes both Debian packages, checks them (contents, dependencies,
# lintian) and runs the display-free unit tests under qemu-aarch64-static.
# Not part of scripts/test.sh: it takes longer than the test command may. Run as root on Debian 12 (amd64).
# Usage: scripts/cross-arm64.sh [BUILD_DIR]   (default build-arm64)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)
build=${1:-build-arm64}
mkdir -p "$build"
build=$(cd "$build" && pwd)

# The :arm64 development packages that install beside the amd64 ones. The GStreamer plugins' -dev packages
# cannot: libgstreamer-plugins-bad1.0-dev:arm64 pulls libopencv-dev:arm64, which replaces the amd64 one and
# with it the amd64 GStreamer -dev packages. Those two are unpacked into the build directory instead.
ARM64_PACKAGES=(
  crossbuild-essential-arm64 qemu-user-static
  qt6-base-dev:arm64 qt6-websockets-dev:arm64 qt6-declarative-dev:arm64 qt6-svg-dev:arm64 qt6-tools-dev:arm64
  libgstreamer1.0-dev:arm64 libgstreamer-plugins-bad1.0-0:arm64 libgstreamer-plugins-base1.0-0:arm64
  libgstreamer-gl1.0-0:arm64
  libx11-dev:arm64 libx11-xcb-dev:arm64 libxtst-dev:arm64 libxfixes-dev:arm64 libxrandr-dev:arm64
  libxdamage-dev:arm64 libxext-dev:arm64 libxcb1-dev:arm64 libxcb-shm0-dev:arm64 libxcb-randr0-dev:arm64
  libxcb-xfixes0-dev:arm64 libxcb-xtest0-dev:arm64 libxcb-damage0-dev:arm64 libxcb-image0-dev:arm64
  libxkbcommon-dev:arm64 libssl-dev:arm64 zlib1g-dev:arm64 libwayland-dev:arm64 libyuv-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64
)
UNPACKED=(libgstreamer-plugins-base1.0-dev:arm64 libgstreamer-plugins-bad1.0-dev:arm64)

dpkg --print-foreign-architectures | grep -qx arm64 || { dpkg --add-architecture arm64; apt-get update -qq; }
missing=()
for p in "${ARM64_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  # Refuse anything that would remove a package (the amd64 build environment must stay whole).
  if apt-get install -s --no-install-recommends "${missing[@]}" | grep -q '^Remv'; then
    echo "cross-arm64: installing ${missing[*]} would remove packages:" >&2
    apt-get install -s --no-install-recommends "${missing[@]}" | grep '^Remv' >&2
    exit 1
  fi
  echo "cross-arm64: installing ${#missing[@]} package(s)"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The unpacked -dev packages: headers and pkg-config files in $build/sysroot, their link names pointing
# at the installed arm64 libraries.
sysroot=$build/sysroot
if [ ! -f "$sysroot/.done" ]; then
  rm -rf "$sysroot" "$build/debs-dev"
  mkdir -p "$sysroot" "$build/debs-dev"
  (cd "$build/debs-dev" && apt-get download -qq "${UNPACKED[@]}")
  for deb in "$build"/debs-dev/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  libdir=$sysroot/usr/lib/aarch64-linux-gnu
  sed -i "s|^prefix=/usr$|prefix=$sysroot/usr|" "$libdir"/pkgconfig/*.pc
  for link in "$libdir"/*.so; do
    target=$(readlink "$link")
    ln -sf "/usr/lib/aarch64-linux-gnu/$(basename "$target")" "$link"
  done
  touch "$sysroot/.done"
fi
export PKG_CONFIG_PATH=$sysroot/usr/lib/aarch64-linux-gnu/pkgconfig

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
start=$(date +%s)
# The toolchain's flags (no fused multiply-add) given again: a build directory configured before keeps
# the flags it was first configured with.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVENTA_LINE_TABLES_ONLY=ON \
  -DCMAKE_TOOLCHAIN_FILE="$root/scripts/arm64-toolchain.cmake" -DCMAKE_C_FLAGS=-ffp-contract=off \
  -DCMAKE_CXX_FLAGS=-ffp-contract=off > "$build/configure.log"
cmake --build "$build" -j"${JOBS:-8}"
echo "cross-arm64: built in $(( $(date +%s) - start )) s"

# The packages, checked like the amd64 ones.
tests/packaging/build-debs.sh "$build" "$build/debs"
for deb in "$build"/debs/*.deb; do
  arch=$(dpkg-deb -f "$deb" Architecture)
  [ "$arch" = arm64 ] || { echo "FAIL: $(basename "$deb") is for $arch" >&2; exit 1; }
done
tests/packaging/check-debs.sh "$build/debs"

# The display-free unit tests under the emulator (Qt on its offscreen platform, GStreamer scanning its
# plugins in-process: the emulated program cannot start an arm64 helper without binfmt_misc). Left out,
# as qemu-user 7.2 cannot run them: tests that start programs through QProcess ("fork failure: Invalid
# argument"), and those that run GStreamer pipelines or WebRTC threads, which stop making progress under
# the emulator (each timed out at 120 s; they pass natively on amd64).
export QT_QPA_PLATFORM=offscreen GST_REGISTRY_FORK=no
not_under_qemu='^(PortalFixture|LocalCertificateAuthorityTest|ScreenDisplaysBrowser|ScreenDisplays|ScreenDisplaysOfAPortal|ScreenWebRTCTest|Gst[A-Za-z]*|SymbolImageProvider)\.'
start=$(date +%s)
ctest --test-dir "$build" -L unit --output-on-failure --no-tests=error -j"${JOBS:-8}" --timeout 300 \
  -E "${ARM64_EXCLUDE_TESTS:-$not_under_qemu}"
echo "cross-arm64: unit tests under qemu-aarch64-static in $(( $(date +%s) - start )) s"
