#!/usr/bin/env bash
# Debian's python3 runs the suite: the client libraries the tests use are its packages.
# Runs the end-to-end suite against a built binary inside a private network namespace, so the
# server's fixed ports are free and no traffic leaves loopback.
#   tests/e2e/run.sh [path/to/lurkmere-sink] [pytest args...]
# Naming a module (tests/e2e/test_redis.py) or a test runs only that; otherwise the whole suite.
set -euo pipefail
. "$(dirname "$0")/netns.sh"
export LURK_BIN=$(binary_under_test "${1:-}")
[ $# -gt 0 ] && shift
cd "$root"
suite=(tests/e2e)
for arg in "$@"; do
  if [[ $arg == tests/e2e/* ]]; then suite=(); fi
done
in_private_netns /usr/bin/python3 -m pytest -p no:cacheprovider -rs "${suite[@]}" "$@"
