#!/usr/bin/env bash
# Shipping throughput: events per second the sink's HTTP ingest shipper delivers to a local receiver
# while a login load produces more events than it can send, the events the queue drops meanwhile,
# and as the reference, in the same rounds, what one keep-alive HTTP client (wrk -t1 -c1) posting an
# event-sized JSON body to the same receiver from the same CPUs achieves.
#
#   bash bench/ingest/run.sh [ROUNDS] BIN [OLD_BIN]
#   env: SECS=10 (per run) CLIENTS=64 LOAD_THREADS=3 SINK_CPUS=0-3 LOAD_CPUS=4-6 RECEIVER_CPU=7
#
# The receiver is nginx with one worker on its own CPU answering every POST with 200 (keep-alive,
# no request limit per connection), its unbuffered access log (path, status, body length) the
# count of what arrived. The load is redis AUTH as tw_bench: every refused attempt is a decoy
# detection, logged and queued for shipping. Each round runs every sink and wrk once, the order
# turning by one each round; the medians over the rounds are printed with the ratio to wrk.
# Runs itself in a private network namespace; every run is bounded by count and by time.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"
bench_netns "$@"
[[ "${1:-}" =~ ^[0-9]+$ ]] || { echo "usage: $0 ROUNDS BIN [OLD_BIN]" >&2; exit 2; }
rounds=$1
bench_bins "${2:-}"
sinks=("$SINK")
[ -n "${3:-}" ] && sinks+=("$(realpath "$3")")
secs=${SECS:-10}
clients=${CLIENTS:-64}
load_threads=${LOAD_THREADS:-3}
sink_cpus=${SINK_CPUS:-0-3}
load_cpus=${LOAD_CPUS:-4-6}
receiver_cpu=${RECEIVER_CPU:-7}
port=8090
work=$(mktemp -d /tmp/ingest-bench.XXXXXX)
hz=$(getconf CLK_TCK)

cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  client_body_temp_path $work;
  proxy_temp_path $work;
  fastcgi_temp_path $work;
  uwsgi_temp_path $work;
  scgi_temp_path $work;
  log_format received '\$uri \$status \$content_length \$connection_requests';
  access_log $work/received.log received;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_body_buffer_size 64k;
  server {
    listen 127.0.0.1:$port backlog=4096;
    location / { return 200; }
  }
}
CONF
bench_start "$receiver_cpu" - nginx -c "$work/nginx.conf" -g 'daemon off;'
receiver=$BENCH_PID
wait_tcp $port
received() { grep -c "^$1 " "$work/received.log" || true; }
# Requests to a path from its (a+1)th to its bth that opened a connection (the first on theirs).
opened() {  # path a b
  awk -v p="$1" -v a="$2" -v b="$3" '$1 == p { n++; if (n > a && n <= b && $4 == 1) c++ } END { print c + 0 }' \
    "$work/received.log"
}

start_sink() {  # binary log
  bench_start "$sink_cpus" "$2" "$1" --json-logs --node-id bench --ingest-url "http://127.0.0.1:$port/ingest" tcp
  wait_tcp 6379
}

