#!/usr/bin/env bash
# Runs nmap service detection against every emulated port of a fresh server in a private network
# namespace, then checks that the server is still serving. The result is a record, not a test:
#   bash tests/e2e/nmap_scan.sh [path/to/lurkmere-sink]
set -euo pipefail
. "$(dirname "$0")/netns.sh"
in_private_netns bash -c '
  set -euo pipefail
  "$0" --ingest-url http://127.0.0.1:9/x --node-id scan tcp >/tmp/lurk-nmap-server.log 2>&1 &
  pid=$!
  sleep 1
  nmap -sV -Pn -n -T4 -p 21,22,23,25,389,445,1433,2375,3306,3389,5432,5900,6379,8080,9200,11211,27017 127.0.0.1
  kill -0 $pid && echo "server still running (pid $pid)"
  curl -s -o /dev/null -w "health after scan: %{http_code}\n" http://127.0.0.1:9090/health
  kill $pid
' "$(binary_under_test "${1:-}")"
