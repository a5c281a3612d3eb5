# shellcheck shell=bash disable=SC2034  # variables for the scripts that source this
# Shared by the benchmark scripts (sourced, with $runs set; $warmup and
# $memory_runs may be set before).  Builds the program in Release into
# build-bench, moves into a temporary folder with an emulated bus (an ORV7 at
# target 4) and defines:
#
#   build_floor NAME SOURCE [FLAGS...]  builds bench/floors/SOURCE into $floors/NAME
#   measure NAME COMMAND...   hyperfine's median wall time of COMMAND ($runs
#                             runs after $warmup), then the median peak memory
#                             of $memory_runs runs under /usr/bin/time; prints
#                             both (and the range, and the mean user + system
#                             time), leaves them in $last_time (s), $last_mem (KiB)
#   check TEXT COMMAND...     COMMAND must succeed, else the script ends (status 1)
#   ratio NAME A B LIMIT      prints A/B against the target A/B <= LIMIT
#   compare NAME A B          prints A/B, no target
#   memory_target NAME KIB    prints peak memory against the target < 8 MiB
#   finish                    ends the script: status 2 if a target was missed
#
# A script's own clean-up goes into a function `bench_stop`, called on exit.
runs=${runs:-5}
warmup=${warmup:-1}
memory_runs=${memory_runs:-3}
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo" || exit 1
scripts/deps.sh
if ! command -v hyperfine >/dev/null; then
  [[ $(id -u) == 0 ]] || { echo "hyperfine is missing (apt-get install hyperfine)" >&2; exit 1; }
  echo "installing: hyperfine"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq hyperfine >/dev/null
fi
build_log=$(mktemp)
if ! { cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release &&
       cmake --build build-bench --target orv7dl orv7-mkimage -j2; } >"$build_log" 2>&1; then
  cat "$build_log"
  rm -f "$build_log"
  exit 1
fi
rm -f "$build_log"
bin=$repo/build-bench/src/orv7dl
mk=$repo/build-bench/tests/orv7-mkimage
floors=$repo/build-bench/floors
mkdir -p "$floors"

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$repo/build-bench/CMakeCache.txt"; }
# C floors: the C compiler CMake found for the program, -O2.  A C++ floor
# (a .cpp source) gets the program's own compiler and Release flags.
build_floor() {
  local name=$1 source=$repo/bench/floors/$2
  shift 2
  if [[ $source == *.cpp ]]; then
    # shellcheck disable=SC2046  # the flags are words
    "$(cache_value CMAKE_CXX_COMPILER)" $(cache_value CMAKE_CXX_FLAGS) $(cache_value CMAKE_CXX_FLAGS_RELEASE) \
      -std=c++20 -o "$floors/$name" "$source" "$@"
  else
    "$(cache_value CMAKE_C_COMPILER)" -O2 -Wall -Wextra -Werror -o "$floors/$name" "$source" "$@"
  fi
}

work=$(mktemp -d "${TMPDIR:-/tmp}/orv7-bench.XXXXXX")
at_exit() {
  local status=$?
  [[ $(type -t bench_stop) == function ]] && bench_stop
  rm -rf "$work"
  exit "$status"
}
trap at_exit EXIT
trap 'exit 130' INT TERM HUP
cd "$work" || exit 1
printf 'adapter 0 emulated bus\ntarget 0:4 orv7\n' > scsimgr.conf
mkdir -p bus
missed=0

printf 'hyperfine: %s runs after %s warm-up; peak memory: median of %s runs\n' "$runs" "$warmup" "$memory_runs"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

measure() {
  local name=$1
  shift
  local command json=$work/hyperfine.json log=$work/hyperfine.log
  command=$(printf '%q ' "$@")
  # -N: no shell between hyperfine and the command, so nothing to correct for.
  if ! hyperfine -N --style basic --runs "$runs" --warmup "$warmup" --export-json "$json" \
      --command-name "$name" "$command" >"$log" 2>&1; then
    echo "$name failed:"
    cat "$log"
    exit 1
  fi
  local stats
  stats=$(python3 -c 'import json, sys
r = json.load(open(sys.argv[1]))["results"][0]
print(r["median"], min(r["times"]), max(r["times"]), r["user"] + r["system"])' "$json")
  local t_min t_max cpu
  read -r last_time t_min t_max cpu <<<"$stats"
  local mems=()
  for ((i = 0; i < memory_runs; i++)); do
    if ! /usr/bin/time -f '%M' -o "$work/memory.txt" "$@" </dev/null >/dev/null 2>"$work/stderr.txt"; then
      echo "$name failed under /usr/bin/time:"
      cat "$work/stderr.txt" "$work/memory.txt"
      exit 1
    fi
    mems+=("$(tail -n 1 "$work/memory.txt")")
  done
  last_mem=$(printf '%s\n' "${mems[@]}" | median)
  printf '%-44s median %7.4f s (%.4f..%.4f, cpu %.4f)  peak %6d KiB\n' \
    "$name" "$last_time" "$t_min" "$t_max" "$cpu" "$last_mem"
}

check() {
  local text=$1
  shift
  if "$@"; then
    echo "check: $text"
  else
    echo "CHECK FAILED: $text"
    exit 1
  fi
}

ratio() {
  local verdict
  verdict=$(awk -v a="$2" -v b="$3" -v limit="$4" 'BEGIN {
    r = (b > 0 ? a / b : 0)
    printf "%.2f (target <= %.2f) %s", r, limit, (r <= limit ? "met" : "MISSED") }')
  printf 'ratio %-40s %s\n' "$1:" "$verdict"
  [[ $verdict == *MISSED ]] && missed=$((missed + 1))
  return 0
}

compare() {
  awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "ratio %-40s %.2f\n", n ":", (b > 0 ? a / b : 0) }'
}

memory_target() {
  local verdict=met
  (($2 < 8192)) || { verdict=MISSED; missed=$((missed + 1)); }
  printf 'peak memory %-34s %6d KiB (target < 8192 KiB) %s\n' "$1:" "$2" "$verdict"
}

finish() {
  if ((missed > 0)); then
    echo "$missed target(s) missed"
    exit 2
  fi
  echo "all targets met"
  exit 0
}
