#!/usr/bin/env bash
# Start-up: orv7dl showing its usage screen (no arguments, a manager table
# naming only an emulated bus, output to /dev/null) against the start-up
# floor (bench/floors/startup.cpp: a C++ program writing one character with
# std::cout, built with the program's compiler and Release flags).
#
#   bench/startup_bench.sh [RUNS]     (default 100: each run takes milliseconds)
#
# Target: orv7dl <= 1.2 x the floor; orv7dl's peak memory < 8 MiB.
set -euo pipefail
runs=${1:-100}
warmup=10
# shellcheck source=measure.sh
. "$(dirname "$0")/measure.sh"
build_floor floor-startup startup.cpp
printf 'adapter 0 emulated bus\n' > scsimgr.conf

job ours "orv7dl (usage screen)" "$bin"
job floor "floor-startup (std::cout << \"x\")" "$floors/floor-startup"
run_jobs

usage_screen() {
  local out status=0
  out=$("$bin" </dev/null) || status=$?
  ((status == 0)) && [[ $out == *"Down Load"* && $out == *"Option : /D"* ]]
}
check "orv7dl shows its usage screen and ends with status 0" usage_screen
check "the floor writes its character" test "$("$floors/floor-startup")" = x

ratio "orv7dl/floor" "${median[ours]}" "${median[floor]}" 1.2 ours floor
memory_target "orv7dl" "${peak[ours]}"
finish
