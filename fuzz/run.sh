#!/usr/bin/env bash
# Runs one fuzz target:  fuzz/run.sh TARGET [SECONDS] [libFuzzer options...]
# Lists the targets (from fuzz/targets):  fuzz/run.sh --list
#
# Builds the fuzz targets first when needed (clang, in build-fuzz/ beside the
# sources, or in $ORV7_FUZZ_BUILD), then fuzzes for SECONDS (default 60).
# New inputs collect in BUILD/corpus/TARGET, seeded from fuzz/corpus/TARGET;
# a crash, a hang (10 s per input) or a sanitizer report is written to
# BUILD/artifacts/TARGET/ and ends the run with a non-zero status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# fuzz/targets: name, longest input, dictionary.
declare -A max_lens dicts
targets=()
while read -r name max_len dict; do
  [[ -z $name || $name == \#* ]] && continue
  targets+=("$name")
  max_lens[$name]=$max_len
  dicts[$name]=$dict
done < "$root/fuzz/targets"

if (($# == 1)) && [[ $1 == --list ]]; then
  printf '%s\n' "${targets[@]}"
  exit 0
fi
if (($# < 1)) || [[ -z $1 || -z ${max_lens[$1]:-} ]]; then
  echo "usage: fuzz/run.sh TARGET [SECONDS] [libFuzzer options...]" >&2
  echo "       fuzz/run.sh --list" >&2
  echo "targets: ${targets[*]}" >&2
  exit 2
fi
target=$1
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))
build=${ORV7_FUZZ_BUILD:-$root/build-fuzz}

if [[ -z ${ORV7_FUZZ_NO_BUILD:-} ]]; then
  if [[ ! -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORV7_FUZZ=ON -DORV7_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" --target "fuzz_$target" -j "${ORV7_FUZZ_BUILD_JOBS:-2}"
fi

corpus=$build/corpus/$target
artifacts=$build/artifacts/$target
mkdir -p "$corpus" "$artifacts"
options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="${max_lens[$target]}"
         -print_final_stats=1 -artifact_prefix="$artifacts/")
if [[ ${dicts[$target]} != - ]]; then options+=(-dict="$root/fuzz/dict/${dicts[$target]}"); fi
exec "$build/fuzz/fuzz_$target" "${options[@]}" "$@" "$corpus" "$root/fuzz/corpus/$target"
