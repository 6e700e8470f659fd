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
if [ -z "${LURK_IN_NETNS:-}" ]; then
  exec unshare -n env LURK_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 SINK [SINK ...]" >&2; exit 2; }
sinks=()
for s in "$@"; do sinks+=("$(realpath "$s")"); done
secs=${SECS:-10}
rounds=${ROUNDS:-3}
sets=${SETS:-"0 0-3"}
load_cpus=${LOAD_CPUS:-4-7}
prio="nice -n ${NICE:-0}"
hz=$(getconf CLK_TCK)
work=$(mktemp -d /tmp/dnspercore.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

for i in $(seq 1 10000); do echo "q$i.bench.test A"; done >"$work/queries"

# The receiver every event is shipped to runs beside the load generator, off the servers' CPUs.
taskset -c "$load_cpus" python3 "$here/ingest_sink.py" 8999 & pids+=($!)

nsd_conf() { # count
  mkdir -p "$work/nsd"
  cat >"$work/nsd/bench.test.zone" <<ZONE
\$ORIGIN bench.test.
\$TTL 60
@ IN SOA ns.invalid. hostmaster.invalid. 1 3600 600 86400 60
@ IN NS ns.invalid.
ZONE
  cat >"$work/nsd/nsd.conf" <<CONF
server:
  ip-address: 127.0.0.1
  port: 5301
  server-count: $1
  reuseport: $([ "$1" -gt 1 ] && echo yes || echo no)
  username: ""
  chroot: ""
  database: ""
  zonelistfile: "$work/nsd/zone.list"
  xfrdfile: "$work/nsd/xfrd.state"
  pidfile: "$work/nsd/nsd.pid"
  logfile: "$work/nsd/nsd.log"
  zonesdir: "$work/nsd"
  verbosity: 0
  rrl-ratelimit: 0
  rrl-whitelist-ratelimit: 0
remote-control:
  control-enable: no
zone:
  name: bench.test
  zonefile: bench.test.zone
CONF
}

wait_udp() { # port
  for _ in $(seq 1 200); do
    if ss -Huln "sport = :$1" | grep -q .; then return 0; fi
    sleep 0.05
  done
  echo "nothing listening on udp/$1" >&2; return 1
}

# CPU ticks (user + system) of a process and all its descendants (NSD's servers are grandchildren).
ticks() { # pid
  local total=0 p
  for p in $1 $(ps -o pid= --ppid "$1" 2>/dev/null); do
    if [ "$p" != "$1" ]; then
      total=$((total + $(ticks "$p")))
    elif [ -r "/proc/$p/stat" ]; then
      # utime and stime, counted after the command name, which may hold blanks ("nsd: main")
      total=$((total + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
    fi
  done
  echo "$total"
}

# One dnsperf run against a server already listening; appends "qps usec_per_query" to $result.
measure() { # label port server-pid cpus
  local out t0 t1 qps done_
  t0=$(ticks "$3")
  out=$($prio taskset -c "$load_cpus" dnsperf -s 127.0.0.1 -p "$2" -d "$work/queries" -l "$secs" -c 16 -T 4 -q 1000 2>&1)
  t1=$(ticks "$3")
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
  $prio taskset -c "$2" "$sink" --json-logs --node-id bench --ingest-url "http://127.0.0.1:8999/ingest" \
    dns --rate-global 1000000000 --rate-per-ip 1000000000 --dedup-window 0 >"$log" 2>&1 &
  local pid=$!; pids+=($pid)
  wait_udp 53
  result="$work/result-sink$1-$2"
  measure "sink $1 ($(basename "$(dirname "$(dirname "$sink")")"))" 53 "$pid" "$2"
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "     $(grep -c '"DNS query received"' "$log") query lines, last queue-full total:" \
       "$(grep -o '"total_drops":[0-9]*' "$log" | tail -1 | cut -d: -f2)"
}

run_nsd() { # cpus
  local count
  count=$(taskset -c "$1" nproc)
  nsd_conf "$count"
  $prio taskset -c "$1" nsd -d -c "$work/nsd/nsd.conf" & local pid=$!; pids+=($pid)
  wait_udp 5301
  sleep 0.5  # every server process up
  result="$work/result-nsd-$1"
  measure "NSD (server-count $count)" 5301 "$pid" "$1"
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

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
