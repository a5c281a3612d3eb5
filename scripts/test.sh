#!/usr/bin/env bash
# Installs what is missing (the build's packages and the test tools), then
# builds the program three ways and tests each: a Release build as packagers
# build it (every test, the end-to-end tests also under valgrind, and the
# scenario groups of tests/vm in QEMU guests, and tests/fleet's line of
# stations), a Debug
# build with AddressSanitizer + UBSan (every test), and a clang build with
# libFuzzer for a short run of every fuzz target; then the Debian packages
# are built and checked (tests/package).  Warnings are errors here.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test
scripts/check_layers.sh
jobs=$(nproc)
for variant in release asan; do
  dir=build-test-$variant
  if [[ $variant == release ]]; then
    options=(-DCMAKE_BUILD_TYPE=Release -DORV7_VALGRIND=ON -DORV7_VM_TESTS=ON -DORV7_FLEET_TESTS=ON)
  else
    options=(-DCMAKE_BUILD_TYPE=Debug -DORV7_SANITIZE=ON)
  fi
  cmake -S . -B "$dir" -G Ninja -DORV7_WERROR=ON "${options[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests ($variant)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
done
echo "== fuzz (short runs)"
cmake -S . -B build-test-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DORV7_FUZZ=ON -DORV7_TESTS=OFF -DORV7_WERROR=ON >/dev/null
cmake --build build-test-fuzz -j "$jobs"
ctest --test-dir build-test-fuzz --output-on-failure -j "$jobs" -L fuzz
echo "== Debian packages"
tests/package/package_check.sh
