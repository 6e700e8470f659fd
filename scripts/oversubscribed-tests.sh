#!/usr/bin/env bash
# Every unit test binary, whole, run ROUNDS times over on two CPUs shared with busy loops: a
# machine whose CPUs are oversubscribed, as a shared CI runner or a laptop compiling something
# else is. No test's verdict may change there. Not part of CI.
#
#   bash scripts/oversubscribed-tests.sh [BUILD_DIR...]   (default: build build-asan)
#   CPUS=6,7 (the two CPUs)  LOOPS=12 (busy loops on them)  ROUNDS=3  LIMIT=1800 (seconds a binary may take)
# A build directory holds tests/unit/unit_*; a directory of bare unit_* binaries works too.
# Prints one line per binary and round and exits non-zero when any run failed.
set -uo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cpus=${CPUS:-6,7}
loops=${LOOPS:-12}
rounds=${ROUNDS:-3}
limit=${LIMIT:-1800}
[ $# -eq 0 ] && set -- "$repo/build" "$repo/build-asan"

bins=() names=()
for dir in "$@"; do
  found=$(ls -d "$dir"/tests/unit/unit_* "$dir"/unit_* 2>/dev/null | while read -r f; do [ -x "$f" ] && [ -f "$f" ] && echo "$f"; done)
  [ -z "$found" ] && { echo "no unit binaries under $dir" >&2; exit 2; }
  while read -r f; do bins+=("$f"); names+=("$(basename "$dir")/$(basename "$f")"); done <<<"$found"
done

# The busy loops: pinned to the same CPUs, each bounded in time, all killed on the way out.
pids=()
stop_loops() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait "${pids[@]}" 2>/dev/null; }
trap stop_loops EXIT
trap "exit 130" INT TERM
for ((i = 0; i < loops; i++)); do
  taskset -c "$cpus" timeout 7200 bash -c 'while :; do :; done' &
  pids+=($!)
done

log=$(mktemp -d /tmp/oversubscribed.XXXXXX)
echo "CPUs $cpus shared with $loops busy loops; $rounds rounds; logs in $log; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
failed=0
start=$SECONDS
for ((r = 1; r <= rounds; r++)); do
  for i in "${!bins[@]}"; do
    b=${bins[$i]} name=${names[$i]}
    out=$log/round$r.$(echo "$name" | tr / _).log
    t0=$SECONDS
    taskset -c "$cpus" timeout "$limit" "$b" --gtest_brief=1 >"$out" 2>&1
    rc=$?
    if [ $rc -eq 0 ]; then
      verdict=pass
    else
      failed=1
      fails=$(grep -h '^\[  FAILED  \] [^0-9]' "$out" | sed 's/^\[  FAILED  \] //; s/ (.*//; s/, where.*//' | sort -u | paste -sd' ')
      verdict="FAIL (exit $rc): ${fails:-see $out}"
    fi
    printf 'round %d  %-28s %4ds  %s\n' "$r" "$name" $((SECONDS - t0)) "$verdict"
  done
done
echo "done in $((SECONDS - start)) s; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
[ $failed = 0 ] && echo "all passed" || echo "some runs failed"
exit $failed
