#!/usr/bin/env bash
# One-line faults in the server, each built and run against the unit tests on its own: a fault is
# "caught" when at least one test fails. Runs on a copy of the working tree; nothing here is changed.
#
#   bash tests/mutations.sh [--before REV] [--only REGEX] [--list]
#     --before REV  also run each fault against the plugin tests and harness as they were at REV
#                   (built beside the current ones as unit_plugins_before)
#     --only REGEX  only the faults whose name matches
#     --list        print the fault names and stop
#   WORK=dir (default /tmp/lurk-mutations) holds the copy and its build, reused between runs.
#   JOBS=N (default 6) for the build; SHARDS=N (default 6) gtest shards of each suite side by side.
# A test that already fails on the unchanged copy (an earlier test meeting today's server) is left
# out of every later run of its suite, so that it cannot count as catching a fault; the run names it.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
work=${WORK:-/tmp/lurk-mutations}
jobs=${JOBS:-6}
shards=${SHARDS:-6}
before=""
only="."
list=0
while [ $# -gt 0 ]; do
  case "$1" in
    --before) before=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --list) list=1; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done

# ---- the faults: name#file[,file]#sed script[,sed script] (applied to the copy; each must change its file;
# a comma inside a script is written \x2c) ----
plugins=(postgres mysql redis mongodb elasticsearch ftp smtp ssh telnet http_admin memcached docker_api mssql ldap vnc rdp smb)
faults=(
  "redis-offline-clears-raw-params#src/tcp/plugins/redis.cpp#/if (ev.username) ev.evidence_depth = \"attribution\";/a\\    ev.raw_params.clear();"
  "mysql-session-attribution#src/tcp/plugins/mysql.cpp#/DetectionEvent ev = s.new_event(\"mysql\"/a\\    ev.evidence_depth = \"attribution\";"
  "smb-missing-from-list#src/tcp/plugins/registry.cpp#/make_smb_plugin()/d"
  "no-stall-after-timed-out-write#src/tcp/session.cpp#s/stalled_ = true;/(void)0;/"
  # The DNS limiter: the global count's take-back and the per-source table's bound and purge.
  "limiter-take-back-ignores-window#src/dns/rate_limit.cpp#s/if ((word \& ~kCountMask) != (added \& ~kCountMask) || /if ((void)added\x2c /"
  "limiter-table-unbounded#src/dns/rate_limit.cpp#s/if (!make_room(need[^)]*)) {/if ((void)need\x2c false) {/"
  "limiter-longer-name-unbounded#src/dns/rate_limit.cpp#s/if (wanted > held \&\& !make_room(wanted - held[^)]*)) {/if ((void)held\x2c (void)wanted\x2c false) {/"
  "limiter-room-from-busy-sources#src/dns/rate_limit.cpp#s/if (victim == nullptr || !idle(\*victim\x2c now)) return false;/if ((void)now\x2c victim == nullptr) return false;/"
  "limiter-room-from-itself#src/dns/rate_limit.cpp#s/if (victim != nullptr \&\& victim == keep) victim = victim->newer;/(void)keep;/"
  "limiter-seen-source-not-moved#src/dns/rate_limit.cpp#/^        unlink(entry);$/d;/^        link_newest(entry);$/d"
  "limiter-names-uncounted#src/dns/rate_limit.cpp#s/bytes_ += name_bytes(name.size());/(void)0;/"
  "limiter-purge-unstepped#src/dns/rate_limit.cpp#s/for (std::size_t removed = 0; removed < kPurgeStep; ++removed) {/for (std::size_t removed = 0;; ++removed) {/"
  "limiter-purge-one-step#src/dns/rate_limit.cpp#s/if (purging_ \&\& purge_step(now)) {/if (purging_ \&\& (purge_step(now) || true)) {/"
  "limiter-purge-takes-busy-sources#src/dns/rate_limit.cpp#s/if (oldest_ == nullptr || !idle(\*oldest_\x2c now)) return true;/if (oldest_ == nullptr) return true;/"
  "limiter-trim-never-asked#src/dns/rate_limit.cpp#s/trim_wanted_.store(true\x2c std::memory_order_relaxed);/(void)0;/"
  "limiter-trim-after-any-purge#src/dns/rate_limit.cpp#s/if (purged_since_trim_ >= kTrimAfter) {/if (true) {/"
)
# The detection queue's accounting: the whole budget, the map's buckets, the values held once, and
# each kind's share of places and bytes.
q=src/telemetry/queue.cpp
faults+=(
  "queue-budget-boundary#$q#s/if (n > byte_budget_ - held) return false;/if (n >= byte_budget_ - held) return false;/"
  "queue-buckets-uncounted#$q#/bucket_count() \\* sizeof(void\\*)/d"
  "queue-held-once-counted#$q#/n -= text_bytes(value); });/d"
  "queue-held-once-from-65#$q#s/if (value.size() < kShareFrom) return nullptr;/if (value.size() <= kShareFrom) return nullptr;/"
  "queue-held-once-three#$q#s/if (found == kMaxShared) return;/if (found + 1 == kMaxShared) return;/"
  "queue-held-once-not-emptied#$q#/std::string().swap(value);/d"
  "queue-share-places-unbounded#$q#s/if (places_in(held) >= share_places_ || /if (/"
  "queue-share-bytes-unbounded#$q#s/ || n > share_bytes_ - bytes_in(held)) return false;/) return false;/"
  "queue-share-boundary#$q#s/n > share_bytes_ - bytes_in(held)/n >= share_bytes_ - bytes_in(held)/"
  "queue-dns-counted-as-tcp#$q#/return EventKind::Dns;/d"
  "queue-beacon-counted-as-tcp#$q#/return EventKind::Beacon;/d"
  "queue-share-kept-after-pop#$q#s/popped_use_\\[static_cast<std::size_t>(cell.kind)\\] += kOnePlace + bytes;/(void)bytes;/"
  "queue-share-kept-when-full#$q#/release_bytes(cost);/{n;d}"
  "queue-share-kept-over-budget#$q#/if (!reserve_bytes(cost)) {/{n;d}"
  # The accept loop: its back-off told of a success, the per-source bound and its table, the trim.
  "accept-success-not-told#src/net/accept.cpp#s/        pacer.succeeded();/        (void)0;/"
  "pacer-recovery-keeps-backoff#src/net/backoff.cpp#s/    backoff_.succeeded();/    (void)0;/"
  "source-bound-one-over#src/net/connection_table.cpp#s/if (it->second >= per_source_) return {};/if (it->second > per_source_) return {};/"
  "source-entry-kept-at-zero#src/net/connection_table.cpp#s/ \&\& --it->second == 0) shard.counts.erase(it);/) --it->second;/"
  "mapped-ipv4-a-source-of-its-own#src/net/connection_table.cpp#s/if (v6.is_v4_mapped()) return/if (false) return/"
  "v6-source-whole-address#src/net/connection_table.cpp#s/for (std::size_t i = 0; i < 8; ++i) prefix = prefix << 8 | bytes\[i\];/for (std::size_t i = 8; i < 16; ++i) prefix = prefix << 8 | bytes[i];/"
  "trim-before-half-the-peak#src/net/connection_table.cpp#s/if (open > peak \/ 2 || /if (/"
  "trim-never-scheduled#src/net/accept.cpp#s/if (slot.release()) asio::co_spawn/if (false) asio::co_spawn/"
  "trim-at-once#src/net/accept.cpp#s/clock->now() + ConnectionTable::kTrimDelay/clock->now()/"
  "refusal-line-without-limit#src/net/connection_table.cpp#s/        line = line_.failed(now);/        (void)now; line = 0;/"
  # The session's two race windows and credential sources that must stop the chain.
  "read-drops-bytes-that-came-as-the-timer-fired#src/tcp/session.cpp#s/if (ec == asio::error::operation_aborted \&\& fired) co_return/if (fired) co_return/"
  "whole-send-fails-as-the-timer-fires#src/tcp/session.cpp#s/if (watch_->fired \&\& !data.empty()) {/if (watch_->fired) {/"
  "broken-web-identity-falls-through#src/aws/credentials.cpp#s/if (!\*web) co_return std::unexpected(web->error());/if (!*web) {} else/"
  "broken-container-falls-through#src/aws/credentials.cpp#s/if (!\*container) co_return std::unexpected(container->error());/if (!*container) {} else/"
)
for p in "${plugins[@]}"; do
  [ "$p" = smb ] && continue  # the same fault as smb-missing-from-list
  faults+=("drop-$p#src/tcp/plugins/registry.cpp#/make_${p}_plugin()/d")
