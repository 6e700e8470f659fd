#!/usr/bin/env bash
# DNS over UDP per core: lurkmere-sink against NSD on the same CPUs, with dnsperf on other CPUs.
# For each CPU set, rounds alternate the servers (the order turns each round); each run is a fresh
# process. Prints every run, then the median answered q/s and CPU time per query of each server.
#
#   bash bench/dns/percore.sh SINK [SINK ...]
#     SECS=10 ROUNDS=3 SETS="0 0-3" LOAD_CPUS=4-7 NICE=0
#
# NICE=-10 runs the servers and dnsperf ahead of other work when the machine is shared.
# Several sinks (for example the code before and after a change) are measured in the same rounds.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/dns_lib.sh"
bench_netns "$@"

[ $# -ge 1 ] || { echo "usage: $0 SINK [SINK ...]" >&2; exit 2; }
sinks=()
for s in "$@"; do sinks+=("$(realpath "$s")"); done
secs=${SECS:-10}
rounds=${ROUNDS:-3}
sets=${SETS:-"0 0-3"}
load_cpus=${LOAD_CPUS:-4-7}
prio="nice -n ${NICE:-0}"
# shellcheck disable=SC2034 # read by dns_sink
DNS_PRIO=$prio
hz=$(getconf CLK_TCK)
work=$(mktemp -d /tmp/dnspercore.XXXXXX)
dns_queries "$work"

# The receiver every event is shipped to runs beside the load generator, off the servers' CPUs.
dns_receiver "$load_cpus" 8999

# One dnsperf run against a server already listening; appends "qps usec_per_query" to $result.
measure() { # label port server-pid cpus
  local out t0 t1 qps done_
  t0=$(cpu_ticks "$3")
  out=$($prio taskset -c "$load_cpus" dnsperf -s 127.0.0.1 -p "$2" -d "$work/queries" -l "$secs" -c 16 -T 4 -q 1000 2>&1)
  t1=$(cpu_ticks "$3")
  qps=$(awk '/Queries per second/ {print $4}' <<<"$out")
  done_=$(awk '/Queries completed/ {print $3}' <<<"$out")
  local us
  us=$(awk -v d=$((t1 - t0)) -v hz="$hz" -v n="$done_" 'BEGIN { printf "%.2f", (n > 0 ? d / hz * 1e6 / n : 0) }')
  printf '   %-28s cpus %-4s %10s q/s  %6s us CPU/query  (%s)\n' "$1" "$4" "$qps" "$us" \
    "$(grep -E 'Queries lost' <<<"$out" | xargs)"
  echo "$qps $us" >>"$result"
}

run_sink() { # index cpus
  local sink=${sinks[$1]} log="$work/sink-$1.log"
  dns_sink "$2" "$log" "$sink" 8999
  local pid=$BENCH_PID
  result="$work/result-sink$1-$2"
  measure "sink $1 ($(basename "$(dirname "$(dirname "$sink")")"))" 53 "$pid" "$2"
  bench_stop "$pid"
  # A sink whose log writer falls behind drops lines instead of slowing down: count them, so a
  # faster run that wrote fewer lines shows as such.
  echo "     $(grep -c '"DNS query received"' "$log") query lines, log lines dropped:" \
       "$(grep -o '"Log lines dropped","dropped":[0-9]*' "$log" | awk -F: '{ n += $NF } END { print n + 0 }'),"\
       "last queue-full total: $(grep -o '"total_drops":[0-9]*' "$log" | tail -1 | cut -d: -f2)"
}

run_nsd() { # cpus
  local count
  count=$(taskset -c "$1" nproc)
  nsd_conf "$work" "$count"
  bench_start "$1" - $prio nsd -d -c "$work/nsd/nsd.conf"
  local pid=$BENCH_PID
  wait_udp 5301
  sleep 0.5  # every server process up
  result="$work/result-nsd-$1"
  measure "NSD (server-count $count)" 5301 "$pid" "$1"
  bench_stop "$pid"
}

echo "dnsperf -c 16 -T 4 -q 1000 -l $secs on CPUs $load_cpus; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for cpus in $sets; do
  servers=()
  for i in "${!sinks[@]}"; do servers+=("sink $i"); done
  servers+=("nsd")
  for r in $(seq 1 "$rounds"); do
    echo "== CPUs $cpus, round $r"
    n=${#servers[@]}
    for k in $(seq 0 $((n - 1))); do
      s=${servers[$(((k + r - 1) % n))]}
      if [ "$s" = nsd ]; then run_nsd "$cpus"; else run_sink "${s#sink }" "$cpus"; fi
    done
  done
  echo "== CPUs $cpus: medians of $rounds"
  nsd_qps=$(awk '{print $1}' "$work/result-nsd-$cpus" | median)
  for i in "${!sinks[@]}"; do
    f="$work/result-sink$i-$cpus"
    q=$(awk '{print $1}' "$f" | median)
    printf '   sink %d %-40s %10.0f q/s  %6.2f us CPU/query  %.2fx NSD\n' "$i" "${sinks[$i]}" "$q" \
      "$(awk '{print $2}' "$f" | median)" "$(awk -v a="$q" -v b="$nsd_qps" 'BEGIN { print a / b }')"
  done
  printf '   NSD %-42s %10.0f q/s  %6.2f us CPU/query\n' "" "$nsd_qps" \
    "$(awk '{print $2}' "$work/result-nsd-$cpus" | median)"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); work dir: $work"
