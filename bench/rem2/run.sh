#!/usr/bin/env bash
# Login attempts per second at 64 concurrent clients, one new connection per attempt, for the
# admin-panel (8080) and Docker API (2375) emulators, against nginx answering 401 to the same
# Basic-auth request, all in one run. Runs itself inside a private network namespace; every load
# run is bounded by wrk's duration and by timeout(1).
#   bench/rem2/run.sh [path/to/lurkmere-sink] [seconds per run] [rounds]
# PIN=0 lets every process use every CPU (nginx then drops its worker affinity too).
set -euo pipefail
if [ -z "${REM2_BENCH_NS:-}" ]; then
  exec env REM2_BENCH_NS=1 unshare -n -- "$0" "$@"
fi
ip link set lo up

root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(realpath "${1:-$root/build/lurkmere-sink}")
secs=${2:-10}
rounds=${3:-2}
work=$(mktemp -d /tmp/rem2-bench.XXXXXX)
# The server gets CPUs 0-3, like nginx's four workers; wrk runs on the other four.
server_cpus=0-3
client_cpus=4-7
affinity="worker_cpu_affinity 0001 0010 0100 1000;"
if [ "${PIN:-1}" = 0 ]; then
  server_cpus=0-$(($(nproc) - 1))
  client_cpus=$server_cpus
  affinity=""
fi
auth="Authorization: Basic $(printf 'bench:not-the-password' | base64)"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "port $1 not listening" >&2
  exit 1
}

# The sink: JSON log lines to a file; the user name lacks the decoy prefix, so every attempt is
# logged and counted but not shipped (the ingest URL points at a closed port in this namespace).
taskset -c "$server_cpus" "$bin" --json-logs --node-id bench --ingest-url http://127.0.0.1:9/ingest tcp \
  >"$work/sink.log" 2>&1 &
pids+=($!)

cat >"$work/nginx.conf" <<CONF
worker_processes 4;
$affinity
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log $work/nginx-access.log;
  client_body_temp_path $work;
  proxy_temp_path $work;
  fastcgi_temp_path $work;
  uwsgi_temp_path $work;
  scgi_temp_path $work;
  server {
    listen 127.0.0.1:8081 backlog=4096;
    location / {
      auth_basic "Admin Panel";
      auth_basic_user_file $work/htpasswd;
    }
  }
}
CONF
printf 'admin:%s\n' "$(openssl passwd -apr1 'the-real-one')" >"$work/htpasswd"
nginx -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)

wait_port 8080
wait_port 2375
wait_port 8081

load() {  # name url
  local out
  out=$(timeout $((secs + 20)) taskset -c "$client_cpus" wrk -t4 -c64 -d"${secs}s" --timeout 5s \
        -H 'Connection: close' -H "$auth" "$2")
  local rps errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  errors=$(awk '/Socket errors:/ {print}' <<<"$out")
  printf '%-12s %12s req/s  %s\n' "$1" "$rps" "${errors:-no socket errors}"
  printf '%s\n' "$out" >>"$work/wrk.txt"
}

echo "wrk -t4 -c64 -d${secs}s, Connection: close, Basic auth; server on CPUs $server_cpus, wrk on $client_cpus"
for r in $(seq 1 "$rounds"); do
  echo "round $r"
  load http_admin http://127.0.0.1:8080/admin
  load docker_api http://127.0.0.1:2375/v1.43/containers/json
  load nginx-401 http://127.0.0.1:8081/admin
done

triggered=$(grep -c '"LURKMERE TRIGGERED"' "$work/sink.log" || true)
echo "sink log: $(wc -l <"$work/sink.log") lines, $triggered LURKMERE TRIGGERED; nginx access log: $(wc -l <"$work/nginx-access.log") lines"
echo "status lines seen by nginx: $(awk '{print $9}' "$work/nginx-access.log" | sort | uniq -c | tr '\n' ' ')"
echo "raw wrk output: $work/wrk.txt"
