#!/usr/bin/env bash
# Debian's python3 runs the suite: the client libraries the tests use are its packages.
# Runs the end-to-end suite against a built binary inside a private network namespace, so the
# server's fixed ports are free and no traffic leaves loopback.
#   tests/e2e/run.sh [path/to/lurkmere-sink] [pytest args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$root/build/lurkmere-sink}
[ $# -gt 0 ] && shift
export LURK_BIN=$(realpath "$bin")
cd "$root"
exec unshare -n -- bash -c 'ip link set lo up && exec /usr/bin/python3 -m pytest -p no:cacheprovider tests/e2e -rs "$@"' e2e "$@"
