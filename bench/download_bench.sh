#!/usr/bin/env bash
# Download of a 16 MiB image from S-record text into the emulated device,
# side by side with objcopy converting the same records to binary.
#
#   bench/download_bench.sh [RUNS]
#
# Prints the median wall time and peak memory of each, and checks that the
# device's memory afterwards holds the image.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=$PWD/bench
runs=${1:-5}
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
"$mk" fw.s3 --rom 0x1000000 --format s3
# objcopy reads S-records only: the same records without the download header line.
tail -c +67 fw.s3 > records.s3
echo "input: $(stat -c %s fw.s3) bytes of S3 records, image 16 MiB"

. "$bench/measure.sh"
measure "orv7dl /D /IT /S128M /STEP=40" "$bin" fw.s3 /D /IT /S128M /STEP=40 /ID=4
ours=$last_time
measure "objcopy -I srec -O binary" objcopy -I srec -O binary records.s3 image.bin
theirs=$last_time
cmp <(head -c "$(stat -c %s image.bin)" bus/orv7-4.mem) image.bin && echo "device memory holds the image"
awk -v a="$ours" -v b="$theirs" \
  'BEGIN { printf "ratio orv7dl/objcopy: %.2f (target <= 0.50)\n", (b > 0 ? a / b : 0) }'
