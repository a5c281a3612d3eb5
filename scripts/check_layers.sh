#!/usr/bin/env bash
# The folders under src/ stand in layers: each may include only itself and
# the folders before it in this order.  Prints every include that breaks
# the order and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/../src"
order=(platform hosts emulator state console scsi header image jobs driver serve)
declare -A rank
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done
bad=0
for dir in */; do
  dir=${dir%/}
  if [[ -z ${rank[$dir]+x} ]]; then
    echo "src/$dir: a folder with no place in the layer order"; bad=1; continue
  fi
  while IFS= read -r hit; do
    file=${hit%%:*}
    target=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$hit")
    if [[ -z ${rank[$target]+x} ]]; then
      echo "src/$file: includes an unknown folder: ${hit#*:}"; bad=1
    elif (( rank[$target] > rank[$dir] )); then
      echo "src/$file: $dir includes $target, which stands after it: ${hit#*:}"; bad=1
    fi
  done < <(grep -rHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "$dir" | sed -E 's/:[^:]*#/:#/' || true)
done
if (( bad )); then exit 1; fi
echo "layers: ${order[*]} (no include goes against the order)"
