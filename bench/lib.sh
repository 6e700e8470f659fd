# shellcheck shell=bash
# Shell shared by the area scripts; sourced, never run:  . "$(dirname "$0")/../lib.sh"
#
#   bench_netns "$@"     re-runs the calling script inside a private network namespace (loopback
#                        only), then brings lo up and lifts the descriptor and local-port limits
#   bench_bins BIN       SINK=the server, LOAD=bench_load beside it (BENCH_LOAD overrides)
#   bench_start CPUS LOG cmd...   starts cmd in the background, pinned when CPUS is not empty, its
#                        output to LOG (- keeps the script's); BENCH_PID is its pid, and every
#                        started process is killed when the script ends
#   bench_stop PID       kills one started process and waits for it
#   wait_tcp PORT, wait_udp PORT   until something listens (10 s at most)
#   cpu_ticks PID..., cpu_us PID...   user+system time of the processes and their descendants
#   rss_kib PID, median (numbers on stdin), loadavg, field KEY LINE (KEY=number in a result line)
BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_PIDS=()

bench_netns() {
  if [ -z "${LURK_BENCH_NETNS:-}" ]; then
    exec env LURK_BENCH_NETNS=1 unshare -n -- bash "$0" "$@"
  fi
  ip link set lo up
  ulimit -n "$(ulimit -Hn)"
  sysctl -qw net.ipv4.ip_local_port_range="1024 65000"
  trap bench_cleanup EXIT
}

bench_cleanup() {
  local p
  for p in "${BENCH_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}

bench_bins() {  # path/to/lurkmere-sink
  SINK=$(realpath "${1:-$BENCH_ROOT/build-bench/lurkmere-sink}")
  LOAD=${BENCH_LOAD:-$(dirname "$SINK")/bench/bench_load}
  [ -x "$SINK" ] || { echo "no server at $SINK" >&2; exit 2; }
  [ -x "$LOAD" ] || { echo "no $LOAD: build with -DLURK_BENCH=ON (target bench_load)" >&2; exit 2; }
}

bench_start() {  # cpus log cmd...  (cpus may be empty, log may be -)
  local cpus=$1 log=$2; shift 2
  [ -n "$cpus" ] && set -- taskset -c "$cpus" "$@"
  if [ "$log" = - ]; then "$@" & else "$@" >"$log" 2>&1 & fi
  BENCH_PID=$!
  BENCH_PIDS+=("$BENCH_PID")
}

bench_stop() {  # pid
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

wait_tcp() {  # port
  for _ in $(seq 200); do
    ss -Htln "sport = :$1" | grep -q . && return 0
    sleep 0.05
  done
  echo "nothing listening on tcp/$1" >&2
  return 1
}

wait_udp() {  # port
  for _ in $(seq 200); do
    ss -Huln "sport = :$1" | grep -q . && return 0
    sleep 0.05
  done
  echo "nothing listening on udp/$1" >&2
  return 1
}

# CPU ticks (user + system) of processes and all their descendants (nginx's workers, NSD's servers).
cpu_ticks() {  # pid...
  local total=0 p c
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    # utime and stime, counted after the command name, which may hold blanks ("nsd: main")
    total=$((total + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
    for c in $(ps -o pid= --ppid "$p" 2>/dev/null); do total=$((total + $(cpu_ticks "$c"))); done
  done
  echo "$total"
}

cpu_us() {  # pid...
  echo $(($(cpu_ticks "$@") * 1000000 / $(getconf CLK_TCK)))
}

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

median() { sort -n | awk '{ a[NR] = $1 } END { if (NR) print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

# Value of key=NUMBER in a bench_load result line.
field() { grep -oE "(^| )$1=[0-9.]+" <<<"$2" | head -1 | cut -d= -f2; }
