#!/usr/bin/env bash
# Download of a 16 MiB image from S-record text into the emulated device,
# side by side with objcopy converting the same records to binary.
#
#   bench/download_bench.sh [RUNS]
#
# Prints the median wall time and peak memory of each, and checks that the
# device's memory afterwards holds the image.
set -euo pipefail
runs=${1:-5}
. "$(dirname "$0")/measure.sh"
"$mk" fw.s3 --rom 0x1000000 --format s3
# objcopy reads S-records only: the same records without the download header line.
tail -c +67 fw.s3 > records.s3
echo "input: $(stat -c %s fw.s3) bytes of S3 records, image 16 MiB"

measure "orv7dl /D /IT /S128M /STEP=40" "$bin" fw.s3 /D /IT /S128M /STEP=40 /ID=4
ours=$last_time
measure "objcopy -I srec -O binary" objcopy -I srec -O binary records.s3 image.bin
theirs=$last_time
cmp <(head -c "$(stat -c %s image.bin)" bus/orv7-4.mem) image.bin && echo "device memory holds the image"
awk -v a="$ours" -v b="$theirs" \
  'BEGIN { printf "ratio orv7dl/objcopy: %.2f (target <= 0.50)\n", (b > 0 ? a / b : 0) }'
