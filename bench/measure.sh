# Shared by the benchmark scripts (sourced, with $runs set): builds the
# program, moves into a temporary folder with an emulated bus (an ORV7 at
# target 4), and defines `measure NAME COMMAND...`, which runs COMMAND $runs
# times and prints the median wall time and peak memory (/usr/bin/time),
# leaving them in $last_time and $last_mem.
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench --target orv7dl orv7-mkimage >/dev/null
bin=$PWD/build-bench/src/orv7dl
mk=$PWD/build-bench/tests/orv7-mkimage
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'adapter 0 emulated bus\ntarget 0:4 orv7\n' > scsimgr.conf
mkdir -p bus

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
measure() {
  local name=$1; shift
  local times=() mems=()
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -f '%e %M' -o time.txt "$@" >/dev/null 2>&1 </dev/null || { echo "$name failed"; cat time.txt; exit 1; }
    read -r t m < time.txt
    times+=("$t"); mems+=("$m")
  done
  last_time=$(printf '%s\n' "${times[@]}" | median)
  last_mem=$(printf '%s\n' "${mems[@]}" | median)
  printf '%-52s %8s s %10s KiB peak\n' "$name" "$last_time" "$last_mem"
}
