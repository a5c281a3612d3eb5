#!/usr/bin/env bash
# orv7dl through the kernel against the least work its jobs can be done
# with there (bench/floors/kernel_*.c: the same commands through the same
# sg node with libsgutils2, the same file work) and against sg3-utils'
# tools as a user runs them, in a QEMU guest of the VM test bed
# (bench/kernel_bench_group.sh): orv7emu serves an ORV7 device and a 640 MB
# MO drive, the guest's hyperfine times 1 warm-up and ROUNDS rounds of every
# command once, the order reversed every other round.  Each floor is also
# timed against itself (A/A): the noise floor.
#
#   bench/kernel_bench.sh [ROUNDS]
#
# Needs root (the test bed does); skipped otherwise (status 77).  Prints
# each ratio of medians beside each round's ratio and their min and median,
# with the goals (orv7dl <= 1.05 x each floor, <= 1.0 x the peers) marked
# met or missed; exit status 0 when every run and check passed, 1 when one
# failed.  Under TCG every figure is slow; the ratios are what counts.
set -euo pipefail
rounds=${1:-15}
[[ $(id -u) == 0 ]] || { echo "skipped: the VM test bed needs root"; exit 77; }
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
scripts/deps.sh --test
if ! command -v hyperfine >/dev/null; then
  echo "installing: hyperfine"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq hyperfine >/dev/null
fi
build="build-bench"
build_log=$(mktemp)
if ! { cmake -S . -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release &&
       cmake --build $build --target orv7dl orv7emu orv7-mkimage -j2; } >"$build_log" 2>&1; then
  cat "$build_log"
  rm -f "$build_log"
  exit 1
fi
rm -f "$build_log"
# The floors: the C compiler CMake found, -O2, on libsgutils2.
cc=$(sed -n 's/^CMAKE_C_COMPILER:[A-Z]*=//p' $build/CMakeCache.txt)
mkdir -p $build/floors
for f in download read upload; do
  "$cc" -O2 -Wall -Wextra -Werror -o "$build/floors/floor-kernel-$f" "bench/floors/kernel_$f.c" -lsgutils2
done

status=0
KERNEL_BENCH_ROUNDS=$rounds ORV7_VM_KEEP=1 \
  bash tests/vm/vm_testbed.sh $build bench/kernel_bench_group.sh || status=1
work=$build/vm/kernel_bench_group
((status == 0)) || { echo "a run or a check failed (see $work/console.log.txt)"; exit 1; }
grep -E '^round ' "$work/console.log.txt" | tr '\n' ' '
echo
grep -E '^syscalls ' "$work/console.log.txt" || true
python3 - "$work/share" "$rounds" <<'PY'
import json, statistics, sys
share, runs = sys.argv[1], int(sys.argv[2])
labels = {
    "d40": "orv7dl fw.bin /D /S16M /STEP=40 /ID=4", "fd40": "floor-kernel-download 16384", "fd40b": "  the same again (A/A)",
    "d08": "orv7dl fw.bin /D /S16M /STEP=08 /ID=4", "fd08": "floor-kernel-download 2048", "fd08b": "  the same again (A/A)",
    "kr1": "orv7dl kr.bin /KR1 /NAB /ID=5", "fkr1": "floor-kernel-read, 1 block a READ", "fkr1b": "  the same again (A/A)",
    "kr40": "orv7dl kr.bin /KR1 /NAB /STEP=40 /ID=5", "fkr40": "floor-kernel-read, 8 blocks a READ", "fkr40b": "  the same again (A/A)",
    "u": "orv7dl up.S37 up.BIN /U /NA /S16M /STEP=40 /F3 /FB", "fu": "floor-kernel-upload 16384", "fub": "  the same again (A/A)",
    "pd": "sg_write_buffer x3 + sleep 0.05 (peers)", "pkr": "sg_dd bs=2048 bpt=1, then sync FILE (peer)",
}
times, cpu = {}, {}
for k in range(runs):
    for r in json.load(open("%s/round-%d.json" % (share, k)))["results"]:
        times.setdefault(r["command"], []).append(r["times"][0])
        cpu.setdefault(r["command"], []).append(r["user"] + r["system"])
median = {k: statistics.median(v) for k, v in times.items()}
for k in labels:
    t = times[k]
    print("%-52s median %7.4f s (%.4f..%.4f, cpu %.4f)" % (labels[k], median[k], min(t), max(t), statistics.mean(cpu[k])))
def ratio(name, a, b, goal=None):
    r = median[a] / median[b]
    verdict = "" if goal is None else " (goal <= %.2f) %s" % (goal, "met" if r <= goal else "MISSED")
    print("ratio %-44s %.2f%s" % (name + ":", r, verdict))
    p = [x / y for x, y in zip(times[a], times[b])]
    print("      paired: %s; min %.2f, median %.2f" % (" ".join("%.2f" % x for x in p), min(p), statistics.median(p)))
print("-- orv7dl against the kernel floors")
for a, b, n in (("d40", "fd40", "/D /STEP=40"), ("d08", "fd08", "/D /STEP=08"), ("kr1", "fkr1", "/KR1"),
                ("kr40", "fkr40", "/KR1 /STEP=40"), ("u", "fu", "/U /F3 /FB")):
    ratio("%s orv7dl / floor" % n, a, b, 1.05)
print("-- orv7dl against the peers as users run them")
ratio("/D /STEP=40 orv7dl / sg_write_buffer", "d40", "pd", 1.0)
ratio("/KR1 orv7dl / sg_dd bpt=1", "kr1", "pkr", 1.0)
print("-- the peers against the floors (no goal)")
ratio("sg_write_buffer / floor /STEP=40", "pd", "fd40")
ratio("sg_dd bpt=1 / floor /KR1", "pkr", "fkr1")
print("-- noise floor: each floor against itself")
for a in ("fd40", "fd08", "fkr1", "fkr40", "fu"):
    ratio("A/A %s" % labels[a], a + "b", a)
PY
