#!/usr/bin/env bash
# Runs Korventa Support on this machine: the bundled signalling server on 127.0.0.1 (port 8443, or
# $KORVENTA_PORT) with its locally generated certificate, and the agent pointed at it through a settings
# directory of its own. Without a DISPLAY the agent gets a virtual one (Xvfb, 2560x1440). Prints the address
# of the supporter console and the CA file a browser must trust. Ctrl-C stops both. The first run makes one
# supporter account with a random password and second factor and prints them once.
#
# State (device store, certificates, the agent's settings with its device ID) is kept between runs in
# $KORVENTA_RUN_DIR, by default ${XDG_STATE_HOME:-~/.local/state}/korventa-support-run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)

port=${KORVENTA_PORT:-8443}
run_dir=${KORVENTA_RUN_DIR:-${XDG_STATE_HOME:-$HOME/.local/state}/korventa-support-run}
mkdir -p "$run_dir" && chmod 700 "$run_dir"

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target korventa-server korventa-support

pids=()
cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- the first run's supporter account: random password and second factor, shown only now ----------------
server_state="$run_dir/server"
accounts=$(build/server/korventa-server supporter list --state-dir "$server_state")
if [ "$accounts" = "no supporter accounts" ]; then
  echo "run: first run: a local supporter account for the console (written down nowhere; keep it now):"
  build/server/korventa-server supporter add supporter --name "Lokaler Supporter" --organisation "Lokale Probe" \
    --generate-password --state-dir "$server_state"
  echo "run: more accounts, a new password or second factor: build/server/korventa-server supporter --help"
fi

# --- signalling server -------------------------------------------------------------------------------
server_log="$run_dir/server.log"
build/server/korventa-server --listen 127.0.0.1 --port "$port" --state-dir "$server_state" \
  --console-dir "$root/console" >"$server_log" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do
  grep -q 'listening on' "$server_log" 2>/dev/null && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$server_log" >&2; echo "run: the server did not start" >&2; exit 1; }
  sleep 0.05
done
grep -q 'listening on' "$server_log" || { cat "$server_log" >&2; echo "run: the server did not start" >&2; exit 1; }
# The port it listens on (KORVENTA_PORT=0 lets it choose a free one).
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$server_log" | head -n 1)
ca_path="$run_dir/server/tls/ca.pem"

# --- the agent's own settings: server host and the CA to trust; a stored device ID is kept ---------------
config_home="$run_dir/agent-config"
settings="$config_home/korventa/support.conf"
mkdir -p "$(dirname "$settings")"
device_line=""
[ -f "$settings" ] && device_line=$(grep -E '^support\.deviceId=' "$settings" || true)
{
  echo "[General]"
  echo "support.host=127.0.0.1:$port"
  echo "support.caCertificates=$ca_path"
  [ -n "$device_line" ] && echo "$device_line"
} >"$settings.new"
mv "$settings.new" "$settings"

# --- a display for the agent ---------------------------------------------------------------------------
if [ -z "${DISPLAY:-}" ]; then
  display=""
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X${n}-lock" ] && [ ! -e "/tmp/.X11-unix/X${n}" ]; then display=":$n"; break; fi
  done
  [ -n "$display" ] || { echo "run: no free display number for Xvfb" >&2; exit 1; }
  Xvfb "$display" -screen 0 2560x1440x24 -noreset -nolisten tcp >"$run_dir/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done
  export DISPLAY=$display
  echo "run: the agent runs on the virtual display $DISPLAY (2560x1440)"
fi

# --- the agent -----------------------------------------------------------------------------------------
XDG_CONFIG_HOME="$config_home" build/app/korventa-support >"$run_dir/agent.log" 2>&1 &
pids+=($!)

cat <<INFO

Korventa Support is running.
  Supporter console:  https://127.0.0.1:$port/ (log in with the supporter account shown at the first run)
  CA certificate:     $ca_path
                      (import it into the browser as a trusted authority, e.g. for Chromium, then
                       start Chromium anew; the first line makes its certificate store if it has none:
                       mkdir -p ~/.pki/nssdb; [ -e ~/.pki/nssdb/cert9.db ] || certutil -d sql:\$HOME/.pki/nssdb -N --empty-password
                       certutil -d sql:\$HOME/.pki/nssdb -A -t C,, -n korventa-local -i $ca_path)
  Agent settings:     $settings
  Logs:               $server_log, $run_dir/agent.log
Ctrl-C stops the server and the agent.
INFO

# Stop everything as soon as either the server or the agent ends.
wait -n "${pids[@]}" || true
echo "run: a process ended; stopping the rest" >&2
