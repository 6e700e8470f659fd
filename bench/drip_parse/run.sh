#!/usr/bin/env bash
# Server CPU on the first and the last 4 KiB of a message of about 64 KiB delivered one byte per
# segment, for every accumulating service, for one or more builds of the server in the same run
# (rounds alternate between them). See README.md.
#
#   bash bench/drip_parse/run.sh [ROUNDS] BIN [BIN...]
#   env: GAP_US=60 (time between two bytes), SIZE=65000, SERVER_CPUS=0, CLIENT_CPUS=1, MODE=paired,
#        SERVICES="elasticsearch http_admin ..." (default: all of them)
#
# Runs itself in a private network namespace; each message is bounded by its length and each reply
# by a 10 s time-out.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_netns "$@"
rounds=1
if [[ ${1:-} =~ ^[0-9]+$ ]]; then rounds=$1; shift; fi
[ $# -ge 1 ] || { echo "usage: run.sh [ROUNDS] BIN [BIN...]" >&2; exit 2; }
server_cpus=${SERVER_CPUS:-0} client_cpus=${CLIENT_CPUS:-1}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/drip-parse.XXXXXX)
read -r -a services <<<"${SERVICES:-}"

echo "# $(date -u +%FT%TZ) gap=${GAP_US:-60}us size=${SIZE:-65000} server_cpus=$server_cpus loadavg=$(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq "$rounds"); do
  for bin in "$@"; do
    bin=$(realpath "$bin")
    # Events go nowhere (a closed port): the cost measured is the session's, not the shipper's.
    bench_start "$server_cpus" "$work/sink.log" "$bin" --json-logs --node-id bench \
      --ingest-url http://127.0.0.1:9/ingest tcp
    sink=$BENCH_PID
    for p in 9200 8080 2375 11211 6379 3306 27017 5432; do wait_tcp $p; done
    sleep 0.5
    echo "## round $round $bin"
    taskset -c "$client_cpus" python3 "$here/drip.py" "$sink" "${services[@]}"
    bench_stop "$sink"
  done
done
