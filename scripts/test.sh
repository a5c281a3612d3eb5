#!/usr/bin/env bash
# Builds the program twice (plain, and with AddressSanitizer + UBSan) and
# runs every test in both builds; then a short run of every fuzz target
# (clang build with libFuzzer).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/check_layers.sh
jobs=$(nproc)
for variant in release asan; do
  dir=build-test-$variant
  extra=()
  [[ $variant == asan ]] && extra=(-DORV7_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests ($variant)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
done
echo "== fuzz (short runs)"
cmake -S . -B build-test-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DORV7_FUZZ=ON -DORV7_TESTS=OFF >/dev/null
cmake --build build-test-fuzz -j "$jobs"
ctest --test-dir build-test-fuzz --output-on-failure -j "$jobs" -L fuzz
