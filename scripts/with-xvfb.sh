#!/usr/bin/env bash
# Runs a command with DISPLAY set to a fresh Xvfb of 2560x1440 (started here and stopped afterwards).
# Usage: scripts/with-xvfb.sh [--size WxH] command args...
set -euo pipefail
size=2560x1440
if [ "${1:-}" = "--size" ]; then size=$2; shift 2; fi

display=""
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X${n}-lock" ] && [ ! -e "/tmp/.X11-unix/X${n}" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "with-xvfb: no free display number" >&2; exit 1; }

Xvfb "$display" -screen 0 "${size}x24" -noreset -nolisten tcp >/tmp/xvfb${display#:}.log 2>&1 &
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null; wait $xvfb_pid 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -e "/tmp/.X11-unix/X${display#:}" ] && break
  sleep 0.05
done
export DISPLAY=$display
"$@"
