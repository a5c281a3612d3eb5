#!/usr/bin/env bash
# Download of a 16 MiB image from S3 text into the emulated device, against
# the download floor (bench/floors/download.c: decode the records, write the
# image into a file, fdatasync, rename) and, for reference, objcopy
# converting the same records to binary (no flush).
#
#   bench/download_bench.sh [RUNS]
#
# Target: orv7dl <= 1.2 x the floor; orv7dl's peak memory < 8 MiB.
# Checks that the device's memory, the floor's file and objcopy's output
# all hold the image.
set -euo pipefail
runs=${1:-5}
# shellcheck source=measure.sh
. "$(dirname "$0")/measure.sh"
build_floor floor-download download.c
"$mk" fw.s3 --rom 0x1000000 --format s3
"$mk" fw.bin --rom 0x1000000
tail -c +65 fw.bin > image.bin
# objcopy reads S-records only: the same records without the download header line.
tail -c +67 fw.s3 > records.s3
echo "input: $(stat -c %s fw.s3) bytes of S3 records, image $(stat -c %s image.bin) bytes (0x8000-0xFFFFFF)"

job ours "orv7dl /D /IT /S128M /STEP=40" "$bin" fw.s3 /D /IT /S128M /STEP=40 /ID=4
job floor "floor-download (decode, write, fdatasync)" "$floors/floor-download" fw.s3 floor.mem 0x8000
job objcopy "objcopy -I srec -O binary" objcopy -I srec -O binary records.s3 objcopy.bin
run_jobs

check "device memory holds the image" cmp bus/orv7-4.mem image.bin
check "the floor's file holds the image" cmp floor.mem image.bin
check "objcopy's output holds the image" cmp objcopy.bin image.bin

ratio "orv7dl/floor" "${median[ours]}" "${median[floor]}" 1.2 ours floor
compare "orv7dl/objcopy" "${median[ours]}" "${median[objcopy]}"
memory_target "orv7dl" "${peak[ours]}"
finish
