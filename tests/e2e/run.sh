#!/usr/bin/env bash
# Debian's python3 runs the suite: the client libraries the tests use are its packages.
# Runs the end-to-end suite against a built binary inside a private network namespace, so the
# server's fixed ports are free and no traffic leaves loopback.
#   tests/e2e/run.sh [path/to/lurkmere-sink] [pytest args...]
set -euo pipefail
. "$(dirname "$0")/netns.sh"
export LURK_BIN=$(binary_under_test "${1:-}")
[ $# -gt 0 ] && shift
cd "$root"
in_private_netns /usr/bin/python3 -m pytest -p no:cacheprovider tests/e2e -rs "$@"
