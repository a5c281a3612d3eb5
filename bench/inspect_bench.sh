#!/usr/bin/env bash
# --inspect of a 16 MiB image as S3 text against the download of that file
# into the emulated device: judging a file without a device reads it (the
# file's sha256 and facts, then each job's own steps against a sink) and
# must take no longer than the download that reads it once and sends it.
#
#   bench/inspect_bench.sh [RUNS]
#
# Target: orv7dl --inspect <= 1.0 x the download; peak memory < 8 MiB.
# Checks that --inspect finds the download taken and the device's memory
# holds the image after the download.
set -euo pipefail
runs=${1:-5}
# shellcheck source=measure.sh
. "$(dirname "$0")/measure.sh"
"$mk" fw.s3 --rom 0x1000000 --format s3
"$mk" fw.bin --rom 0x1000000
tail -c +65 fw.bin > image.bin
echo "input: $(stat -c %s fw.s3) bytes of S3 records, image $(stat -c %s image.bin) bytes (0x8000-0xFFFFFF)"

job inspect "orv7dl --inspect /IT /S128M" "$bin" --inspect fw.s3 /IT /S128M
job download "orv7dl /D /IT /S128M /STEP=40" "$bin" fw.s3 /D /IT /S128M /STEP=40 /ID=4
run_jobs

check "--inspect finds the download taken" bash -c "'$bin' --inspect fw.s3 /IT /S128M --output=json | grep -q '\"/D\":{\"takes\":true'"
check "device memory holds the image" cmp bus/orv7-4.mem image.bin

ratio "inspect/download" "${median[inspect]}" "${median[download]}" 1.0 inspect download
memory_target "orv7dl --inspect" "${peak[inspect]}"
finish
