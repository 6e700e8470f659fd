#!/usr/bin/env bash
# Login attempts per second and server CPU per attempt of the TCP emulators, one new connection per
# complete attempt, with a reference measured in the same run for each group:
#   databases  postgresql, mysql, redis, memcached; reference redis-server refusing AUTH
#   documents  mongodb, mssql (two round trips each, replies checked by length)
#   lines      ftp, smtp, telnet; reference bench_load's own fixed-reply responder
#
#   bash bench/tcp_logins/run.sh [path/to/lurkmere-sink] [seconds per run] [clients]
#   env: ONLY="databases documents lines" COUNT (attempts per run, at most) THREADS=6 (load threads
#        for databases and documents) LINE_THREADS=4 BENCH_USER=bench_user (lines) OUT=dir
#
# Runs itself in a private network namespace (loopback only); every run is bounded by its attempt
# count and by time.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_netns "$@"
sysctl -qw net.ipv4.tcp_tw_reuse=1  # millions of short connections from one address
bench_bins "${1:-}"
secs=${2:-10}
clients=${3:-64}
groups=${ONLY:-databases documents lines}
threads=${THREADS:-6}            # four saturate against the emulators
line_threads=${LINE_THREADS:-4}
line_user=${BENCH_USER:-bench_user}
out=$(realpath -m "${OUT:-$(mktemp -d /tmp/tcp-logins.XXXXXX)}")
mkdir -p "$out"
hz=$(getconf CLK_TCK)
log=$out/sink.log

triggered() { grep -c '"LURKMERE TRIGGERED"' "$log" || true; }

# The user names carry no decoy prefix: every attempt is logged (to the file) and counted, and the
# sink drops the event, so the figures are the emulators', the framework's and the logger's, not the
# shipper's (the ingest URL points at a closed port).
bench_start "" "$log" "$SINK" --json-logs --node-id bench --ingest-url http://127.0.0.1:9/ingest tcp
sink=$BENCH_PID
for port in 5432 3306 6379 11211 27017 1433 21 25 23; do wait_tcp $port; done

echo "load average before: $(loadavg); $clients clients, at most $secs s per run" | tee "$out/results.txt"
measure() {  # label server-pid bench_load tcp args...
  local label=$1 pid=$2; shift 2
  local t0 c0 c1 line ok t1
  t0=$(triggered)
  c0=$(cpu_ticks "$pid")
  line=$(timeout $((secs + 30)) "$LOAD" tcp --concurrency "$clients" --duration "$secs" "$@" || true)
  c1=$(cpu_ticks "$pid")
  t1=$(triggered)
  ok=$(field attempts_ok "$line")
  awk -v n="$label" -v l="$line" -v t=$((c1 - c0)) -v hz="$hz" -v ok="${ok:-0}" -v lg=$((t1 - t0)) -v s="$pid" \
    -v sk="$sink" 'BEGIN { printf "%-16s %s server_cpu_us_per_attempt=%.1f%s\n", n, l, (ok > 0 ? t * 1e6 / hz / ok : 0),
                           (s == sk ? " logged_events=" lg : "") }' | tee -a "$out/results.txt"
}

for g in $groups; do
  case $g in
    databases)
      count=${COUNT:-1000000}
      redis-server --port 6380 --requirepass benchpass --save '' --appendonly no --daemonize no --loglevel warning \
        >"$out/redis-server.log" 2>&1 &
      rpid=$!; BENCH_PIDS+=("$rpid")
      wait_tcp 6380
      measure postgresql "$sink" --port 5432 --scenario postgres --count "$count" --threads "$threads"
      measure mysql "$sink" --port 3306 --scenario mysql --count "$count" --threads "$threads"
      measure redis "$sink" --port 6379 --scenario redis --count "$count" --threads "$threads"
      measure memcached "$sink" --port 11211 --scenario memcached --count "$count" --threads "$threads"
      # A real server keeps the connection after a refused AUTH: the loader closes after the reply.
      measure redis-server "$rpid" --port 6380 --scenario redis-server --count "$count" --threads "$threads"
      bench_stop "$rpid"
      ;;
    documents)
      count=${COUNT:-2000000}
      measure mongodb "$sink" --port 27017 --scenario mongodb --count "$count" --threads "$threads" --read-timeout 5
      measure mssql "$sink" --port 1433 --scenario mssql --count "$count" --threads "$threads" --read-timeout 5
      ;;
    lines)
      count=${COUNT:-5000000}
      for p in ftp:21:2121 smtp:25:2525 telnet:23:2323; do
        IFS=: read -r proto port refport <<<"$p"
        bench_start "" - "$LOAD" line-responder --proto "$proto" --port "$refport" --threads "$line_threads" \
          --seconds $((secs + 3))
        ref=$BENCH_PID
        wait_tcp "$refport"
        measure "$proto-reference" "$ref" --port "$refport" --scenario "$proto" --count "$count" \
          --threads "$line_threads" --user "$line_user"
        wait "$ref" || true
        measure "$proto" "$sink" --port "$port" --scenario "$proto" --count "$count" --threads "$line_threads" \
          --user "$line_user"
      done
      ;;
    *) echo "unknown group $g" >&2; exit 2 ;;
  esac
done

awk -v hz="$hz" '{ printf "sink CPU over the whole run: user %.2f s, system %.2f s\n", $14 / hz, $15 / hz }' \
  "/proc/$sink/stat" | tee -a "$out/results.txt"
echo "sink peak RSS: $(awk '/^VmHWM/ {print $2, $3}' "/proc/$sink/status"); log lines written: $(wc -l <"$log")" \
  | tee -a "$out/results.txt"
echo "load average after: $(loadavg); results and logs: $out" | tee -a "$out/results.txt"
