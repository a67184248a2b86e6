#!/usr/bin/env bash
# Checks the two Debian packages: the files each holds (and nothing outside /usr), the declared run-time
# dependencies, the icons' sizes, the desktop entry and AppStream data, and lintian (no finding, down to
# information, that is not overridden with its reason in the overrides files shipped).
# Usage: check-debs.sh DEB_DIR
set -euo pipefail
debs=$1
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
for tool in dpkg-deb lintian desktop-file-validate appstreamcli file; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing" >&2; exit 1; }
done
agent=$(ls "$debs"/korventa-support_*.deb)
server=$(ls "$debs"/korventa-server_*.deb)

# package | path that must be in it
expected="
$agent ./usr/bin/korventa-support
$agent ./usr/share/applications/korventa-support.desktop
$agent ./usr/share/icons/hicolor/scalable/apps/korventa-support.svg
$agent ./usr/share/metainfo/com.korventa.support.metainfo.xml
$agent ./usr/share/man/man1/korventa-support.1.gz
$agent ./usr/share/doc/korventa-support/copyright
$agent ./usr/share/doc/korventa-support/changelog.gz
$agent ./usr/share/doc/korventa-support/examples/support.conf
$agent ./usr/share/lintian/overrides/korventa-support
$server ./usr/bin/korventa-server
$server ./usr/share/korventa-server/console/index.html
$server ./usr/share/korventa-server/console/console.js
$server ./usr/share/korventa-server/console/console.css
$server ./usr/share/man/man1/korventa-server.1.gz
$server ./usr/share/doc/korventa-server/copyright
$server ./usr/share/doc/korventa-server/changelog.gz
$server ./usr/share/lintian/overrides/korventa-server
$server ./usr/lib/systemd/system/korventa-server.service
$server ./usr/lib/systemd/system/korventa-server@.service
$server ./usr/share/doc/korventa-server/examples/server.conf
"
for size in 16 22 24 32 48 64 128 256; do
  expected+="$agent ./usr/share/icons/hicolor/${size}x${size}/apps/korventa-support.png"$'\n'
done
while read -r deb path; do
  [ -n "$deb" ] || continue
  dpkg-deb --contents "$deb" | awk '{print $NF}' | grep -qx -- "$path" || fail "$(basename "$deb") lacks $path"
done <<< "$expected"
for deb in "$agent" "$server"; do
  outside=$(dpkg-deb --contents "$deb" | awk '{print $6}' | grep -v -e '^\./$' -e '^\./usr/' || true)
  [ -z "$outside" ] || fail "$(basename "$deb") installs outside /usr: $outside"
done
dpkg-deb --contents "$server" | grep -q korventa-support.desktop && fail "the server package holds the agent's files"

# Dependencies: from the shared libraries, plus what is loaded at run time.
depends=$(dpkg-deb -f "$agent" Depends)
for needed in libqt6quick6 libqt6widgets6 libqt6websockets6 libgstreamer1.0-0 libgstreamer-plugins-bad1.0-0 libxcb-shm0 libyuv0 \
              qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts \
              qml6-module-qtquick-templates qml6-module-qtquick-window qml6-module-qtqml \
              gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad \
              gstreamer1.0-plugins-ugly gstreamer1.0-nice; do
  grep -Eq "(^|, )$needed( |,|$)" <<< "$depends" || fail "korventa-support does not depend on $needed: $depends"
done
recommends=$(dpkg-deb -f "$agent" Recommends)
for wanted in qt6-translations-l10n qt6-wayland gstreamer1.0-pipewire; do
  grep -q "$wanted" <<< "$recommends" || fail "korventa-support does not recommend $wanted"
done
for needed in libqt6websockets6 openssl libqt6sql6-sqlite libsodium23 libqrencode4; do
  grep -Eq "(^|, )$needed( |,|$)" <<< "$(dpkg-deb -f "$server" Depends)" || fail "korventa-server does not depend on $needed"
done

# Icons, desktop entry and AppStream data as installed.
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$agent" "$tree"
for size in 16 22 24 32 48 64 128 256; do
  png=$tree/usr/share/icons/hicolor/${size}x${size}/apps/korventa-support.png
  [ -f "$png" ] && { file "$png" | grep -q "PNG image data, $size x $size" || fail "$png: $(file -b "$png")"; }
done
validation=$(desktop-file-validate "$tree/usr/share/applications/korventa-support.desktop" 2>&1) ||
  fail "desktop entry: $validation"
validation=$(appstreamcli validate --no-net "$tree/usr/share/metainfo/com.korventa.support.metainfo.xml" 2>&1) ||
  fail "AppStream data: $validation"
grep -q "korventa-support.desktop" "$tree/usr/share/metainfo/com.korventa.support.metainfo.xml" ||
  fail "the AppStream data does not name the desktop entry"
grep -q "^support.host=" "$tree/usr/share/doc/korventa-support/examples/support.conf" ||
  fail "the operator's example sets no support.host"

# lintian: any finding, down to information, fails unless overridden with its reason in the overrides files.
report=$(lintian --info --tag-display-limit 0 "$agent" "$server" 2>&1) || true
echo "$report"
grep -E "^[EWI]: " <<< "$report" && fail "lintian reports findings that are not overridden"

[ "$failures" = 0 ] || exit 1
echo "both packages hold what they should; lintian: nothing that is not overridden"
