#!/usr/bin/env bash
# Runs a command in a network namespace "a" whose only way out is an impaired link to a second
# namespace "b" (10.231.0.1 in a, 10.231.0.2 in b), carried by bench/link/link-relay.py over two TUN
# devices. The command gets KORVENTA_LINK_NETNS_B (for processes that belong on the far side, e.g.
# `ip netns exec "$KORVENTA_LINK_NETNS_B" node …`) and KORVENTA_LINK_RELAY_PID (SIGUSR1 starts the
# schedule's clock). Everything made here — namespaces, devices, the relay — is removed at the end,
# also on failure. Needs root. The relay's output (a line a second, see link-relay.py) goes to
# $KORVENTA_LINK_RELAY_LOG when that is set.
#
#   bench/link/with-impaired-link.sh '<schedule JSON>' command args...
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
schedule=$1
shift
tag=$$
ns_a="korventa-link-a-$tag"
ns_b="korventa-link-b-$tag"
tun_a="kvla$tag"
tun_b="kvlb$tag"
relay_pid=""
relay_out=${KORVENTA_LINK_RELAY_LOG:-}
made_log=0
if [ -z "$relay_out" ]; then relay_out=$(mktemp); made_log=1; fi

cleanup() {
  local status=$?
  if [ -n "$relay_pid" ] && kill -0 "$relay_pid" 2>/dev/null; then
    kill -TERM "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    tail -n 1 "$relay_out" | sed 's/^/relay counters: /' >&2 || true
  fi
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
  ip link del "$tun_a" 2>/dev/null || true
  ip link del "$tun_b" 2>/dev/null || true
  if [ "$made_log" = 1 ]; then rm -f "$relay_out"; fi
  exit "$status"
}
trap cleanup EXIT INT TERM

ip netns add "$ns_a"
ip netns add "$ns_b"
python3 "$here/link-relay.py" --tun-a "$tun_a" --tun-b "$tun_b" --schedule "$schedule" >"$relay_out" &
relay_pid=$!
for _ in $(seq 1 100); do
  grep -q '^ready' "$relay_out" 2>/dev/null && break
  kill -0 "$relay_pid" 2>/dev/null || { echo "with-impaired-link: the relay did not start" >&2; exit 1; }
  sleep 0.05
done
grep -q '^ready' "$relay_out" || { echo "with-impaired-link: the relay did not get ready" >&2; exit 1; }

ip link set "$tun_a" netns "$ns_a"
ip link set "$tun_b" netns "$ns_b"
ip -n "$ns_a" link set lo up
ip -n "$ns_b" link set lo up
ip -n "$ns_a" addr add 10.231.0.1/32 peer 10.231.0.2 dev "$tun_a"
ip -n "$ns_b" addr add 10.231.0.2/32 peer 10.231.0.1 dev "$tun_b"
ip -n "$ns_a" link set "$tun_a" mtu 1400 up
ip -n "$ns_b" link set "$tun_b" mtu 1400 up

export KORVENTA_LINK_NETNS_B="$ns_b"
export KORVENTA_LINK_RELAY_PID="$relay_pid"
ip netns exec "$ns_a" "$@"
