#!/usr/bin/env bash
# The login rate of two or more builds of the server in one session: run.sh for each build in
# turn, ROUNDS times (the builds alternate, so a change in the machine's load reaches them alike),
# then the median attempts/s and server CPU per attempt of each target and build.
#
#   bash bench/tcp_logins/compare.sh ROUNDS SECONDS BIN [BIN...]
#   env: as run.sh (ONLY, COUNT, THREADS, ...); CLIENTS=64; BENCH_LOAD (one load generator for all
#        builds; default: the one beside the first BIN)
#
# Every run is run.sh's own: in a private network namespace, bounded by count and time.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: compare.sh ROUNDS SECONDS BIN [BIN...]" >&2; exit 2; }
rounds=$1 secs=$2; shift 2
here=$(cd "$(dirname "$0")" && pwd)
export BENCH_LOAD=${BENCH_LOAD:-$(dirname "$(realpath "$1")")/bench/bench_load}
out=$(mktemp -d /tmp/tcp-logins-compare.XXXXXX)
echo "# $(date -u +%FT%TZ) rounds=$rounds seconds=$secs clients=${CLIENTS:-64} groups=${ONLY:-all} load=$BENCH_LOAD"
for round in $(seq "$rounds"); do
  for i in $(seq $#); do
    bin=$(realpath "${!i}")
    OUT=$out/r$round-b$i bash "$here/run.sh" "$bin" "$secs" "${CLIENTS:-64}" >/dev/null
    echo "round $round build $i ($bin): $(head -1 "$out/r$round-b$i/results.txt")"
  done
done
# target rate cpu per build, medians over the rounds
for i in $(seq $#); do echo "build $i: $(realpath "${!i}")"; done
printf '%-16s' target
for i in $(seq $#); do printf ' %22s' "build $i attempts/s, us"; done
echo
targets=$(awk '/attempts_ok=/ {print $1}' "$out"/r1-b1/results.txt)
for t in $targets; do
  printf '%-16s' "$t"
  for i in $(seq $#); do
    rate=$(for r in $(seq "$rounds"); do awk -v t="$t" '$1 == t' "$out/r$r-b$i/results.txt" | grep -oE 'rate=[0-9.]+' | cut -d= -f2; done |
      sort -n | awk '{ a[NR] = $1 } END { if (NR) print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }')
    cpu=$(for r in $(seq "$rounds"); do awk -v t="$t" '$1 == t' "$out/r$r-b$i/results.txt" | grep -oE 'server_cpu_us_per_attempt=[0-9.]+' | cut -d= -f2; done |
      sort -n | awk '{ a[NR] = $1 } END { if (NR) print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }')
    printf ' %14.0f, %6.1f' "${rate:-0}" "${cpu:-0}"
  done
  echo
done
echo "# results of each run: $out"
