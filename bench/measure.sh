# shellcheck shell=bash disable=SC2034  # variables for the scripts that source this
# Shared by the benchmark scripts (sourced, with $runs set; $warmup and
# $memory_runs may be set before).  Builds the program in Release into
# build-bench, moves into a temporary folder with an emulated bus (an ORV7 at
# target 4) and defines:
#
#   build_floor NAME SOURCE [FLAGS...]  builds bench/floors/SOURCE into $floors/NAME
#   job KEY LABEL COMMAND...  registers a command to measure
#   run_jobs                  measures the registered commands: $warmup, then
#                             $runs rounds of hyperfine running each once, in
#                             turns; then each one's peak memory, the median
#                             of $memory_runs runs under /usr/bin/time.  Prints
#                             the median wall time (with the range and the
#                             mean user + system time) and peak memory, leaves
#                             them in median[KEY] (s) and peak[KEY] (KiB)
#   check TEXT COMMAND...     COMMAND must succeed, else the script ends (status 1)
#   ratio NAME A B LIMIT [KEY_A KEY_B]
#                             prints A/B against the target A/B <= LIMIT; with
#                             the jobs' keys also the paired ratios: each
#                             round's A/B, their min and median, and each
#                             side's range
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
scripts/deps.sh --test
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
mk=$repo/build-bench/tools/orv7-mkimage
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

printf 'hyperfine: %s rounds after %s warm-up; peak memory: median of %s runs\n' "$runs" "$warmup" "$memory_runs"

median_of() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

declare -A median peak rounds
job_keys=() job_labels=() job_commands=()
job() {
  job_keys+=("$1")
  job_labels+=("$2")
  shift 2
  job_commands+=("$(printf '%q ' "$@")")
}

run_jobs() {
  local n=${#job_keys[@]} round i json log=$work/hyperfine.log
  local -a order args
  rm -f "$work"/round-*.json
  for ((round = -warmup; round < runs; round++)); do
    # Each job once per round, in turns, the order reversed every other
    # round: what else the machine does falls on all of them alike.
    order=()
    for ((i = 0; i < n; i++)); do
      if ((round % 2 == 0)); then order+=("$i"); else order=("$i" "${order[@]}"); fi
    done
    args=()
    for i in "${order[@]}"; do args+=(--command-name "$i" "${job_commands[i]}"); done
    json=$work/round-$round.json
    ((round >= 0)) || json=$work/warmup.json
    # -N: no shell between hyperfine and the commands, so nothing to correct
    # for.  Standard output goes to a file, as a script's log would take it
    # (the program's plain lines; no run record is asked for).
    if ! hyperfine -N --style basic --runs 1 --output "$work/standard-output.txt" --export-json "$json" "${args[@]}" \
      >"$log" 2>&1; then
      echo "a command failed:"
      cat "$log"
      exit 1
    fi
  done
  local stats
  stats=$(python3 -c 'import glob, json, statistics, sys
times, cpu = {}, {}
for name in glob.glob(sys.argv[1] + "/round-*.json"):
    for r in json.load(open(name))["results"]:
        i = int(r["command"])
        times.setdefault(i, []).extend(r["times"])
        cpu.setdefault(i, []).append(r["user"] + r["system"])
for i in sorted(times):
    print(i, statistics.median(times[i]), min(times[i]), max(times[i]), statistics.mean(cpu[i]))' "$work")
  # Each round's time per job, in round order, for the paired ratios.
  local per_round
  per_round=$(python3 -c 'import json, sys
runs = int(sys.argv[2])
times = {}
for k in range(runs):
    for r in json.load(open("%s/round-%d.json" % (sys.argv[1], k)))["results"]:
        times.setdefault(int(r["command"]), []).append(r["times"][0])
for i in sorted(times):
    print(i, " ".join("%.6f" % t for t in times[i]))' "$work" "$runs")
  local line
  while read -r i line; do rounds[${job_keys[i]}]=$line; done <<<"$per_round"
  local t t_min t_max t_cpu key
  local -a command mems
  while read -r i t t_min t_max t_cpu; do
    key=${job_keys[i]}
    median[$key]=$t
    eval "command=(${job_commands[i]})"
    mems=()
    for ((round = 0; round < memory_runs; round++)); do
      if ! /usr/bin/time -f '%M' -o "$work/memory.txt" "${command[@]}" </dev/null >/dev/null 2>"$work/stderr.txt"; then
        echo "${job_labels[i]} failed under /usr/bin/time:"
        cat "$work/stderr.txt" "$work/memory.txt"
        exit 1
      fi
      mems+=("$(tail -n 1 "$work/memory.txt")")
    done
    peak[$key]=$(printf '%s\n' "${mems[@]}" | median_of)
    printf '%-44s median %7.4f s (%.4f..%.4f, cpu %.4f)  peak %6d KiB\n' \
      "${job_labels[i]}" "$t" "$t_min" "$t_max" "$t_cpu" "${peak[$key]}"
  done <<<"$stats"
  job_keys=() job_labels=() job_commands=()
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
  if (($# >= 6)); then
    # Rounds ran each job once, side by side: their ratios, round by round.
    python3 -c 'import statistics, sys
a = [float(t) for t in sys.argv[1].split()]
b = [float(t) for t in sys.argv[2].split()]
r = [x / y for x, y in zip(a, b) if y > 0]
print("      paired: %s; min %.2f, median %.2f; ranges %.4f..%.4f s and %.4f..%.4f s" % (
    " ".join("%.2f" % x for x in r), min(r), statistics.median(r), min(a), max(a), min(b), max(b)))' \
      "${rounds[$5]}" "${rounds[$6]}"
  fi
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
