# shellcheck shell=bash
# Start-up shared by the DNS scripts (run.sh, percore.sh, profile.sh); sourced after ../lib.sh.
#   dns_queries WORK                 10000 distinct A queries under bench.test, none of which exists
#   nsd_conf WORK COUNT              NSD authoritative for bench.test on port 5301, COUNT servers, RRL off
#   dns_sink CPUS LOG SINK INGEST_PORT   the sink in dns mode with the limiter and de-duplication out
#                                    of the way; BENCH_PID is its pid
#   dns_receiver CPUS PORT [--hang]  the ingest receiver the sink ships every event to
DNS_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

dns_queries() {
  for i in $(seq 1 10000); do echo "q$i.bench.test A"; done >"$1/queries"
}

nsd_conf() {  # work count
  mkdir -p "$1/nsd"
  cat >"$1/nsd/bench.test.zone" <<ZONE
\$ORIGIN bench.test.
\$TTL 60
@ IN SOA ns.invalid. hostmaster.invalid. 1 3600 600 86400 60
@ IN NS ns.invalid.
ZONE
  cat >"$1/nsd/nsd.conf" <<CONF
server:
  ip-address: 127.0.0.1
  port: 5301
  server-count: $2
  reuseport: $([ "$2" -gt 1 ] && echo yes || echo no)
  username: ""
  chroot: ""
  database: ""
  zonelistfile: "$1/nsd/zone.list"
  xfrdfile: "$1/nsd/xfrd.state"
  pidfile: "$1/nsd/nsd.pid"
  logfile: "$1/nsd/nsd.log"
  zonesdir: "$1/nsd"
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

# Limits raised past any load and de-duplication off (a window of 0 never reports a repeat), so
# every query is reported, logged (JSON, to a file) and answered. DNS_PRIO (e.g. "nice -n -10") and
# LURKMERE_LOG pass through.
dns_sink() {  # cpus log sink ingest-port
  bench_start "$1" "$2" ${DNS_PRIO:-} "$3" --json-logs --node-id bench --ingest-url "http://127.0.0.1:$4/ingest" \
    dns --rate-global 1000000000 --rate-per-ip 1000000000 --dedup-window 0
  wait_udp 53
}

dns_receiver() {  # cpus port [--hang]
  bench_start "$1" - python3 "$DNS_HERE/ingest_sink.py" "${@:2}"
  wait_tcp "$2"
}
