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
"$sink" --json-logs --node-id bench --ingest-url http://127.0.0.1:8999/ingest \
  dns --rate-global 1000000000 --rate-per-ip 1000000000 --dedup-window 0 >"$work/sink.log" 2>&1 &
sink_pid=$!; pids+=($sink_pid)
wait_udp 53
both_loads "lurkmere-sink" 53
echo "   sink log: $(wc -l <"$work/sink.log") lines, $(grep -c '"DNS query received"' "$work/sink.log") query lines"
kill "$sink_pid"

nsd -d -c "$work/nsd/nsd.conf" & pids+=($!)
wait_udp 5301
both_loads "NSD $(nsd -v 2>&1 | head -1 | awk '{print $3}') (server-count 1)" 5301
echo "work dir: $work"