# The reference body: the size of the sink's own event, measured from one shipped event.
start_sink "${sinks[0]}" "$work/calibrate.log"
"$LOAD" tcp --port 6379 --scenario redis --user tw_bench --concurrency 1 --count 1 --duration 5 >/dev/null
for _ in $(seq 100); do [ "$(received /ingest)" -ge 1 ] && break; sleep 0.05; done
size=$(awk '$1 == "/ingest" { print $3; exit }' "$work/received.log")
bench_stop "$BENCH_PID"
[ -n "$size" ] || { echo "the sink shipped nothing to the receiver" >&2; exit 1; }
body='{"protocol":"redis","detection_type":"LURKMERE_TRIGGERED","evidence_depth":"interaction","timestamp":"2026-01-01T00:00:00.000000Z","client_ip":"127.0.0.1","client_port":40000,"transport":"tcp","username":"tw_bench","node_id":"bench","pad":""}'
pad=$((size - ${#body}))
[ "$pad" -ge 0 ] || pad=0
body=${body%\"\}}$(printf '%*s' "$pad" '' | tr ' ' x)'"}'
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "*/*"
wrk.body = '$body'
LUA
echo "# $(date -u +%FT%TZ), load average $(loadavg); sink on CPUs $sink_cpus, login load on $load_cpus" \
     "($clients clients), receiver on $receiver_cpu; ${secs} s per run; event body $size bytes, wrk body ${#body}"

run_sink() {  # index round
  local bin=${sinks[$1]} log="$work/sink-$1-$2.log"
  start_sink "$bin" "$log"
  local pid=$BENCH_PID r0 r1 r2 c0 c1 line ok s logged drops
  sleep 0.3
  r0=$(received /ingest); c0=$(cpu_ticks "$receiver")
  line=$(timeout $((secs + 30)) taskset -c "$load_cpus" "$LOAD" tcp --port 6379 --scenario redis --user tw_bench \
         --concurrency "$clients" --threads "$load_threads" --count 10000000 --duration "$secs" || true)
  r1=$(received /ingest); c1=$(cpu_ticks "$receiver")
  # What is still queued goes on arriving: wait (10 s at most) until it stops, then count the rest.
  r2=$r1
  for _ in $(seq 20); do
    sleep 0.5
    local now; now=$(received /ingest)
    [ "$now" = "$r2" ] && break
    r2=$now
  done
  bench_stop "$pid"
  local conns; conns=$(opened /ingest "$r0" "$r1")
  ok=$(field attempts_ok "$line"); s=$(field seconds "$line")
  logged=$(grep -c '"LURKMERE TRIGGERED"' "$log" || true)
  drops=$(grep -o '"total_drops":[0-9]*' "$log" | tail -1 | cut -d: -f2)
  awk -v i="$1" -v ok="$ok" -v s="$s" -v rx=$((r1 - r0)) -v tot=$((r2 - r0)) -v lg="$logged" -v d="${drops:-0}" \
      -v ct=$((c1 - c0)) -v hz="$hz" -v f="$line" -v res="$work/result-sink$1" -v cn="$conns" 'BEGIN {
    fmt = "   sink %d: %d logins (%.0f/s, %d logged); events received %d = %.0f/s during the load, %d in all;"
    fmt = fmt " queue drops logged %d (the last power of two), %d never received; receiver CPU %.1f us/event;"
    fmt = fmt " %d connections opened during the load\n"
    printf fmt, i, ok, ok / s, lg, rx, rx / s, tot, d, ok - tot, (rx > 0 ? ct * 1e6 / hz / rx : 0), cn
    if (f ~ /failed=[1-9]/) print "   load: " f
    printf "%.0f %d %d\n", rx / s, d, ok - tot >> res }'
}

run_wrk() {
  local out c0 c1 r0 r1 rps
  r0=$(received /wrk); c0=$(cpu_ticks "$receiver")
  out=$(timeout $((secs + 30)) taskset -c "$sink_cpus" wrk -t1 -c1 -d"${secs}s" -s "$work/post.lua" \
        "http://127.0.0.1:$port/wrk")
  r1=$(received /wrk); c1=$(cpu_ticks "$receiver")
  local conns; conns=$(opened /wrk "$r0" "$r1")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  awk -v rps="$rps" -v n=$((r1 - r0)) -v ct=$((c1 - c0)) -v hz="$hz" -v res="$work/result-wrk" \
      -v e="$(grep -E 'Socket errors|Non-2xx' <<<"$out" | xargs)" -v cn="$conns" 'BEGIN {
    printf "   wrk -t1 -c1: %.0f POST/s, %d received; receiver CPU %.1f us/request; %d connections opened %s\n", rps, n,
           (n > 0 ? ct * 1e6 / hz / n : 0), cn, e
    printf "%.0f\n", rps >> res }'
}

runs=()
for i in "${!sinks[@]}"; do runs+=("sink $i"); done
runs+=(wrk)
for r in $(seq 1 "$rounds"); do
  echo "== round $r"
  n=${#runs[@]}
  for k in $(seq 0 $((n - 1))); do
    what=${runs[$(((k + r - 1) % n))]}
    if [ "$what" = wrk ]; then run_wrk; else run_sink "${what#sink }" "$r"; fi
  done
done

wrk_med=$(median <"$work/result-wrk")
echo "== medians of $rounds rounds (load average now $(loadavg))"
printf '   wrk -t1 -c1 keep-alive POSTs: %.0f/s\n' "$wrk_med"
for i in "${!sinks[@]}"; do
  f=$work/result-sink$i
  ev=$(awk '{print $1}' "$f" | median)
  printf '   sink %d %s: %.0f events/s received (%.2fx wrk), queue drops logged %s, never received %s\n' "$i" \
    "${sinks[$i]}" "$ev" "$(awk -v a="$ev" -v b="$wrk_med" 'BEGIN { print (b > 0 ? a / b : 0) }')" \
    "$(awk '{print $2}' "$f" | median)" "$(awk '{print $3}' "$f" | median)"
done
echo "work dir: $work"
