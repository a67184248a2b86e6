#!/usr/bin/env bash
# The server's systemd units (the single server and the cluster node template, as an instance) pass
# `systemd-analyze verify` (with ExecStart pointing at the built program, since the package is not
# installed here) and keep their sandbox, and the example config the single one reads starts the server,
# which then stops cleanly on SIGTERM.
# Usage: systemd-unit-test.sh SOURCE_DIR SERVER_BINARY
set -euo pipefail
source_dir=$1
server=$2
unit=$source_dir/packaging/korventa-server.service
node_unit=$source_dir/packaging/korventa-server@.service
example=$source_dir/packaging/server.conf.example
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for setting in DynamicUser=yes ProtectSystem=strict StateDirectory=korventa-server NoNewPrivileges=yes \
               LimitNOFILE=524288 LoadCredential=server.conf:/etc/korventa/server.conf; do
  grep -qx -- "$setting" "$unit" || { echo "FAIL: the unit lacks $setting" >&2; exit 1; }
done
grep -q -- "^ExecStart=/usr/bin/korventa-server --config /run/credentials/korventa-server.service/server.conf " "$unit" ||
  { echo "FAIL: ExecStart does not read the config credential" >&2; exit 1; }
# The nodes share one port, which the kernel allows only to one user: one named dynamic user for all.
for setting in DynamicUser=yes User=korventa-server ProtectSystem=strict StateDirectory=korventa-server-%i \
               NoNewPrivileges=yes LimitNOFILE=524288 LoadCredential=server.conf:/etc/korventa/server-%i.conf; do
  grep -qx -- "$setting" "$node_unit" || { echo "FAIL: the node unit lacks $setting" >&2; exit 1; }
done
grep -q -- "^ExecStart=/usr/bin/korventa-server --config /run/credentials/korventa-server@%i.service/server.conf " "$node_unit" ||
  { echo "FAIL: the node unit's ExecStart does not read its config credential" >&2; exit 1; }

if command -v systemd-analyze >/dev/null; then
  sed "s|/usr/bin/korventa-server|$server|" "$unit" > "$work/korventa-server.service"
  sed "s|/usr/bin/korventa-server|$server|" "$node_unit" > "$work/korventa-server@.service"
  ln -s korventa-server@.service "$work/korventa-server@2.service"
  for checked in korventa-server.service korventa-server@2.service; do
    if ! out=$(systemd-analyze verify --man=no "$work/$checked" 2>&1) || [ -n "$out" ]; then
      echo "FAIL: systemd-analyze verify $checked: $out" >&2
      exit 1
    fi
  done
  echo "systemd-analyze verify: no findings"
else
  echo "SKIPPED systemd-analyze verify: systemd-analyze is not installed (Debian package systemd)"
fi

# The example as the unit hands it over, on a free port and a state directory of the test's own.
"$server" --config "$example" --port 0 --state-dir "$work/state" > "$work/log" 2>&1 &
pid=$!
for _ in $(seq 200); do
  grep -q "agent endpoint" "$work/log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "agent endpoint" "$work/log" || { echo "FAIL: the example config does not start the server:" >&2; cat "$work/log" >&2; exit 1; }
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[ "$status" = 0 ] || { echo "FAIL: the server exited with $status after SIGTERM:" >&2; cat "$work/log" >&2; exit 1; }
grep -q "device store written" "$work/log" || { echo "FAIL: no store flush logged" >&2; cat "$work/log" >&2; exit 1; }
echo "the example config starts the server, and SIGTERM stops it with exit code 0"
