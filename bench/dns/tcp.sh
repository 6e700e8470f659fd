#!/usr/bin/env bash
# DNS-over-TCP queries/s of each sink given, alternated round by round: dnsperf in TCP mode (its
# connections kept, up to 200 queries outstanding per client) against the dns mode with the limiter
# and de-duplication out of the way. Runs everything in a private network namespace.
#
#   bash bench/dns/tcp.sh ROUNDS SECONDS SINK [SINK...]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
. "$(dirname "$0")/dns_lib.sh"
bench_netns "$@"

rounds=$1 secs=$2
shift 2
work=$(mktemp -d /tmp/dnstcp.XXXXXX)
dns_queries "$work"
dns_receiver "" 8999

echo "# $(date -u +%FT%TZ) $(nproc) cpus, load $(loadavg), dnsperf -m tcp -T 2 -c 8 -q 200 -l $secs"
for r in $(seq "$rounds"); do
  for s in "$@"; do
    dns_sink "" "$work/sink.log" "$(realpath "$s")" 8999
    wait_tcp 53
    cpu0=$(cpu_us "$BENCH_PID")
    out=$(timeout $((secs + 30)) dnsperf -m tcp -s 127.0.0.1 -d "$work/queries" -l "$secs" -T 2 -c 8 -q 200 2>&1)
    cpu1=$(cpu_us "$BENCH_PID")
    done_n=$(awk '/Queries completed/ {print $3}' <<<"$out")
    printf 'round %s %-40s %12s q/s  lost %s  sink CPU %s us/query\n' "$r" "$s" \
      "$(awk '/Queries per second/ {print $4}' <<<"$out")" "$(awk '/Queries lost/ {print $3}' <<<"$out")" \
      "$(awk -v c=$((cpu1 - cpu0)) -v n="$done_n" 'BEGIN {printf "%.2f", n ? c / n : 0}')"
    bench_stop "$BENCH_PID"
  done
done
rm -rf "$work"
