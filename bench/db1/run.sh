#!/usr/bin/env bash
# Login-attempt throughput, server CPU per attempt and memory per idle connection for the
# postgresql, mysql, redis and memcached emulators, with redis-server refusing AUTH as reference.
#   bench/db1/run.sh [build-dir] [out-dir]
# Runs itself inside a private network namespace (loopback only). Every load run is bounded by
# attempt count and by time.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:-$root/build}")
out=$(realpath -m "${2:-/tmp/db1-bench}")
if [ -z "${DB1_BENCH_INNER:-}" ]; then
    exec unshare -n -- env DB1_BENCH_INNER=1 bash "$0" "$build" "$out"
fi
ip link set lo up
ulimit -n "$(ulimit -Hn)"
sysctl -qw net.ipv4.ip_local_port_range="1024 65000"
mkdir -p "$out"
sink=$build/lurkmere-sink
load=$build/bench/bench_loadgen
[ -x "$load" ] || { echo "build with -DLURK_BENCH=ON first ($load missing)"; exit 1; }

COUNT=${COUNT:-1000000}       # attempts per run, at most
DURATION=${DURATION:-8}       # seconds per run, at most
CONC=${CONC:-64}
THREADS=${THREADS:-6}         # load generator threads (four saturate against the emulators)
IDLE=${IDLE:-10000}
HZ=$(getconf CLK_TCK)

listening() { grep -q ":$(printf '%04X' "$1") 00000000:0000 0A" /proc/net/tcp; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# Non-decoy user name: every attempt is logged (to the file) and counted, and dropped by the sink,
# so the figures are the emulator's and the logger's, not the shipper's.
/usr/bin/time -v -o "$out/sink.time" "$sink" --json-logs --node-id bench --ingest-url http://127.0.0.1:9/ingest tcp \
    > "$out/sink.log" 2>&1 &
timepid=$!
pids+=("$timepid")
for port in 5432 3306 6379 11211; do
    for _ in $(seq 100); do listening $port && break; sleep 0.05; done
done
spid=$(pgrep -P "$timepid")
redis-server --port 6380 --requirepass benchpass --save '' --appendonly no --daemonize no --loglevel warning \
    > "$out/redis-server.log" 2>&1 &
rpid=$!
pids+=("$rpid")
for _ in $(seq 100); do listening 6380 && break; sleep 0.05; done

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)" | tee "$out/results.txt"
measure() {  # name port scenario server-pid
    local before after line ok
    before=$(cpu_ticks "$4")
    line=$("$load" --port "$2" --scenario "$3" --concurrency "$CONC" --count "$COUNT" --duration "$DURATION" \
        --threads "$THREADS" || true)
    after=$(cpu_ticks "$4")
    ok=$(sed -n 's/.*attempts_ok=\([0-9]*\).*/\1/p' <<<"$line")
    awk -v n="$1" -v l="$line" -v t=$((after - before)) -v hz="$HZ" -v ok="$ok" \
        'BEGIN { printf "%-13s %s server_cpu_us_per_attempt=%.1f\n", n, l, (ok > 0 ? t * 1e6 / hz / ok : 0) }' \
        | tee -a "$out/results.txt"
}
measure postgresql 5432 postgres "$spid"
measure mysql 3306 mysql "$spid"
measure redis 6379 redis "$spid"
measure memcached 11211 memcached "$spid"
measure redis-server 6380 redis-server "$rpid"

kill "$spid"
wait "$timepid" 2>/dev/null || true
grep -E "Maximum resident|Elapsed|User time|System time" "$out/sink.time" | tee -a "$out/results.txt"
echo "log lines written: $(wc -l < "$out/sink.log")" | tee -a "$out/results.txt"
kill "$rpid"

idle() {  # name port hold-seconds: a fresh server each time, so no run reuses another's freed memory
    local before after ipid
    "$sink" --json-logs --node-id bench --ingest-url http://127.0.0.1:9/ingest tcp > "$out/idle-sink-$1.log" 2>&1 &
    ipid=$!
    pids+=("$ipid")
    for _ in $(seq 100); do listening "$2" && break; sleep 0.05; done
    sleep 0.3
    before=$(rss_kib "$ipid")
    "$load" --port "$2" --idle "$IDLE" --hold "$3" --concurrency 256 > "$out/idle-$1.txt" &
    local lp=$!
    for _ in $(seq 200); do grep -q holding "$out/idle-$1.txt" && break; sleep 0.05; done
    sleep 0.5
    after=$(rss_kib "$ipid")
    wait "$lp" || true
    kill "$ipid"; wait "$ipid" 2>/dev/null || true
    awk -v n="$1" -v b="$before" -v a="$after" -v c="$IDLE" -v h="$(head -1 "$out/idle-$1.txt")" \
        'BEGIN { printf "%-13s idle=%d %s rss_before_kib=%d rss_after_kib=%d bytes_per_idle_connection=%.0f\n", n, c, h, b, a, (a - b) * 1024 / c }' \
        | tee -a "$out/results.txt"
}
# Held within each plugin's read time-out (5 s for postgresql and mysql, 10 s for the others).
idle postgresql 5432 3
idle mysql 3306 3
idle redis 6379 4
idle memcached 11211 4
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out/results.txt"
