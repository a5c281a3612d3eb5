#!/usr/bin/env bash
# Builds the program and shows it at work on an emulated bus, in a
# temporary folder: a firmware download into an emulated ORV7 device.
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
"$top/build/tests/orv7-mkimage" fw.bin
ls -l fw.bin

step "orv7dl fw.bin /D /ID=4"
status=0
"$top/build/src/orv7dl" fw.bin /D /ID=4 || status=$?
# The program draws a full screen; leave it in view a moment, then go below it.
if [ -t 1 ]; then sleep 2; printf '\033[25;1H'; fi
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
