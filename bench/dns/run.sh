#!/usr/bin/env bash
# UDP DNS throughput and latency of lurkmere-sink against two references measured in the same run:
# NSD (one server process, answering NXDOMAIN from a zone) and a one-thread C loop that answers
# every datagram (the machine's ceiling). Runs everything in a private network namespace.
#
#   bash bench/dns/run.sh [path/to/lurkmere-sink] [seconds per run]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/dns_lib.sh"
bench_netns "$@"

sink=$(realpath "${1:-$BENCH_ROOT/build-bench/lurkmere-sink}")
ceiling=$(dirname "$sink")/bench/bench_dns_ceiling
[ -x "$ceiling" ] || { echo "no $ceiling: build with -DLURK_BENCH=ON" >&2; exit 2; }
secs=${2:-10}
rate=${RATE:-20000}        # offered load of the fixed-rate (latency) runs
# SINK_CPUS=0 pins the sink to one processor: it then runs one thread and one UDP socket, like the
# references. Unset, it runs one thread and one socket per processor.
work=$(mktemp -d /tmp/dnsbench.XXXXXX)
dns_queries "$work"
nsd_conf "$work" 1

perf() { # label port extra-args...
  local label=$1 port=$2; shift 2
  echo "== $label: dnsperf -s 127.0.0.1 -p $port -d queries -l $secs $*"
  dnsperf -s 127.0.0.1 -p "$port" -d "$work/queries" -l "$secs" "$@" 2>&1 |
    grep -E "Queries sent|Queries completed|Queries lost|Response codes|Queries per second|Average Latency|Latency StdDev"
}

both_loads() { # label port
  perf "$1 max" "$2" -T 2 -c 4 -q 200
  perf "$1 fixed ${rate}/s" "$2" -T 1 -c 1 -q 100 -Q "$rate"
}

bench_start "" - "$ceiling" 5302
wait_udp 5302
both_loads "ceiling (C recvfrom/sendto, 1 thread)" 5302

dns_receiver "" 8999
dns_receiver "" 8998 --hang
run_sink() { # label ingest-port [filter]
  local log="$work/sink-$2${3:+-filtered}.log"
  LURKMERE_LOG=${3:-} dns_sink "${SINK_CPUS:-}" "$log" "$sink" "$2"
  local sink_pid=$BENCH_PID
  both_loads "$1" 53
  echo "   sink log: $(grep -c '"DNS query received"' "$log") query lines," \
       "$(grep -c 'queue full' "$log") queue-full warnings"
  bench_stop "$sink_pid"
}
run_sink "lurkmere-sink, events shipped to an answering ingest receiver" 8999
run_sink "lurkmere-sink, ingest receiver never answers (queue full, events dropped)" 8998
# The same with the per-query INFO line filtered out: what the log line costs.
run_sink "lurkmere-sink, ingest never answers, query log line off" 8998 lurkmere_sink::dns::server=warn

bench_start "" - nsd -d -c "$work/nsd/nsd.conf"
wait_udp 5301
both_loads "NSD $(nsd -v 2>&1 | head -1 | awk '{print $3}') (server-count 1)" 5301
echo "work dir: $work"
