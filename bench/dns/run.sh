#!/usr/bin/env bash
# UDP DNS throughput and latency of lurkmere-sink against two references measured in the same run:
# NSD (one server process, answering NXDOMAIN from a zone) and a one-thread C loop that answers
# every datagram (the machine's ceiling). Runs everything in a private network namespace.
#
#   bash bench/dns/run.sh [path/to/lurkmere-sink] [seconds per run]
set -euo pipefail
if [ -z "${LURK_IN_NETNS:-}" ]; then
  exec unshare -n env LURK_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

here=$(cd "$(dirname "$0")" && pwd)
sink=$(realpath "${1:-$here/../../build/lurkmere-sink}")
secs=${2:-10}
rate=${RATE:-20000}        # offered load of the fixed-rate (latency) runs
# SINK_CPUS=0 pins the sink to one processor: it then runs one thread and one UDP socket, like the
# references. Unset, it runs one thread and one socket per processor.
pin=${SINK_CPUS:+taskset -c $SINK_CPUS}
work=$(mktemp -d /tmp/dnsbench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT

# 10000 distinct names, all under a zone that NSD serves and none of which exists in it.
for i in $(seq 1 10000); do echo "q$i.bench.test A"; done >"$work/queries"

gcc -O2 -o "$work/ceiling" "$here/ceiling.c"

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
  server-count: 1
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

wait_udp() { # port
  for _ in $(seq 1 100); do
    if ss -Huln "sport = :$1" | grep -q .; then return 0; fi
    sleep 0.05
  done
  echo "nothing listening on udp/$1" >&2; return 1
}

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

"$work/ceiling" 5302 & pids+=($!)
wait_udp 5302
both_loads "ceiling (C recvfrom/sendto, 1 thread)" 5302

python3 "$here/ingest_sink.py" 8999 & pids+=($!)
python3 "$here/ingest_sink.py" 8998 --hang & pids+=($!)
# Limits raised past any load and de-duplication off (a window of 0 never reports a repeat), so
# every query is reported, logged (JSON, to a file) and answered.
run_sink() { # label ingest-port [filter]
  local log="$work/sink-$2${3:+-filtered}.log"
  LURKMERE_LOG=${3:-} $pin "$sink" --json-logs --node-id bench --ingest-url "http://127.0.0.1:$2/ingest" \
    dns --rate-global 1000000000 --rate-per-ip 1000000000 --dedup-window 0 >"$log" 2>&1 &
  local sink_pid=$!; pids+=($sink_pid)
  wait_udp 53
  both_loads "$1" 53
  echo "   sink log: $(grep -c '"DNS query received"' "$log") query lines," \
       "$(grep -c 'queue full' "$log") queue-full warnings"
  kill "$sink_pid"; wait "$sink_pid" 2>/dev/null || true
}
run_sink "lurkmere-sink, events shipped to an answering ingest receiver" 8999
run_sink "lurkmere-sink, ingest receiver never answers (queue full, events dropped)" 8998
# The same with the per-query INFO line filtered out: what the log line costs.
run_sink "lurkmere-sink, ingest never answers, query log line off" 8998 lurkmere_sink::dns::server=warn

nsd -d -c "$work/nsd/nsd.conf" & pids+=($!)
wait_udp 5301
both_loads "NSD $(nsd -v 2>&1 | head -1 | awk '{print $3}') (server-count 1)" 5301
echo "work dir: $work"
