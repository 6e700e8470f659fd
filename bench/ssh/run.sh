#!/usr/bin/env bash
# SSH capture throughput, CPU per handshake, memory per open session and descriptor accounting
# after aborted handshakes, against the built server (bench_load ssh drives libssh's client).
#   bash bench/ssh/run.sh [path/to/lurkmere-sink] [clients] [seconds]
# Runs itself in a private network namespace (loopback only); every loop is bounded by a
# connection count and a time limit.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_netns "$@"
bench_bins "${1:-}"
clients=${2:-32}
seconds=${3:-20}
work=$(mktemp -d /tmp/ssh-bench.XXXXXX)
# User names without the decoy prefix are logged and counted but not shipped, so the unreachable
# ingest URL costs nothing and the server alone is measured.
NO_COLOR=1 bench_start "" "$work/sink.log" "$SINK" --json-logs --ingest-url http://127.0.0.1:9/ingest tcp
pid=$BENCH_PID
wait_tcp 22

ticks=$(getconf CLK_TCK)
fds() { ls /proc/$pid/fd | wc -l; }
triggered() { grep -c '"LURKMERE TRIGGERED"' "$work/sink.log" || true; }

echo "== warm-up"
"$LOAD" ssh capture --clients "$clients" --count 2000 --seconds 10

echo "== capture: $clients clients, at most $seconds s or 200000 captures"
t0=$(triggered); c0=$(cpu_ticks $pid)
out=$("$LOAD" ssh capture --clients "$clients" --count 200000 --seconds "$seconds")
echo "$out"
c1=$(cpu_ticks $pid); t1=$(triggered)
done_n=$(field "done" "$out")
echo "server events logged: $((t1 - t0)) of $done_n refused logins"
awk -v c=$((c1 - c0)) -v t=$ticks -v n="$done_n" -v s="$seconds" \
  'BEGIN { printf "server CPU: %.2f s over the run = %.1f us per handshake (%.2f cores)\n", c/t, 1e6*c/t/n, c/t/s }'

echo "== memory: sessions held open after their refused attempt"
sleep 2
f_idle=$(fds)
r0=$(rss_kib $pid)
"$LOAD" ssh hold --clients "$clients" --count 2000 --seconds 60 --hold 6 >"$work/hold.out" &
lp=$!
for _ in $(seq 1200); do grep -q HOLDING "$work/hold.out" && break; sleep 0.05; done
sleep 1
r1=$(rss_kib $pid); open_fds=$(fds)
cat "$work/hold.out"
held=$(sed -n 's/^HOLDING \([0-9]*\)/\1/p' "$work/hold.out")
awk -v a="$r0" -v b="$r1" -v n="$held" 'BEGIN { printf "server RSS %d kB -> %d kB with %d open sessions = %.1f kB per session\n", a, b, n, (b-a)/n }'
echo "descriptors while held: $open_fds"
wait $lp || true

echo "== 10000 aborted handshakes"
# Start from a quiet server: the held sessions above are all gone.
for _ in $(seq 200); do [ "$(fds)" -le "$f_idle" ] && break; sleep 0.1; done
f0=$(fds)
"$LOAD" ssh abort --clients "$clients" --count 10000 --seconds 120
for _ in $(seq 200); do [ "$(fds)" -le "$f0" ] && break; sleep 0.1; done
f1=$(fds)
echo "descriptors before $f0, after $f1"
grep -c '"SSH handshake error"' "$work/sink.log" | sed 's/^/WARN SSH handshake error lines: /' || true
if [ "$f1" -gt "$f0" ]; then
  ls -l /proc/$pid/fd
  awk 'NR > 1 { print "tcp", $2, $3, "state", $4 }' /proc/net/tcp
  exit 1
fi
rm -rf "$work"
