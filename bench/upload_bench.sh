#!/usr/bin/env bash
# Upload of a 16 MiB image from the emulated device into S3 records and a
# binary file, side by side with objcopy and srec_cat converting the same
# binary image into S3 records.
#
#   bench/upload_bench.sh [RUNS]
#
# Prints the median wall time and peak memory (/usr/bin/time) of each, and
# checks that the S-record output reads back as the binary output.
set -euo pipefail
runs=${1:-5}
. "$(dirname "$0")/measure.sh"
"$mk" fw.bin --rom 0x1000000
# The device's memory holds the image from the vector address (0x8000) on.
tail -c +65 fw.bin > image.bin
cp image.bin bus/orv7-4.mem
echo "image: $(stat -c %s image.bin) bytes (0x8000-0xFFFFFF of a 16 MiB ROM)"

measure "orv7dl /U /NA /S128M /STEP=40 /F3 /FB" "$bin" up.S37 up.BIN /U /NA /S128M /STEP=40 /F3 /FB /ID=4
ours=$last_time
ours_mem=$last_mem
measure "objcopy -I binary -O srec --srec-forceS3" \
  objcopy -I binary -O srec --srec-forceS3 --change-addresses 0x8000 image.bin objcopy.s3
objcopy_time=$last_time
measure "srec_cat -binary -offset 0x8000 -o -motorola" \
  srec_cat image.bin -binary -offset 0x8000 -o srec_cat.s3 -motorola -address-length=4
srec_cat_time=$last_time

# The records read back (checksums checked) as the binary output's image.
srec_cat up.S37 -offset -0x8000 -o check.bin -binary 2>/dev/null
cmp check.bin <(tail -c +65 up.BIN) && echo "S-record output reads back as the binary output"
awk -v a="$ours" -v b="$objcopy_time" -v c="$srec_cat_time" -v m="$ours_mem" 'BEGIN {
  printf "ratio orv7dl/objcopy: %.2f (target <= 1.00)\n", (b > 0 ? a / b : 0)
  printf "ratio orv7dl/srec_cat: %.2f (target well under 1)\n", (c > 0 ? a / c : 0)
  printf "orv7dl peak memory: %d KiB (target < 8192)\n", m
}'
