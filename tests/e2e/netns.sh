# Sourced by the end-to-end scripts: where the repository is, which binary is under test, and a
# private network namespace to run in, so the server's fixed ports are free and no traffic leaves
# loopback.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# The binary under test, as an absolute path: the argument, else the default build's.
binary_under_test() {
  realpath "${1:-$root/build/lurkmere-sink}"
}

# Replaces the shell with the command, run in a new network namespace whose loopback is up.
in_private_netns() {
  exec unshare -n -- bash -c 'ip link set lo up && exec "$@"' netns "$@"
}
