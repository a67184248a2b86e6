#!/usr/bin/env bash
# Installs the packages with apt into a clean Debian root made here (make-root.sh: Essential packages, apt
# and the packages' declared dependencies, nothing else), then, chrooted into it, starts the installed
# korventa-server on loopback and the installed korventa-support under the test's X display with only the
# machine-wide settings file pointing it at that server, and waits for the agent to register: the device ID
# lands in the user's settings file and in the server's device store. Also checks --version without a
# display and that the GStreamer elements the agent makes exist in the root.
# Needs root (chroot, mount namespace). Usage: install-test.sh DEB_DIR
set -euo pipefail
debs=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "needs root for chroot and mounts"
[ -n "${DISPLAY:-}" ] || fail "needs DISPLAY (run under scripts/with-xvfb.sh)"
for tool in unshare chroot mount python3; do command -v "$tool" >/dev/null || fail "$tool is missing"; done
agent_deb=$(ls "$debs"/korventa-support_*.deb) || fail "no korventa-support_*.deb in $debs"
server_deb=$(ls "$debs"/korventa-server_*.deb) || fail "no korventa-server_*.deb in $debs"

if [ "${1:-}" != --inside ] && [ "${2:-}" != --inside ]; then
  work=$(mktemp -d /tmp/korventa-install-test.XXXXXX)
  # The mounts live in a private mount namespace and end with it; only then is the root removed.
  trap 'rm -rf --one-file-system "$work"' EXIT
  start=$(date +%s)
  "$here/make-root.sh" "$work/root" "$agent_deb" "$server_deb" > "$work/make-root.log" 2>&1 ||
    { cat "$work/make-root.log"; fail "could not make the root"; }
  echo "root made from $(tail -1 "$work/make-root.log") packages, $(du -sm "$work/root" | cut -f1) MB, in $(( $(date +%s) - start )) s"
  unshare --mount --propagation private --fork -- "$0" "$1" --inside "$work"
  echo "install test took $(( $(date +%s) - start )) s in all"
  exit 0
fi

# Inside the private mount namespace from here on.
work=$3
root=$work/root
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

mount -t tmpfs -o mode=755 devices "$root/dev"
for node in null zero random urandom tty; do
  touch "$root/dev/$node"
  mount --bind "/dev/$node" "$root/dev/$node"
done
mkdir -p "$root/dev/shm" "$root/tmp/.X11-unix"
mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
mount -t proc proc "$root/proc"
mount --bind -o ro /tmp/.X11-unix "$root/tmp/.X11-unix"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 HOME=/root "$@"; }

# apt installs the two packages; everything they depend on must already be in the root.
mkdir -p "$root/tmp/debs"
cp "$agent_deb" "$server_deb" "$root/tmp/debs/"
in_root apt-get install -y --no-install-recommends "/tmp/debs/$(basename "$agent_deb")" \
  "/tmp/debs/$(basename "$server_deb")" > "$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install"; }
grep -q "^Setting up korventa-support " "$work/apt.log" || { cat "$work/apt.log"; fail "apt did not set up korventa-support"; }
echo "apt-get install: $(grep -c '^Setting up' "$work/apt.log") packages set up, $(grep '^Get:' "$work/apt.log" | grep -vc ' /tmp/debs/' || true) downloaded"

# --version and --help without any display.
version=$(in_root korventa-support --version) || fail "--version failed"
[ "$version" = "korventa-support $(dpkg-deb -f "$agent_deb" Version)" ] || fail "--version printed '$version'"
in_root korventa-support --help | grep -q -- "--version" || fail "--help does not list --version"

# The GStreamer elements the agent and webrtcbin make, from the plugins the package depends on.
cp "$(command -v gst-inspect-1.0)" "$root/tmp/gst-inspect-1.0" || fail "gst-inspect-1.0 (gstreamer1.0-tools) is missing"
for element in appsrc queue capsfilter videoconvertscale x264enc vp8enc h264parse rtph264pay rtpvp8pay \
               webrtcbin nicesrc nicesink dtlssrtpenc dtlssrtpdec srtpenc srtpdec sctpenc sctpdec rtpbin \
               rtpfunnel rtpstorage; do
  in_root /tmp/gst-inspect-1.0 "$element" > /dev/null 2>&1 || fail "GStreamer element $element is missing in the root"
done

# The installed server on a free loopback port, with its generated CA.
chroot "$root" env -i PATH=/usr/bin:/bin HOME=/root korventa-server --port 0 --listen 127.0.0.1 \
  --state-dir /var/lib/korventa-test > "$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q "CA certificate" "$work/server.log" && break; sleep 0.1; done
authority=$(sed -n 's/^korventa-server: listening on //p' "$work/server.log")
ca=$(sed -n 's/^korventa-server: CA certificate \([^ ]*\) .*/\1/p' "$work/server.log")
[ -n "$authority" ] && [ -n "$ca" ] || { cat "$work/server.log"; fail "the installed server did not start"; }
# The page is checked inside Python: `| grep -q` quits at the first match, and a writer still writing then dies of
# a broken pipe (seen in CI).
python3 - "$root$ca" "https://$authority/" <<'FETCH' || fail "the installed server serves no console"
import ssl, sys, urllib.request
page = urllib.request.urlopen(sys.argv[2], context=ssl.create_default_context(cafile=sys.argv[1])).read().decode()
sys.exit(0 if "<html" in page.lower() else 1)
FETCH

# Only the machine-wide file says where the server is; the user has no settings yet.
mkdir -p "$root/etc/xdg/korventa" "$root/home/person"
printf '[General]\nsupport.host=%s\nsupport.caCertificates=%s\n' "$authority" "$ca" > "$root/etc/xdg/korventa/support.conf"
cp "$root/etc/xdg/korventa/support.conf" "$work/system.conf"
chroot "$root" env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME=/home/person DISPLAY="$DISPLAY" \
  QT_QPA_PLATFORM=xcb korventa-support > "$work/agent.log" 2>&1 &
agent=$!
pids+=($agent)

user_file=$root/home/person/.config/korventa/support.conf
device_id=""
for _ in $(seq 1 600); do
  kill -0 "$agent" 2>/dev/null || { cat "$work/agent.log"; fail "the installed agent exited"; }
  device_id=$(sed -n 's/^support.deviceId=\([0-9]\{9\}\)$/\1/p' "$user_file" 2>/dev/null || true)
  [ -n "$device_id" ] && break
  sleep 0.1
done
[ -n "$device_id" ] || { cat "$work/agent.log" "$work/server.log"; fail "the agent did not register within 60 s"; }
# The server writes its devices a moment after the registration; read its database from outside the root.
stored_device() {
  /usr/bin/python3 - "$root/var/lib/korventa-test/korventa.sqlite" "$device_id" <<'PY'
import sqlite3, sys
db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
rows = db.execute("SELECT COUNT(*) FROM devices WHERE device_id = ? AND reserved = 0", (sys.argv[2],)).fetchone()
sys.exit(0 if rows[0] == 1 else 1)
PY
}
for _ in $(seq 50); do stored_device && break; sleep 0.1; done
stored_device || fail "the server has no device $device_id"
cmp -s "$work/system.conf" "$root/etc/xdg/korventa/support.conf" || fail "the machine-wide file was changed"
grep -q "support.host" "$user_file" && fail "the server setting was copied into the user's file"
kill -0 "$agent" 2>/dev/null || { cat "$work/agent.log"; fail "the agent did not keep running"; }
echo "the installed agent registered as $device_id with the installed server at $authority"
