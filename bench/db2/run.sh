#!/usr/bin/env bash
# Login-attempt throughput of the mongodb, mssql and elasticsearch emulators, with nginx answering
# the same 401 as the reference for elasticsearch. Runs itself inside a private network namespace.
#   bash bench/db2/run.sh [path/to/lurkmere-sink] [seconds per run] [clients]
# For the HTTP comparison the sink and nginx's four workers get CPUs 0-3 and wrk CPUs 4-7, so both
# servers have the same processors; PIN=0 lets every process use every CPU.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(realpath "${1:-$root/build/lurkmere-sink}")
secs=${2:-10}
clients=${3:-64}
if [ "${LURK_BENCH_NS:-}" != 1 ]; then
  exec unshare -n -- env LURK_BENCH_NS=1 bash "$0" "$bin" "$secs" "$clients"
fi
ip link set lo up
sysctl -qw net.ipv4.ip_local_port_range="1024 65000"
sysctl -qw net.ipv4.tcp_tw_reuse=1
out=$(mktemp -d /tmp/db2-bench.XXXXXX)
g++ -std=c++20 -O2 -o "$out/loader" "$root/bench/db2/loader.cpp" -lpthread

cpu_us() {  # user+system CPU of the given pids, in microseconds
  local total=0 t
  for p in "$@"; do
    t=$(awk '{print $14 + $15}' "/proc/$p/stat")
    total=$((total + t))
  done
  echo $((total * 1000000 / $(getconf CLK_TCK)))
}
wait_port() { for _ in $(seq 100); do ss -Htln "sport = :$1" | grep -q . && return 0; sleep 0.1; done; return 1; }

# Events use a user name without the decoy prefix: each attempt is logged (to the file) and counted,
# and the sink drops it, so the ingest path stays idle.
"$bin" --json-logs --node-id bench --ingest-url http://127.0.0.1:9/ tcp >"$out/sink.log" 2>&1 &
sink=$!
trap 'kill $sink 2>/dev/null; [ -n "${nginx_master:-}" ] && kill $nginx_master 2>/dev/null; true' EXIT
for p in 27017 1433 9200; do wait_port $p; done

max_attempts=2000000  # the count bound; the time bound is $secs
for proto in mongodb:27017 mssql:1433; do
  name=${proto%:*} port=${proto#*:}
  before=$(grep -c '"LURKMERE TRIGGERED"' "$out/sink.log" || true)
  c0=$(cpu_us $sink)
  line=$(timeout $((secs + 30)) "$out/loader" "$name" 127.0.0.1 "$port" "$clients" "$max_attempts" "$secs")
  c1=$(cpu_us $sink)
  done_n=$(sed -E 's/.*completed=([0-9]+).*/\1/' <<<"$line")
  after=$(grep -c '"LURKMERE TRIGGERED"' "$out/sink.log" || true)
  echo "$line sink_cpu_us_per_attempt=$(( (c1 - c0) / (done_n > 0 ? done_n : 1) )) logged_events=$((after - before))"
done

server_cpus=0-3 client_cpus=4-7 affinity="worker_cpu_affinity 0001 0010 0100 1000;"
if [ "${PIN:-1}" = 0 ]; then
  server_cpus=0-$(($(nproc) - 1)) client_cpus=$server_cpus affinity=""
fi
# The sink sizes its worker pool from its CPU mask at start, so the HTTP run gets a fresh one.
kill $sink; wait $sink 2>/dev/null || true
taskset -c "$server_cpus" "$bin" --json-logs --node-id bench --ingest-url http://127.0.0.1:9/ tcp >>"$out/sink.log" 2>&1 &
sink=$!
wait_port 9200

auth="Authorization: Basic $(printf 'bench_user:pw' | base64)"
run_wrk() {  # port, pids whose CPU is charged to the run
  local port=$1; shift
  local c0 c1 res reqs
  c0=$(cpu_us "$@")
  res=$(timeout $((secs + 30)) taskset -c "$client_cpus" wrk -t4 -c"$clients" -d"${secs}s" --timeout 5s -H 'Connection: close' -H "$auth" \
        "http://127.0.0.1:$port/_cat/indices")
  c1=$(cpu_us "$@")
  reqs=$(awk '/requests in/ {print $1}' <<<"$res")
  echo "$res" | grep -E 'requests in|Requests/sec|Socket errors|Non-2xx' | sed 's/^/    /'
  echo "    server_cpu_us_per_request=$(( (c1 - c0) / (reqs > 0 ? reqs : 1) ))"
}

mkdir -p "$out/nginx"
cat >"$out/nginx/nginx.conf" <<NGINX
worker_processes 4;
$affinity
pid $out/nginx/nginx.pid;
error_log $out/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log $out/nginx/access.log;
  server {
    listen 127.0.0.1:8401 reuseport;
    location / {
      default_type application/json;
      add_header WWW-Authenticate 'Basic realm="elasticsearch"' always;
      return 401 '{"error":{"root_cause":[{"type":"security_exception","reason":"missing authentication credentials"}],"type":"security_exception","reason":"missing authentication credentials"},"status":401}';
    }
  }
}
NGINX
taskset -c "$server_cpus" nginx -c "$out/nginx/nginx.conf" -g 'daemon off;' &
nginx_master=$!
wait_port 8401
sleep 0.5
workers=$(pgrep -P $nginx_master | tr '\n' ' ')

before=$(grep -c '"LURKMERE TRIGGERED"' "$out/sink.log" || true)
echo "elasticsearch (lurkmere-sink, port 9200), wrk -c$clients Connection: close:"
run_wrk 9200 $sink
after=$(grep -c '"LURKMERE TRIGGERED"' "$out/sink.log" || true)
echo "    logged_events=$((after - before))"
echo "nginx 4 workers answering 401 (port 8401), same wrk run parameters:"
run_wrk 8401 $nginx_master $workers
echo "    access_log_lines=$(wc -l <"$out/nginx/access.log")"
echo "logs: $out"
