#!/usr/bin/env bash
# Where a run's time goes, counted rather than timed: callgrind's
# instructions and call counts, strace's system calls and the loader's
# relocations, for the costs that wall time hides in its noise.  Each on
# the emulated bus (an ORV7 at target 4, a 640 MB MO drive at target 5),
# plain output to /dev/null, the Release build of build-bench:
#
#   /KR1 of area 1 (240 blocks of 2048 bytes, 256-byte steps): all
#     instructions, those under the panel's texts (show_running_address,
#     textf) and the clock reads (clock_gettime calls);
#   /U /F3 /FB of 16 MiB at /STEP=40 against floors/upload.c: all
#     instructions, and those in memcpy and memset;
#   /U /F3 /FB of 2 MiB at /STEP=01 and /STEP=40: write() calls;
#   the usage screen: write() calls, instructions, relocations, and
#     whether libsgutils2 is loaded.
#
#   bench/counts.sh
#
# Nothing is enforced: the figures are for the record (status 0 unless a
# command failed).  Needs valgrind and strace (scripts/deps.sh --test).
set -euo pipefail
runs=0
# shellcheck source=measure.sh
. "$(dirname "$0")/measure.sh"
for tool in valgrind strace callgrind_annotate; do
  command -v $tool >/dev/null || { echo "$tool is missing"; exit 1; }
done
build_floor floor-upload upload.c
printf 'adapter 0 emulated bus\ntarget 0:4 orv7\ntarget 0:5 mo 640\n' > scsimgr.conf

# An area 1 of 240 blocks: the disk write's file (its image and header sum to 0).
"$mk" disk.bin --seed 21 --odc 0x60000
python3 - disk.bin <<'PY'
import sys
d = bytearray(open(sys.argv[1], "rb").read())
header = sum(int.from_bytes(d[i:i + 2], "big") for i in range(0, 64, 2))
d[-2:] = ((int.from_bytes(d[-2:], "big") + header) % 65536).to_bytes(2, "big")
open(sys.argv[1], "wb").write(d)
PY
check "/KW puts the area on the medium" "$bin" --output=plain disk.bin /KW /ID=5 >/dev/null
"$mk" fw16.bin --rom 0x1000000
"$mk" fw2.bin --rom 0x200000

# callgrind OUT COMMAND...: the run under callgrind, its output file OUT.
callgrind() {
  local out=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>"$out.log" || {
    cat "$out.log"
    exit 1
  }
}
# instructions OUT [FUNCTION_PATTERN]: all of them, or those inclusive under
# the functions whose names match (the largest one's figure).
instructions() {
  if (($# == 1)); then
    sed -n 's/^summary: //p' "$1"
  else
    callgrind_annotate --inclusive=yes "$1" 2>/dev/null |
      awk -v pattern="$2" '$0 ~ pattern { gsub(",", "", $1); if ($1 + 0 > best) best = $1 + 0 } END { print best + 0 }'
  fi
}
# self OUT FUNCTION_PATTERN: the instructions in the matching functions themselves.
self() {
  callgrind_annotate "$1" 2>/dev/null |
    awk -v pattern="$2" '$0 ~ pattern { gsub(",", "", $1); sum += $1 } END { print sum + 0 }'
}
# calls OUT FUNCTION_PATTERN: calls made to the matching functions.
calls() {
  python3 - "$1" "$2" <<'PY'
import re, sys
names, total, target = {}, 0, None
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"cfn=\((\d+)\)(?: (.*))?", line)
    if m:
        if m.group(2): names[m.group(1)] = m.group(2)
        target = names.get(m.group(1), "")
        continue
    m = re.match(r"c?fn=\((\d+)\) (.*)", line)
    if m: names[m.group(1)] = m.group(2)
    m = re.match(r"calls=(\d+)", line)
    if m and target is not None and re.search(sys.argv[2], target):
        total += int(m.group(1))
    if m: target = None
print(total)
PY
}
# syscalls NAME COMMAND...: how many calls of system call NAME the run made.
syscalls() {
  local name=$1
  shift
  strace -f -qq -c -U calls,name -e trace="$name" -o "$work/strace.txt" "$@" >/dev/null 2>&1 || {
    echo "failed under strace: $*"
    exit 1
  }
  awk -v n="$name" '$2 == n { print $1; found = 1 } END { if (!found) print 0 }' "$work/strace.txt"
}

echo "-- /KR1 /NAB (240 READs of 2048 bytes, 1920 steps of 256 bytes), plain output to /dev/null"
callgrind kr1.out "$bin" --output=plain kr.bin /KR1 /NAB /ID=5
total=$(instructions kr1.out)
panel=$(instructions kr1.out 'show_running_address')
texts=$(instructions kr1.out 'console::textf')
printf 'instructions: %s; under show_running_address %s (%.1f %%), under textf %s\n' \
  "$total" "$panel" "$(awk -v a="$panel" -v b="$total" 'BEGIN { print 100 * a / b }')" "$texts"
# The progress lines read the coarse clock (the vDSO, never a system call);
# which of these calls are system calls on a machine without a fast clock
# source kernel_bench.sh's guest counts show.
echo "clock reads (clock_gettime calls, coarse or not): $(calls kr1.out 'clock_gettime')"

echo "-- /U /NA /S128M /STEP=40 /F3 /FB of 16 MiB against floors/upload.c"
check "download of the 16 MiB image" "$bin" --output=plain fw16.bin /D /S128M /STEP=40 /ID=4 >/dev/null
callgrind up16.out "$bin" --output=plain up.S37 up.BIN /U /NA /S128M /STEP=40 /F3 /FB /ID=4
callgrind floor16.out "$floors/floor-upload" bus/orv7-4.mem floor.S37 floor.BIN 0x8000
ours=$(instructions up16.out)
floor=$(instructions floor16.out)
printf 'instructions: orv7dl %s, floor %s (%.2f x); orv7dl in memcpy %s, in memset %s\n' "$ours" "$floor" \
  "$(awk -v a="$ours" -v b="$floor" 'BEGIN { print a / b }')" "$(self up16.out 'memcpy|memmove')" "$(self up16.out 'memset')"

echo "-- /U /NA /S16M /F3 /FB of 2 MiB: write() calls"
check "download of the 2 MiB image" "$bin" --output=plain fw2.bin /D /S16M /STEP=40 /ID=4 >/dev/null
for step in 01 40; do
  echo "/STEP=$step: $(syscalls write "$bin" --output=plain up.S37 up.BIN /U /NA /S16M /STEP=$step /F3 /FB /ID=4)"
done

echo "-- the usage screen (table naming only an emulated bus), output to /dev/null"
printf 'adapter 0 emulated bus\n' > scsimgr.conf
echo "write() calls: $(syscalls write "$bin")"
callgrind usage.out "$bin"
echo "instructions: $(instructions usage.out); in the loader's relocation: $(instructions usage.out '_dl_relocate_object')"
LD_DEBUG=statistics "$bin" 2>"$work/ld.txt" >/dev/null || true
echo "relocations: $(sed -n 's/.*final number of relocations: *//p' "$work/ld.txt" | head -1)"
loaded=$(LD_DEBUG=files "$bin" 2>&1 >/dev/null | grep -c 'file=libsgutils2' || true)
echo "libsgutils2 loaded: $([[ $loaded -gt 0 ]] && echo yes || echo no)"
