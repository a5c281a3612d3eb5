#!/usr/bin/env bash
# Upload of a 16 MiB image from the emulated device into S3 records and a
# binary file, against the upload floor (bench/floors/upload.c: the same
# rows of 16 bytes with CR LF, the same binary file, both fsync'ed and
# renamed over) and, for reference, objcopy and srec_cat converting the same
# binary image into S3 records (one file, no flush).
#
#   bench/upload_bench.sh [RUNS]
#
# Target: orv7dl <= 1.05 x the floor; orv7dl's peak memory < 8 MiB.
# Checks that each S-record output reads back (srec_cat, checksums checked)
# as its binary output, that the floor's image is the device's memory, and
# that the program's records differ from the floor's only in the two rows
# where it puts its stamp and checksum words.
set -euo pipefail
runs=${1:-5}
# shellcheck source=measure.sh
. "$(dirname "$0")/measure.sh"
build_floor floor-upload upload.c
"$mk" fw.bin --rom 0x1000000
# The device's memory from address 0 is what the upload reads from the
# vector address (0x8000) on.
tail -c +65 fw.bin > image.bin
cp image.bin bus/orv7-4.mem
echo "image: $(stat -c %s image.bin) bytes (0x8000-0xFFFFFF of a 16 MiB ROM)"

job ours "orv7dl /U /NA /S128M /STEP=40 /F3 /FB" "$bin" up.S37 up.BIN /U /NA /S128M /STEP=40 /F3 /FB /ID=4
job floor "floor-upload (S3 + binary, fsync, link, rename)" "$floors/floor-upload" bus/orv7-4.mem floor.S37 floor.BIN 0x8000
job objcopy "objcopy -I binary -O srec --srec-forceS3" \
  objcopy -I binary -O srec --srec-forceS3 --change-addresses 0x8000 image.bin objcopy.s3
job srec_cat "srec_cat -binary -o -motorola" \
  srec_cat image.bin -binary -offset 0x8000 -o srec_cat.s3 -motorola -address-length=4
run_jobs

# The records read back (checksums checked) as the binary output's image.
reads_back() {
  srec_cat "$1" -offset -0x8000 -o "$1.check" -binary 2>/dev/null && cmp "$1.check" <(tail -c +65 "$2")
}
check "orv7dl's S-records read back as its binary output" reads_back up.S37 up.BIN
check "the floor's S-records read back as its binary output" reads_back floor.S37 floor.BIN
check "the floor's binary output holds the device's memory" cmp <(tail -c +65 floor.BIN) image.bin
rows_apart() {
  python3 - "$@" <<'PY'
import sys
a, b = (open(n, "rb").read().split(b"\r\n") for n in sys.argv[1:])
apart = sum(x != y for x, y in zip(a, b))
print(f"  {len(a)} and {len(b)} lines, {apart} rows apart")
sys.exit(0 if len(a) == len(b) and apart <= 2 else 1)
PY
}
check "orv7dl's records have the floor's layout (stamp and checksum rows apart)" rows_apart up.S37 floor.S37

ratio "orv7dl/floor" "${median[ours]}" "${median[floor]}" 1.05 ours floor
compare "orv7dl/objcopy" "${median[ours]}" "${median[objcopy]}"
compare "orv7dl/srec_cat" "${median[ours]}" "${median[srec_cat]}"
memory_target "orv7dl" "${peak[ours]}"
finish
