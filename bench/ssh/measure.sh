#!/usr/bin/env bash
# The measuring half of run.sh; runs inside the private network namespace.
set -euo pipefail
bin=$1 load=$2 clients=$3 seconds=$4
ip link set lo up
work=$(mktemp -d)
# User names without the decoy prefix are logged and counted but not shipped, so the unreachable
# ingest URL costs nothing and the server alone is measured.
NO_COLOR=1 "$bin" --json-logs --ingest-url http://127.0.0.1:9/ingest tcp >"$work/sink.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do grep -q ':0016 00000000:0000 0A' /proc/net/tcp 2>/dev/null && break; sleep 0.05; done

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' /proc/$pid/stat; }
rss_kb() { awk '/^VmRSS/ {print $2}' /proc/$pid/status; }
fds() { ls /proc/$pid/fd | wc -l; }
triggered() { grep -c '"LURKMERE TRIGGERED"' "$work/sink.log" || true; }

echo "== warm-up"
"$load" capture --clients "$clients" --count 2000 --seconds 10

echo "== capture: $clients clients, at most $seconds s or 200000 captures"
t0=$(triggered); c0=$(cpu)
out=$("$load" capture --clients "$clients" --count 200000 --seconds "$seconds")
echo "$out"
c1=$(cpu); t1=$(triggered)
done_n=$(sed -n 's/.* done=\([0-9]*\).*/\1/p' <<<"$out")
echo "server events logged: $((t1 - t0)) of $done_n refused logins"
awk -v c=$((c1 - c0)) -v t=$ticks -v n="$done_n" -v s="$seconds" \
  'BEGIN { printf "server CPU: %.2f s over the run = %.1f us per handshake (%.2f cores)\n", c/t, 1e6*c/t/n, c/t/s }'

echo "== memory: sessions held open after their refused attempt"
sleep 2
r0=$(rss_kb)
"$load" hold --clients "$clients" --count 2000 --seconds 60 --hold 6 >"$work/hold.out" &
lp=$!
for _ in $(seq 1200); do grep -q HOLDING "$work/hold.out" && break; sleep 0.05; done
sleep 1
r1=$(rss_kb); open_fds=$(fds)
cat "$work/hold.out"
held=$(sed -n 's/^HOLDING \([0-9]*\)/\1/p' "$work/hold.out")
awk -v a="$r0" -v b="$r1" -v n="$held" 'BEGIN { printf "server RSS %d kB -> %d kB with %d open sessions = %.1f kB per session\n", a, b, n, (b-a)/n }'
echo "descriptors while held: $open_fds"
wait $lp || true

echo "== 10000 aborted handshakes"
sleep 1
f0=$(fds)
"$load" abort --clients "$clients" --count 10000 --seconds 120
for _ in $(seq 100); do [ "$(fds)" -le "$f0" ] && break; sleep 0.1; done
f1=$(fds)
echo "descriptors before $f0, after $f1"
grep -c '"SSH handshake error"' "$work/sink.log" | sed 's/^/WARN SSH handshake error lines: /' || true
[ "$f1" -le "$f0" ]
