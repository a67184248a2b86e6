#!/usr/bin/env bash
# The dependency rule, checked on the includes (docs/architecture.md):
# - nothing under platform/ (interfaces and backends) includes a feature folder or app/;
# - no feature folder includes a backend (platform/<backend>/); features see platform/*.h only;
# - stream/ (the stream's policy) includes nothing of ours but itself.
# Prints each offending line and exits 1 when there is one. Usage: scripts/check-layers.sh [source dir]
set -uo pipefail
root=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
cd "$root" || exit 2

features=(session screen clipboard input signalling consent chat transfer settings history stream)
backends=(x11 wayland gstreamer linux qt capture)
status=0

# Lines of `#include "<folder>/..."` in the C and C++ files below the given folders (those that exist).
includes_of() {
  local pattern=$1
  shift
  local present=()
  for folder in "$@"; do [ -d "$folder" ] && present+=("$folder"); done
  [ ${#present[@]} -gt 0 ] || return 0
  grep -rnE --include='*.h' --include='*.cpp' --include='*.c' "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"($pattern)/" "${present[@]}"
}

report() {
  local rule=$1 hits=$2
  [ -z "$hits" ] && return
  echo "check-layers: $rule:"
  echo "$hits"
  status=1
}

non_policy=$(printf '%s|' "${features[@]}" | sed 's/|stream|/|/; s/|$//')
report "platform/ includes a feature folder or app/" "$(includes_of "$non_policy|app" platform)"
report "a feature folder includes a backend" \
  "$(includes_of "platform/($(IFS='|'; echo "${backends[*]}"))" "${features[@]}")"
others=$(printf '%s|' "${features[@]}" platform app | sed 's/^stream|//; s/|stream|/|/; s/|$//')
report "stream/ includes another folder" "$(includes_of "$others" stream)"

[ $status -eq 0 ] && echo "check-layers: the dependency rule holds"
exit $status
