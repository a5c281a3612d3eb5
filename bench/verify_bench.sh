#!/usr/bin/env bash
# What --verify costs: a 16 MiB download into the emulated device with and
# without --verify, against an upload of the same 16 MiB (binary output
# only, the least an upload does), which reads the same memory back with
# the same command and step.
#
#   bench/verify_bench.sh [RUNS]
#
# Target: (download --verify - download) <= 1.0 x upload; the --verify
# run's peak memory < 8 MiB (it compares block by block, never the image
# whole).  Checks that the device's memory holds the image and that the
# upload's output is that memory.
set -euo pipefail
runs=${1:-5}
# shellcheck source=measure.sh
. "$(dirname "$0")/measure.sh"
"$mk" fw.bin --rom 0x1000000
tail -c +65 fw.bin > image.bin
echo "image: $(stat -c %s image.bin) bytes (0x8000-0xFFFFFF of a 16 MiB ROM), 16 KiB steps"

job plain "orv7dl /D /S128M /STEP=40" "$bin" fw.bin /D /S128M /STEP=40 /ID=4
job verify "orv7dl /D /S128M /STEP=40 --verify" "$bin" fw.bin /D /S128M /STEP=40 /ID=4 --verify
job upload "orv7dl /U /NA /S128M /STEP=40 /RS /FB" "$bin" up.BIN /U /NA /S128M /STEP=40 /RS /FB /ID=4
run_jobs

check "device memory holds the image" cmp bus/orv7-4.mem image.bin
# The upload stamps the block that ends the ODC part and fixes two sum
# words; everything else is the memory as read.
differing_bytes() { cmp -l <(tail -c +65 up.BIN) image.bin | wc -l; }
check "the upload's output is the device's memory (stamp and sum words apart)" \
  test "$(differing_bytes)" -le 18

cost=$(awk -v a="${median[verify]}" -v b="${median[plain]}" 'BEGIN { printf "%.6f", (a > b ? a - b : 0) }')
printf 'cost of --verify: %.4f s (%.4f - %.4f)\n' "$cost" "${median[verify]}" "${median[plain]}"
ratio "(download --verify - download)/upload" "$cost" "${median[upload]}" 1.0
compare "download --verify/download" "${median[verify]}" "${median[plain]}"
memory_target "orv7dl --verify" "${peak[verify]}"
finish
