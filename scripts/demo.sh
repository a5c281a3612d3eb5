#!/usr/bin/env bash
# Builds the program and shows it at work on an emulated bus, in a
# temporary folder: a firmware download into an emulated ORV7 device and
# an upload back into S-record and binary files.  Installs only what the
# build needs (scripts/deps.sh); srec_cat (package srecord), when there,
# checks the S-records.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target orv7dl orv7-mkimage
top=$PWD
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
cd "$demo"
cat > scsimgr.conf <<'CONF'
# One emulated bus in ./bus: an ORV7 device at target 4.
adapter 0 emulated bus
target 0:4 orv7
log 0 bus/commands.log
CONF
step() { printf '\n\033[1m--- %s\033[m\n' "$*"; }

step "a download file: 64-byte header + 480 KiB of firmware whose word sum is 0"
"$top/build/tools/orv7-mkimage" fw.bin
ls -l fw.bin

step "orv7dl fw.bin /D /ID=4"
status=0
"$top/build/src/orv7dl" fw.bin /D /ID=4 || status=$?
# The program draws a full screen and leaves the cursor below it; leave it
# in view a moment.
if [ -t 1 ]; then sleep 2; fi
echo
echo "exit status $status"

step "what the device received (first and last commands of the log)"
head -5 bus/commands.log
echo "..."
tail -2 bus/commands.log

step "the device's memory holds the firmware"
if cmp <(tail -c +65 fw.bin) <(head -c $(( $(stat -c %s fw.bin) - 64 )) bus/orv7-4.mem); then
  echo "bus/orv7-4.mem matches the firmware of fw.bin"
fi

step "orv7dl up.S28 up.BIN /U /NAB /FB /H /ID=4: the device's memory back into files"
status=0
"$top/build/src/orv7dl" up.S28 up.BIN /U /NAB /FB /H /ID=4 || status=$?
if [ -t 1 ]; then sleep 2; fi
echo
echo "exit status $status"

step "the upload matches the firmware except at the stamp and the two fix words"
head -2 up.S28
echo "..."
tail -2 up.S28
if command -v srec_cat >/dev/null; then
  srec_cat up.S28 -offset -0x8000 -o check.bin -binary 2>/dev/null
  cmp -s check.bin <(tail -c +65 up.BIN) && echo "up.S28 (checksums checked by srec_cat) holds the bytes of up.BIN"
else
  echo "(srec_cat, from the srecord package, would check the S-records' checksums: not installed)"
fi
echo "bytes that differ from fw.bin (image address, byte downloaded, byte uploaded):"
# cmp -l counts from 1 in decimal and shows the bytes in octal.
{ cmp -l <(tail -c +65 fw.bin) <(tail -c +65 up.BIN) || true; } |
  awk 'function oct(s,  v, i) { v = 0; for (i = 1; i <= length(s); i++) v = v * 8 + substr(s, i, 1); return v }
       { printf "  0x%05X  %02X  %02X\n", $1 - 1 + 32768, oct($2), oct($3) }' 
echo "(0x5FFF0-0x5FFFD: date, time, code, OEM and \"UP A\"; 0x5FFFE-F and 0x7FFFE-F: fix words)"
