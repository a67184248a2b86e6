#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Korventa Support needs.
# Idempotent: packages already present are left alone. Run as root on Debian 12.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest
  # Qt 6.4
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-declarative-dev qt6-declarative-dev-tools
  qt6-svg-dev libqt6svg6 qt6-l10n-tools qt6-tools-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml
  qml6-module-qtqml-models qml6-module-qtqml-workerscript qml6-module-qttest
  # Qt's own texts in German (the file dialog)
  qt6-translations-l10n
  fonts-dejavu-core
  # GStreamer / WebRTC
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-nice gstreamer1.0-tools libnice-dev
  # X11
  libx11-dev libx11-xcb-dev libxtst-dev libxfixes-dev libxrandr-dev libxdamage-dev libxext-dev
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-xtest0-dev
  libxcb-damage0-dev libxcb-image0-dev libxkbcommon-dev
  xvfb x11-xserver-utils x11-utils xauth xclip
  # TLS
  libssl-dev openssl ca-certificates
  # the event-loop study of the signalling server's load bench (Boost.Asio/Beast, headers only)
  libboost-dev
  # CRC-32 for the STUN answers of the screen tests
  zlib1g-dev
  # certutil: gives a test browser profile trust in the local CA of the signalling server
  libnss3-tools
  # integration tests: a real browser peer and a TURN relay
  chromium coturn dbus-x11 at-spi2-core
  # end-to-end test: reads and clicks the agent's window through its accessibility interface
  python3-pyatspi gir1.2-atspi-2.0
  # misc
  procps psmisc ccache
  # checks the installed desktop entry
  desktop-file-utils
  # other supporter peers: Firefox ESR and a Python WebRTC stack as offerers
  firefox-esr python3-aiortc
  # Wayland: GNOME's compositor headless with PipeWire and the desktop portal; sway (wlroots); the agent's
  # window as a native Wayland client; libwayland-client and its scanner for the wlroots protocols; the
  # sway tests paint outputs with swaybg and play the person's programs with wl-copy/wl-paste
  mutter pipewire wireplumber gstreamer1.0-pipewire xdg-desktop-portal xdg-desktop-portal-gnome
  sway swaybg grim wtype wl-clipboard qt6-wayland libwayland-dev wayland-protocols libwayland-bin
  # the whole GNOME Shell without a screen (the GNOME tests run it on a system bus of their own)
  gnome-shell
  # KDE Plasma without a screen: KWin's virtual backend and KDE's portal (a Qt 5 program: its Wayland
  # platform plugin and the QML modules of its dialogs)
  kwin-wayland xdg-desktop-portal-kde qtwayland5 qml-module-org-kde-kirigami2 qml-module-qtquick-controls2
  qml-module-qtquick-layouts qml-module-qtquick-window2 qml-module-qtquick2
  # a GTK 4 client in the GNOME tests (one click gesture for every button)
  python3-gi gir1.2-gtk-4.0
  # libyuv: captured images to I420 at the sent size
  libyuv-dev
  # the Debian package: dpkg-shlibdeps, lintian
  dpkg-dev lintian fakeroot file librsvg2-bin appstream
  # the server's store: Qt SQL with SQLite embedded and PostgreSQL for several nodes (the tests start a
  # PostgreSQL of their own in a temporary directory)
  libqt6sql6-sqlite libqt6sql6-psql postgresql
  # supporter accounts: Argon2id password hashes, the TOTP enrolment's QR code in the terminal
  libsodium-dev libqrencode-dev
  # memory and CPU figures of the real application
  heaptrack valgrind
)
# Node.js and npm: the machine image may already carry a newer Node.js whose package conflicts with
# Debian's npm; install Debian's only when no npm is on the PATH.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${#missing[@]} package(s): ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Browser-test tooling from npm (playwright-core drives Debian's /usr/bin/chromium, puppeteer-core Debian's
# /usr/bin/firefox-esr over WebDriver BiDi; neither downloads a browser).
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$here/tests/browser/package.json" ] && { [ ! -d "$here/tests/browser/node_modules/playwright-core" ] ||
    [ ! -d "$here/tests/browser/node_modules/puppeteer-core" ]; }; then
  (cd "$here/tests/browser" && npm install --no-audit --no-fund --loglevel=error)
fi
echo "setup: all packages present"
