#!/usr/bin/env bash
# Checks the include graph, builds everything and runs every test: unit tests (plain and under
# ASan+UBSan), a short fuzzing run of every fuzz target, the arm64 build started under qemu, and the
# end-to-end suite against real clients.
#   FUZZ_SECONDS=N  seconds per fuzz target (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-5}
step() { printf '\n==== %s\n' "$*"; }

step "includes between the folders of src/ against the libraries CMake links (no cycles)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
python3 scripts/include_graph.py build

step "build (warnings are errors), and every header of src/ compiled on its own"
cmake --build build -j"$jobs"
cmake --build build -j"$jobs" --target lurk_header_check

step "unit tests and fuzz seed replay"
ctest --test-dir build -j"$jobs" --output-on-failure

step "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLURK_SANITIZE=ON -DLURK_EXE=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan -j"$jobs" --output-on-failure

step "fuzzing each target for ${fuzz_seconds}s (clang-16, libFuzzer)"
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLURK_FUZZ=ON \
  -DLURK_TESTS=OFF -DLURK_EXE=OFF -DLURK_WERROR=OFF >/dev/null
cmake --build build-fuzz -j"$jobs"
for target in build-fuzz/fuzz/fuzz_*; do
  name=$(basename "$target"); name=${name#fuzz_}
  work=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/"
  "$target" -max_total_time="$fuzz_seconds" -timeout=5 -rss_limit_mb=2048 -print_final_stats=0 "$work" 2>"$work.log" \
    || { tail -50 "$work.log"; echo "fuzz target $name failed"; exit 1; }
  echo "fuzz $name: $(grep -c . "$work.log" >/dev/null; ls "$work" | wc -l) corpus entries, no crash"
  rm -rf "$work" "$work.log"
done

step "arm64 cross build (warnings are errors), started under qemu in tcp mode"
cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLURK_TESTS=OFF >/dev/null
cmake --build build-arm64 -j"$jobs"
bash tests/arm64/run.sh build-arm64/lurkmere-sink

step "end-to-end suite (private network namespace)"
bash tests/e2e/run.sh build/lurkmere-sink
