#!/usr/bin/env bash
# Runs tool_matrix.py against a built binary inside a private network namespace.
#   tests/e2e/tool_matrix.sh [path/to/lurkmere-sink] [out-dir] [protocol ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/lurkmere-sink}
[ $# -gt 0 ] && shift
export LURK_BIN=$(realpath "$bin")
cd "$root"
exec unshare -n -- bash -c 'ip link set lo up && exec /usr/bin/python3 tests/e2e/tool_matrix.py "$@"' matrix "$@"
