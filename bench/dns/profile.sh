#!/usr/bin/env bash
# Where the one-CPU sink spends its time under the per-core load of percore.sh: the sink on CPU 0
# (standard output to a file, every query an event shipped to the local receiver), dnsperf on
# CPUs 4-7, `perf record` of the sink for the middle of the run. Prints the flat profile by symbol
# and by shared object; the recording stays in the work directory for `perf report -i`.
#
#   bash bench/dns/profile.sh SINK [seconds]      (env: CPUS=0 LOAD_CPUS=4-7 NICE=0)
#
# NICE=-10 runs the sink, dnsperf and perf ahead of other work on a shared machine.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/dns_lib.sh"
bench_netns "$@"

sink=$(realpath "$1")
secs=${2:-10}
cpus=${CPUS:-0}
load_cpus=${LOAD_CPUS:-4-7}
prio="nice -n ${NICE:-0}"
# shellcheck disable=SC2034 # read by dns_sink
DNS_PRIO=$prio
work=$(mktemp -d /tmp/dnsprofile.XXXXXX)
dns_queries "$work"
dns_receiver "$load_cpus" 8999
dns_sink "$cpus" "$work/sink.log" "$sink" 8999
sink_pid=$BENCH_PID

$prio taskset -c "$load_cpus" dnsperf -s 127.0.0.1 -p 53 -d "$work/queries" -l "$secs" -c 16 -T 4 -q 1000 \
  >"$work/dnsperf.txt" 2>&1 & perf_load=$!
sleep 2
$prio taskset -c "$load_cpus" perf record -F 999 --call-graph dwarf,16384 -o "$work/perf.data" -p "$sink_pid" -- sleep $((secs - 4)) \
  >/dev/null 2>&1
wait "$perf_load"
grep -E "Queries per second|Queries lost" "$work/dnsperf.txt"
# head closes each report early: perf's broken pipe is not a failure.
set +o pipefail
perf report -i "$work/perf.data" --no-children --sort dso --stdio -g none 2>/dev/null | grep -v '^#' | grep -v '^$' | head -12
echo "-- self, by symbol"
perf report -i "$work/perf.data" --no-children --sort symbol --stdio -g none 2>/dev/null | grep -v '^#' |
  grep -v '^$' | sed 's/ \{3,\}/  /g; s/  - *- *$//' | head -50
echo "-- with callees, by symbol"
perf report -i "$work/perf.data" --children --sort symbol --stdio -g none 2>/dev/null | grep -v '^#' |
  grep -v '^$' | sed 's/ \{3,\}/  /g; s/  - *- *$//' | head -80
echo "work dir: $work"
