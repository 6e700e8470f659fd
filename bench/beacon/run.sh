#!/usr/bin/env bash
# Beacon throughput against nginx serving the same 42-byte GIF, measured in one run.
#   bash bench/beacon/run.sh [path/to/lurkmere-sink] [rounds]
# Runs itself inside a private network namespace; every wrk run is bounded (-d ${DURATION}).
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_netns "$@"

bin=$(realpath "${1:-$BENCH_ROOT/build-bench/lurkmere-sink}")
rounds=${2:-2}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-4}
CONNS=${CONNS:-64}
work=$(mktemp -d /tmp/beacon-bench.XXXXXX)
chmod 755 "$work"

# The pixel, byte for byte the one the beacon answers with.
mkdir -p "$work/www"
printf 'R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7' | base64 -d >"$work/www/pixel.gif"
chmod -R a+rX "$work/www"

nginx_conf() {  # $1 = name, $2 = workers, $3 = port, $4 = location body, $5 = access log
  cat >"$work/$1.conf" <<CONF
worker_processes $2;
pid $work/$1.pid;
error_log $work/$1.error.log;
events { worker_connections 4096; }
http {
  access_log $5;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$3 backlog=4096;
    location / { $4 }
  }
}
CONF
}
start_nginx() {  # $1 = name, $2 = port
  bench_start "" - nginx -c "$work/$1.conf" -g 'daemon off;'
  for _ in $(seq 100); do
    kill -0 "$BENCH_PID" 2>/dev/null || break
    curl -s -o /dev/null "http://127.0.0.1:$2/" && return
    sleep 0.05
  done
  echo "nginx $1 did not start" >&2; exit 1
}
stop_last() { bench_stop "${BENCH_PIDS[-1]}"; unset 'BENCH_PIDS[-1]'; }

pixel_location="root $work/www; try_files /pixel.gif =404; default_type image/gif;
    add_header Cache-Control \"no-store, no-cache, must-revalidate\"; add_header Pragma no-cache; add_header Expires 0;"

# The sink ships every event to an ingest stand-in that answers at once.
nginx_conf ingest 1 8099 "return 200;" off
start_nginx ingest 8099
NO_COLOR=1 bench_start "" "$work/sink.log" "$bin" --node-id bench --ingest-url http://127.0.0.1:8099/ingest all
for _ in $(seq 200); do curl -s -o /dev/null http://127.0.0.1/abcd1234 && break; sleep 0.05; done

run_wrk() {  # $1 = label, $2 = url, $3.. = extra wrk args
  local label=$1 url=$2; shift 2
  local out rps
  out=$(timeout 120 wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "$@" "$url")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  local errs
  errs=$(awk '/Socket errors|Non-2xx/ {print}' <<<"$out" | tr '\n' ' ')
  printf '%-28s %12s req/s  %s\n' "$label" "$rps" "$errs"
}

echo "# $(date -u +%FT%TZ) $(nproc) cpus, wrk -t$THREADS -c$CONNS -d$DURATION"
for r in $(seq "$rounds"); do
  echo "## round $r"
  run_wrk "beacon keep-alive" http://127.0.0.1/abcd1234
  run_wrk "beacon close" http://127.0.0.1/abcd1234 -H 'Connection: close'
  for w in 1 4; do
    nginx_conf "nginx$w" "$w" 8181 "$pixel_location" "$work/nginx$w.access.log"
    start_nginx "nginx$w" 8181
    curl -s http://127.0.0.1:8181/pixel.gif | cmp -s - "$work/www/pixel.gif" || { echo "nginx $w: wrong reply" >&2; exit 1; }
    run_wrk "nginx $w worker keep-alive" http://127.0.0.1:8181/pixel.gif
    run_wrk "nginx $w worker close" http://127.0.0.1:8181/pixel.gif -H 'Connection: close'
    stop_last
  done
done
echo "# sink log: $(grep -c 'HTTP beacon triggered' "$work/sink.log") detections logged, $(du -h "$work/sink.log" | cut -f1)"
# Other warnings and errors of the sink, by message (queue-full warnings are expected: wrk outruns
# the one-at-a-time ingest POSTs).
grep -E ' (WARN|ERROR) ' "$work/sink.log" | sed -E 's/^[^ ]+ +//; s/ total_drops=.*//' | sort | uniq -c || true
rm -rf "$work"
