#!/usr/bin/env bash
# Memory per idle connection of the postgresql, mysql, redis and memcached emulators: for each, a
# fresh server, its RSS before and while bench_load holds IDLE connections that send nothing.
#
#   bash bench/idle_connections/run.sh [path/to/lurkmere-sink]      env: IDLE=10000 OUT=dir
#
# Runs itself in a private network namespace (loopback only); every hold is bounded in time.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_netns "$@"
bench_bins "${1:-}"
idle=${IDLE:-10000}
out=$(realpath -m "${OUT:-$(mktemp -d /tmp/idle-connections.XXXXXX)}")
mkdir -p "$out"

echo "load average before: $(loadavg)" | tee "$out/results.txt"
measure() {  # name port hold-seconds: a fresh server each time, so no run reuses another's freed memory
  local before after pid lp
  bench_start "" "$out/sink-$1.log" "$SINK" --json-logs --node-id bench --ingest-url http://127.0.0.1:9/ingest tcp
  pid=$BENCH_PID
  wait_tcp "$2"
  sleep 0.3
  before=$(rss_kib "$pid")
  # From 40 addresses: the server holds one address to 512 connections.
  "$LOAD" tcp --port "$2" --idle "$idle" --hold "$3" --concurrency 256 --sources 40 >"$out/idle-$1.txt" &
  lp=$!
  for _ in $(seq 200); do grep -q holding "$out/idle-$1.txt" && break; sleep 0.05; done
  sleep 0.5
  after=$(rss_kib "$pid")
  wait "$lp" || true
  bench_stop "$pid"
  awk -v n="$1" -v b="$before" -v a="$after" -v c="$idle" -v h="$(head -1 "$out/idle-$1.txt")" \
    'BEGIN { printf "%-13s idle=%d %s rss_before_kib=%d rss_after_kib=%d bytes_per_idle_connection=%.0f\n", n, c, h, b, a, (a - b) * 1024 / c }' \
    | tee -a "$out/results.txt"
}
# Held within each plugin's read time-out (5 s for postgresql and mysql, 10 s for the others).
measure postgresql 5432 3
measure mysql 3306 3
measure redis 6379 4
measure memcached 11211 4
echo "load average after: $(loadavg); results: $out" | tee -a "$out/results.txt"
