#!/usr/bin/env bash
# Login attempts per second for ftp, smtp and telnet: 64 concurrent clients, one connection per
# attempt, the server logging every detection to a file. Each protocol is measured twice in the same
# run: against the server, and against the loader's own fixed-reply responder (the reference: what
# the loader can drive on this machine at that moment).
#   bash bench/rem1/run.sh [path/to/lurkmere-sink] [seconds-per-run]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(realpath "${1:-$root/build/lurkmere-sink}")
secs=${2:-10}
out=${BENCH_OUT:-/tmp/lurk-bench-rem1}
mkdir -p "$out"
loader="$out/loader"
g++ -std=c++23 -O2 -pthread "$root/bench/rem1/loader.cpp" -o "$loader"

exec unshare -n -- bash -s "$bin" "$loader" "$secs" "$out" <<'INNER'
set -euo pipefail
bin=$1 loader=$2 secs=$3 out=$4
ip link set lo up
clients=${CLIENTS:-64} threads=${LOADER_THREADS:-4} user=${BENCH_USER:-bench_user}
# At most this many attempts per run, whatever the duration.
count=${COUNT:-5000000}

# The ingest URL points at a closed port: user names without the decoy prefix are never shipped.
"$bin" --json-logs --node-id bench --ingest-url http://127.0.0.1:9/ingest tcp >"$out/sink.log" 2>&1 &
sink=$!
trap 'kill $sink 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q ':23 ' /proc/net/tcp 2>/dev/null && break; sleep 0.1; done
sleep 0.5

for p in ftp:21:2121 smtp:25:2525 telnet:23:2323; do
  IFS=: read -r proto port refport <<<"$p"
  "$loader" --reference yes --proto "$proto" --port "$refport" --threads "$threads" --seconds $((secs + 3)) &
  ref=$!
  sleep 0.5
  "$loader" --proto "$proto" --port "$refport" --clients "$clients" --threads "$threads" --seconds "$secs" --count "$count" \
    | sed 's/^{/{"target":"reference",/'
  wait $ref || true
  before=$(grep -c 'LURKMERE TRIGGERED' "$out/sink.log" || true)
  "$loader" --proto "$proto" --port "$port" --clients "$clients" --threads "$threads" --seconds "$secs" --count "$count" \
    --user "$user" | sed 's/^{/{"target":"lurkmere-sink",/'
  sleep 0.5
  after=$(grep -c 'LURKMERE TRIGGERED' "$out/sink.log" || true)
  echo "{\"proto\":\"$proto\",\"detections_logged\":$((after - before))}"
done
echo "{\"log_file\":\"$out/sink.log\",\"log_bytes\":$(stat -c %s "$out/sink.log")}"
INNER
