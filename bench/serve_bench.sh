#!/usr/bin/env bash
# Throughput of orv7emu's served MO drive through the kernel, against
# tcmu-runner serving the same image file as a userspace backstore through
# the same tcm_loop, and LIO's in-kernel fileio backstore (a second figure,
# without a target).  Runs in a QEMU guest of the VM test bed
# (bench/serve_bench_group.sh): dd through sd (O_DIRECT, 1 MiB blocks) and
# sg_dd (1 MiB per command), written and read, each the median of ROUNDS.
#
#   bench/serve_bench.sh [ROUNDS] [MIB]
#
# Needs root (the test bed does); skipped otherwise (status 77).  Target:
# orv7emu >= 0.9 x tcmu-runner in every measure.  Exit status as the other
# benchmarks: 0 met, 2 missed, 1 a run failed.  Under TCG (no KVM) every
# figure is slow; the ratio is what counts.
set -euo pipefail
rounds=${1:-3}
mib=${2:-64}
[[ $(id -u) == 0 ]] || { echo "skipped: the VM test bed needs root"; exit 77; }
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
build_log=$(mktemp)
if ! { cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release &&
       cmake --build build-bench --target orv7dl orv7emu -j2; } >"$build_log" 2>&1; then
  cat "$build_log"
  rm -f "$build_log"
  exit 1
fi
rm -f "$build_log"
status=0
SERVE_BENCH_ROUNDS=$rounds SERVE_BENCH_MIB=$mib ORV7_VM_KEEP=1 \
  bash tests/vm/vm_testbed.sh build-bench bench/serve_bench_group.sh || status=1
console=build-bench/vm/serve_bench_group/console.log.txt
grep '^BENCH ' "$console" | sed 's/^BENCH //'
((status == 0)) || { echo "a run failed (see $console)"; exit 1; }
awk '
  /^BENCH / { rate[$2 " " $3] = $4; what[$3] = 1 }
  END {
    missed = 0
    for (w in what) {
      o = rate["orv7emu " w]; t = rate["tcmu-runner " w]; f = rate["fileio " w]
      ratio = t > 0 ? o / t : 0
      printf "%-9s orv7emu %8.1f MB/s  tcmu-runner %8.1f MB/s  fileio %8.1f MB/s  orv7emu/tcmu-runner %.2f (target >= 0.90)%s\n", w, o, t, f, ratio, (ratio >= 0.9 ? "" : "  MISSED")
      if (ratio < 0.9) missed = 1
    }
    exit missed ? 2 : 0
  }' "$console"
