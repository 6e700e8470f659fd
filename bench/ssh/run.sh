#!/usr/bin/env bash
# SSH capture throughput, CPU per handshake, memory per open session and descriptor accounting
# after aborted handshakes, against the built server inside a private network namespace.
#   bash bench/ssh/run.sh [build/lurkmere-sink] [clients] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(realpath "${1:-$root/build/lurkmere-sink}")
clients=${2:-32}
seconds=${3:-20}
load=$root/build/ssh_load
g++ -std=c++20 -O2 -Wall -Wextra -o "$load" "$root/bench/ssh/ssh_load.cpp" -lssh -lpthread
exec unshare -n -- bash "$root/bench/ssh/measure.sh" "$bin" "$load" "$clients" "$seconds"
