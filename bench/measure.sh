# Shared by the benchmark scripts: `measure NAME COMMAND...` runs COMMAND
# $runs times and prints the median wall time and peak memory
# (/usr/bin/time), leaving them in $last_time and $last_mem.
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
