#!/usr/bin/env bash
# Download of a 16 MiB image from S3 text into the emulated device, against
# the download floor (bench/floors/download.c: decode the records, write the
# image into a file, fdatasync, rename) and, for reference, objcopy
# converting the same records to binary (no flush).  Then the same image as
# a binary file, `orv7dl fw.bin /D /S128M /STEP=40 /ID=4`, against the
# binary download floor (bench/floors/download_bin.c: the same reads, the
# device's writes into its unnamed memory file, the 50 ms pause and its
# save: fsync, link, rename, the folder fsync'ed).
#
#   bench/download_bench.sh [RUNS]
#
# Targets: orv7dl <= 1.05 x the floor in each; orv7dl's peak memory < 8 MiB.
# Checks that the device's memory, the floors' files and objcopy's output
# all hold the image.
set -euo pipefail
runs=${1:-5}
# shellcheck source=measure.sh
. "$(dirname "$0")/measure.sh"
build_floor floor-download download.c
build_floor floor-download-bin download_bin.c
"$mk" fw.s3 --rom 0x1000000 --format s3
"$mk" fw.bin --rom 0x1000000
tail -c +65 fw.bin > image.bin
# objcopy reads S-records only: the same records without the download header line.
tail -c +67 fw.s3 > records.s3
echo "input: $(stat -c %s fw.s3) bytes of S3 records, image $(stat -c %s image.bin) bytes (0x8000-0xFFFFFF)"

job ours "orv7dl /D /IT /S128M /STEP=40" "$bin" fw.s3 /D /IT /S128M /STEP=40 /ID=4
job floor "floor-download (decode, write, save)" "$floors/floor-download" fw.s3 floor.mem 0x8000
job objcopy "objcopy -I srec -O binary" objcopy -I srec -O binary records.s3 objcopy.bin
run_jobs

check "device memory holds the image" cmp bus/orv7-4.mem image.bin
check "the floor's file holds the image" cmp floor.mem image.bin
check "objcopy's output holds the image" cmp objcopy.bin image.bin

ratio "orv7dl/floor" "${median[ours]}" "${median[floor]}" 1.05 ours floor
compare "orv7dl/objcopy" "${median[ours]}" "${median[objcopy]}"
memory_target "orv7dl" "${peak[ours]}"

echo "--- binary: fw.bin (the same image behind its 64-byte header)"
job ours "orv7dl fw.bin /D /S128M /STEP=40" "$bin" fw.bin /D /S128M /STEP=40 /ID=4
job floor "floor-download-bin (read, write, pause, save)" "$floors/floor-download-bin" fw.bin floor-bin.mem
run_jobs
check "device memory holds the image" cmp bus/orv7-4.mem image.bin
check "the floor's file holds the image" cmp floor-bin.mem image.bin
ratio "orv7dl/floor (binary)" "${median[ours]}" "${median[floor]}" 1.05 ours floor
memory_target "orv7dl (binary)" "${peak[ours]}"
finish
