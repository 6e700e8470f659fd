#!/usr/bin/env bash
# Runs tool_matrix.py against a built binary inside a private network namespace.
#   tests/e2e/tool_matrix.sh [path/to/lurkmere-sink] [out-dir] [protocol ...]
set -euo pipefail
. "$(dirname "$0")/netns.sh"
export LURK_BIN=$(binary_under_test "${1:-}")
[ $# -gt 0 ] && shift
cd "$root"
in_private_netns /usr/bin/python3 tests/e2e/tool_matrix.py "$@"
