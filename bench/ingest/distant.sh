#!/usr/bin/env bash
# The shipper's CPU per event when the control server is some distance away (it answers each POST
# DELAY_MS after receiving it): a short login burst queues COUNT decoy events, and once the burst is
# over only the shipper works, so the sink's CPU while the queue drains, over the events received
# meanwhile, is what shipping one event costs.
#
#   bash bench/ingest/distant.sh BIN [BIN ...]
#   env: DELAY_MS=1 COUNT=3000 ROUNDS=3 SINK_CPUS=0-3 LOAD_CPUS=4-6
#
# Runs itself in a private network namespace; the burst and the drain are bounded by count and time.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_netns "$@"
[ $# -ge 1 ] || { echo "usage: $0 BIN [BIN ...]" >&2; exit 2; }
bench_bins "$1"
delay=${DELAY_MS:-1}
count=${COUNT:-3000}
rounds=${ROUNDS:-3}
sink_cpus=${SINK_CPUS:-0-3}
load_cpus=${LOAD_CPUS:-4-6}
port=8091
hz=$(getconf CLK_TCK)
work=$(mktemp -d /tmp/ingest-distant.XXXXXX)

echo "# $(date -u +%FT%TZ), load average $(loadavg); receiver answers after $delay ms; $count events a run;" \
     "sink on CPUs $sink_cpus"
for r in $(seq 1 "$rounds"); do
  for bin in "$@"; do
    bin=$(realpath "$bin")
    : >"$work/received.log"
    bench_start "$load_cpus" - python3 "$(dirname "$0")/slow_receiver.py" $port "$delay" "$work/received.log"
    receiver=$BENCH_PID
    wait_tcp $port
    bench_start "$sink_cpus" "$work/sink.log" "$bin" --json-logs --node-id bench \
      --ingest-url "http://127.0.0.1:$port/ingest" tcp
    sink=$BENCH_PID
    wait_tcp 6379
    timeout 60 taskset -c "$load_cpus" "$LOAD" tcp --port 6379 --scenario redis --user tw_bench --concurrency 1 \
      --count "$count" --duration 30 >/dev/null
    r0=$(wc -l <"$work/received.log"); t0=$(cpu_ticks "$sink"); s0=$(date +%s.%N)
    for _ in $(seq 600); do [ "$(wc -l <"$work/received.log")" -ge "$count" ] && break; sleep 0.05; done
    r1=$(wc -l <"$work/received.log"); t1=$(cpu_ticks "$sink"); s1=$(date +%s.%N)
    bench_stop "$sink"; bench_stop "$receiver"
    awk -v b="$bin" -v r="$r" -v n=$((r1 - r0)) -v all="$r1" -v ct=$((t1 - t0)) -v hz="$hz" -v s0="$s0" -v s1="$s1" \
      'BEGIN { s = s1 - s0; printf "   round %d %s: %d of the events received while draining (%.0f/s; %d in all): %.1f us sink CPU per event\n",
               r, b, n, n / s, all, (n > 0 ? ct * 1e6 / hz / n : 0) }'
  done
done
