#!/usr/bin/env bash
# Login attempts per second of the HTTP emulators, one new connection per attempt (wrk,
# Connection: close, a Basic Authorization header), against nginx answering 401 to the same request
# in the same rounds:
#   http_admin (8080) and docker_api (2375)  against nginx auth_basic, user not in its file (8081)
#   elasticsearch (9200)                     against nginx returning the same JSON 401 body (8401)
#
#   bash bench/http_emulators/run.sh [path/to/lurkmere-sink] [seconds per run] [rounds]
#   env: PIN=0 (every process on every CPU), CLIENTS=64, SERVER_CPUS=0-3, CLIENT_CPUS=4-7
#
# By default the server under test (the sink, or nginx with one worker per server CPU) runs on CPUs
# 0-3 and wrk on CPUs 4-7. Runs itself in a private network namespace; every wrk run is bounded by its duration and
# by timeout(1).
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_netns "$@"
bench_bins "${1:-}"
secs=${2:-10}
rounds=${3:-2}
clients=${CLIENTS:-64}
work=$(mktemp -d /tmp/http-emulators.XXXXXX)
server_cpus=${SERVER_CPUS:-0-3} client_cpus=${CLIENT_CPUS:-4-7}
# nginx gets one worker per server CPU, each bound to one of them.
workers=$(taskset -c "$server_cpus" nproc) affinity="worker_cpu_affinity auto $(taskset -c "$server_cpus" \
  python3 -c 'import os; m = sum(1 << c for c in os.sched_getaffinity(0)); print(format(m, "b"))');"
if [ "${PIN:-1}" = 0 ]; then
  server_cpus=0-$(($(nproc) - 1)) client_cpus=$server_cpus workers=4 affinity=""
fi
admin_auth="Authorization: Basic $(printf 'bench:not-the-password' | base64)"
es_auth="Authorization: Basic $(printf 'bench_user:pw' | base64)"

# The sink: JSON log lines to a file; the user names lack the decoy prefix and the Docker path has
# no decoy segment, so every attempt is logged and counted but not shipped (the ingest URL points at
# a closed port). It sizes its worker pool from its CPU mask.
bench_start "$server_cpus" "$work/sink.log" "$SINK" --json-logs --node-id bench \
  --ingest-url http://127.0.0.1:9/ingest tcp
sink=$BENCH_PID

cat >"$work/nginx.conf" <<CONF
worker_processes $workers;
$affinity
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  client_body_temp_path $work;
  proxy_temp_path $work;
  fastcgi_temp_path $work;
  uwsgi_temp_path $work;
  scgi_temp_path $work;
  server {
    listen 127.0.0.1:8081 backlog=4096;
    access_log $work/nginx-admin-access.log;
    location / {
      auth_basic "Admin Panel";
      auth_basic_user_file $work/htpasswd;
    }
  }
  server {
    listen 127.0.0.1:8401 reuseport;
    access_log $work/nginx-es-access.log;
    location / {
      default_type application/json;
      add_header WWW-Authenticate 'Basic realm="elasticsearch"' always;
      return 401 '{"error":{"root_cause":[{"type":"security_exception","reason":"missing authentication credentials"}],"type":"security_exception","reason":"missing authentication credentials"},"status":401}';
    }
  }
}
CONF
printf 'admin:%s\n' "$(openssl passwd -apr1 'the-real-one')" >"$work/htpasswd"
bench_start "$server_cpus" - nginx -c "$work/nginx.conf" -g 'daemon off;'
nginx_master=$BENCH_PID
for p in 8080 2375 9200 8081 8401; do wait_tcp $p; done
sleep 0.5
nginx_workers=$(pgrep -P "$nginx_master" | tr '\n' ' ')

load() {  # name url auth-header pid...
  local name=$1 url=$2 auth=$3; shift 3
  local res c0 c1 rps reqs errors
  c0=$(cpu_us "$@")
  res=$(timeout $((secs + 20)) taskset -c "$client_cpus" wrk -t4 -c"$clients" -d"${secs}s" --timeout 5s \
        -H 'Connection: close' -H "$auth" "$url")
  c1=$(cpu_us "$@")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$res")
  reqs=$(awk '/requests in/ {print $1}' <<<"$res")
  errors=$(grep -E 'Socket errors|Non-2xx' <<<"$res" | grep -v Non-2xx | xargs || true)
  printf '%-14s %12s req/s  %6s us server CPU/request  %s\n' "$name" "$rps" \
    "$(( (c1 - c0) / (reqs > 0 ? reqs : 1) ))" "${errors:-no socket errors}"
  printf '== %s\n%s\n' "$name" "$res" >>"$work/wrk.txt"
}

echo "wrk -t4 -c$clients -d${secs}s, Connection: close, Basic auth; server on CPUs $server_cpus (nginx: $workers workers), wrk on $client_cpus"
for r in $(seq 1 "$rounds"); do
  echo "round $r"
  load http_admin http://127.0.0.1:8080/admin "$admin_auth" "$sink"
  load docker_api http://127.0.0.1:2375/v1.43/containers/json "$admin_auth" "$sink"
  load nginx-401 http://127.0.0.1:8081/admin "$admin_auth" "$nginx_master" $nginx_workers
  load elasticsearch http://127.0.0.1:9200/_cat/indices "$es_auth" "$sink"
  load nginx-401-es http://127.0.0.1:8401/_cat/indices "$es_auth" "$nginx_master" $nginx_workers
done

triggered=$(grep -c '"LURKMERE TRIGGERED"' "$work/sink.log" || true)
echo "sink log: $(wc -l <"$work/sink.log") lines, $triggered LURKMERE TRIGGERED"
for l in admin es; do
  echo "nginx $l access log: $(wc -l <"$work/nginx-$l-access.log") lines, status lines:" \
       "$(awk '{print $9}' "$work/nginx-$l-access.log" | sort | uniq -c | tr '\n' ' ')"
done
echo "raw wrk output: $work/wrk.txt"