done
# Port swaps: each plugin with the next one's port (and the last with the first's), so every port
# moves once. That stands for any two: the 17 ports differ, so swapping two changes the default
# list at both plugins' places, and the registry test compares the whole ordered list of names and
# ports with a literal one; whichever pair it is, the list differs. What a swap relies on is that
# each plugin's port reaches that list, and moving every port once shows it for each.
port_of() { sed -n 's/.*default_port() const override { return \([0-9]*\); }.*/\1/p' "$repo/src/tcp/plugins/$1.hpp"; }
for i in "${!plugins[@]}"; do
  a=${plugins[$i]}; b=${plugins[$(( (i + 1) % ${#plugins[@]} ))]}
  faults+=("swap-port-$a-$b#src/tcp/plugins/$a.hpp,src/tcp/plugins/$b.hpp#s/return $(port_of "$a"); }/return $(port_of "$b"); }/,s/return $(port_of "$b"); }/return $(port_of "$a"); }/")
done
# Depth set to attribution: each site turned to interaction.
for p in "${plugins[@]}"; do
  f=src/tcp/plugins/$p.cpp
  grep -q 'evidence_depth = "attribution"' "$repo/$f" && faults+=("depth-$p-attribution-site#$f#s/evidence_depth = \"attribution\"/evidence_depth = \"interaction\"/")
done
# Depth of the events a plugin builds, flipped where they are built: the session's (new_event or
# the shared one-request session) and the offline parse's (DetectionEvent::make).
flip='namespace { struct LurkFlip {} lurk_flip; [[maybe_unused]] lurk::DetectionEvent operator|(LurkFlip, lurk::DetectionEvent e) { if (e.evidence_depth == std::string_view("attribution")) e.evidence_depth = "interaction"; else e.evidence_depth = "attribution"; return e; } [[maybe_unused]] lurk::tcp::SessionResult<lurk::DetectionEvent> operator|(LurkFlip f, lurk::tcp::SessionResult<lurk::DetectionEvent> r) { if (r) *r = f | std::move(*r); return r; } }'
for p in "${plugins[@]}"; do
  f=src/tcp/plugins/$p.cpp
  if grep -Eq '(\bs|session)\.new_event\(|co_await refuse_one_request\(' "$repo/$f"; then
    faults+=("depth-$p-session#$f#FLIP:s/\\b\\(s\\|session\\)\\.new_event(/lurk_flip | &/g;s/co_return co_await refuse_one_request(/co_return lurk_flip | co_await refuse_one_request(/")
  fi
  # Not where the parse sets the depth on the next line whatever it was: the flip would change nothing.
  if grep -q 'with_params(DetectionEvent::make(' "$repo/$f" &&
    ! grep -A1 'with_params(DetectionEvent::make(' "$repo/$f" | grep -q '^    ev.evidence_depth = "[a-z]*";$'; then
    faults+=("depth-$p-offline#$f#FLIP:s/with_params(DetectionEvent::make(/lurk_flip | with_params(DetectionEvent::make(/")
  fi
done

selected=()
for f in "${faults[@]}"; do
  name=${f%%#*}
  [[ $name =~ $only ]] && selected+=("$f")
done
if [ $list = 1 ]; then printf '%s\n' "${selected[@]%%#*}"; exit 0; fi

# ---- the copy and its build ----
# A fresh copy each run, so that files since removed or moved are gone from it too; the files
# keep their times, so the build stays incremental.
tree=$work/src
rm -rf "$tree"
mkdir -p "$tree"
(cd "$repo" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) | tar -xf - -C "$tree"
targets=(unit_plugins unit_core unit_ssh unit_rate_limit unit_aws)
if [ -n "$before" ]; then
  rm -rf "$tree/tests/unit/plugins_before" "$tree/tests/unit/support_before"
  mkdir -p "$tree/tests/unit/plugins_before" "$tree/tests/unit/support_before"
  (cd "$repo" && git archive "$before" tests/unit/plugins tests/unit/support) | tar -xf - -C "$work"
  mv "$work"/tests/unit/plugins/*.cpp "$tree/tests/unit/plugins_before/"
  mv "$work"/tests/unit/support/* "$tree/tests/unit/support_before/"
  rm -rf "$work/tests"
  sed -i 's|"support/|"support_before/|' "$tree"/tests/unit/plugins_before/*.cpp "$tree"/tests/unit/support_before/*
  # What the server changed under them since: a read time-out is no longer taken from a test (those
  # tests get the plain plugin), and base64 moved into the codec layer.
  sed -i 's/\(Plugin plugin\)(\(1s\|kShort\))/\1/' "$tree"/tests/unit/plugins_before/*.cpp
  sed -i 's|"util/text.hpp"|"codec/base64.hpp"|; s/lurk::base64_encode/lurk::codec::base64_encode/g' \
    "$tree"/tests/unit/plugins_before/*.cpp "$tree"/tests/unit/support_before/*
  targets+=(unit_plugins_before)
fi
cmake -S "$tree" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O0 -DLURK_EXE=OFF >/dev/null
build() { cmake --build "$work/build" -j"$jobs" --target "${targets[@]}" >"$work/build.log" 2>&1; }
build || { tail -30 "$work/build.log"; echo "the unchanged copy does not build" >&2; exit 1; }

# Runs one test executable as $shards shards at once, leaving out the tests in skip_<exe>; prints
# the first failing test, or "pass".
declare -A skip
suite() {
  local exe=$work/build/tests/unit/$1 pids=() failed="" filter="*"
  [ -n "${skip[$1]:-}" ] && filter="-${skip[$1]}"
  rm -f "$work/$1".*.log
  for ((i = 0; i < shards; i++)); do
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i timeout 300 "$exe" --gtest_brief=1 --gtest_filter="$filter" \
      >"$work/$1.$i.log" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  failed=$(failing "$1" | head -1)
  # Every shard ends with its summary; one without it crashed (a crash is caught too).
  if [ -n "$failed" ]; then echo "$failed"; elif ! grep -L '^\[  PASSED  \]' "$work/$1".*.log | grep -q .; then echo pass; else echo "crashed or did not run"; fi
}
# The failing tests of the last run of a suite, one a line.
failing() { grep -h '^\[  FAILED  \] [^0-9]' "$work/$1".*.log | sed 's/^\[  FAILED  \] //; s/, where.*//; s/ (.*//' | sort -u || true; }

run_all() {
  local out=""
  for t in "${targets[@]}"; do out+="$(printf '%-20s' "$t:") $(suite "$t")  "; done
  echo "$out"
}

echo "unchanged: $(run_all)"
for t in "${targets[@]}"; do
  bad=$(failing "$t")
  [ -z "$bad" ] && continue
  if [ "$t" != unit_plugins_before ]; then echo "the unchanged copy fails $t: $bad" >&2; exit 1; fi
  skip[$t]=$(paste -sd: <<<"$bad")
  echo "left out of $t (failing unchanged): ${skip[$t]}"
done
for f in "${selected[@]}"; do
  IFS='#' read -r name files scripts <<<"$f"
  IFS=',' read -ra fs <<<"$files"
  IFS=',' read -ra ss <<<"$scripts"
  changed=1
  for i in "${!fs[@]}"; do
    cp "$tree/${fs[$i]}" "$work/orig.$i"
    script=${ss[$i]}
    if [[ $script == FLIP:* ]]; then
      script=${script#FLIP:}
      last=$(grep -n '^#include' "$tree/${fs[$i]}" | tail -1 | cut -d: -f1)
      sed -i "${last}a\\${flip}" "$tree/${fs[$i]}"
    fi
    sed -i "$script" "$tree/${fs[$i]}"
    cmp -s "$tree/${fs[$i]}" "$work/orig.$i" && changed=0
  done
  if [ $changed = 0 ]; then
    result="NOT APPLIED (the line is gone)"
  elif ! build; then
    result="does not build: $(grep -m1 'error:' "$work/build.log")"
  else
    result=$(run_all)
  fi
  for i in "${!fs[@]}"; do cp "$work/orig.$i" "$tree/${fs[$i]}"; done
  printf '%-44s %s\n' "$name" "$result"
done
build >/dev/null || true
