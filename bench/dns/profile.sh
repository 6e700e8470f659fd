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
if [ -z "${LURK_IN_NETNS:-}" ]; then
  exec unshare -n env LURK_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

here=$(cd "$(dirname "$0")" && pwd)
sink=$(realpath "$1")
secs=${2:-10}
cpus=${CPUS:-0}
load_cpus=${LOAD_CPUS:-4-7}
prio="nice -n ${NICE:-0}"
work=$(mktemp -d /tmp/dnsprofile.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

for i in $(seq 1 10000); do echo "q$i.bench.test A"; done >"$work/queries"
taskset -c "$load_cpus" python3 "$here/ingest_sink.py" 8999 & pids+=($!)
$prio taskset -c "$cpus" "$sink" --json-logs --node-id bench --ingest-url "http://127.0.0.1:8999/ingest" \
  dns --rate-global 1000000000 --rate-per-ip 1000000000 --dedup-window 0 >"$work/sink.log" 2>&1 &
sink_pid=$!; pids+=($sink_pid)
for _ in $(seq 1 200); do ss -Huln "sport = :53" | grep -q . && break; sleep 0.05; done

$prio taskset -c "$load_cpus" dnsperf -s 127.0.0.1 -p 53 -d "$work/queries" -l "$secs" -c 16 -T 4 -q 1000 \
  >"$work/dnsperf.txt" 2>&1 & perf_load=$!
sleep 2
$prio taskset -c "$load_cpus" perf record -F 999 --call-graph dwarf,16384 -o "$work/perf.data" -p "$sink_pid" -- sleep $((secs - 4)) \
  >/dev/null 2>&1
wait "$perf_load"
grep -E "Queries per second|Queries lost" "$work/dnsperf.txt"
perf report -i "$work/perf.data" --no-children --sort dso --stdio -g none 2>/dev/null | grep -v '^#' | grep -v '^$' | head -12
echo "-- self, by symbol"
perf report -i "$work/perf.data" --no-children --sort symbol --stdio -g none 2>/dev/null | grep -v '^#' |
  grep -v '^$' | sed 's/ \{3,\}/  /g; s/  - *- *$//' | head -50
echo "-- with callees, by symbol"
perf report -i "$work/perf.data" --children --sort symbol --stdio -g none 2>/dev/null | grep -v '^#' |
  grep -v '^$' | sed 's/ \{3,\}/  /g; s/  - *- *$//' | head -80
echo "work dir: $work"
