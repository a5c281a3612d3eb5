#!/usr/bin/env bash
# Disk read over iSCSI: orv7dl reading area 1 (a 16 MiB image) of a 640 MB
# medium served by a tgtd of its own on 127.0.0.1, at /STEP=01, 08 and 40,
# against the iSCSI disk-read floor (bench/floors/iscsi_read.c: libiscsi's
# synchronous calls, every block of the area read once with the command
# size the program uses at that step, max(1, step / block length) blocks,
# written to a file that is fsync'ed and renamed over).
#
#   bench/iscsi_read_bench.sh [RUNS]
#
# Needs root (tgtd); skipped otherwise (status 77).  Target: orv7dl <= 1.05 x
# the floor at each step; orv7dl's peak memory < 8 MiB.  Checks that both
# read the image that was put into the area.
#
# tgtd is started the way tests/integration/tgt_iscsi.sh does it: a free
# port, its own control port, stopped by its process id however the script
# ends.  Its LUN is a sparse file of 310352 blocks of 2048 bytes.
set -euo pipefail
runs=${1:-5}
skip() {
  echo "skipped: $*"
  exit 77
}
[[ $(id -u) == 0 ]] || skip "tgtd must run as root"
{ command -v tgtd && command -v tgtadm; } >/dev/null || skip "tgt (tgtd, tgtadm) is not installed"
# shellcheck source=measure.sh
. "$(dirname "$0")/measure.sh"
# shellcheck disable=SC2046  # the flags are words
build_floor floor-iscsi-read iscsi_read.c $(pkg-config --cflags --libs libiscsi)

blocks=310352
block_length=2048
area_lba=28   # area 1 of the 640 MB medium
rom=0x1000000
vector=0x8000
image_blocks=$(((rom - vector) / block_length))
iqn=iqn.2026-01.bench.orv7dl:mo

# The area holds firmware whose ODC part and whole image each sum to 0, as
# the disk read checks.
"$mk" fw.bin --rom "$rom" --odc 0x60000
python3 - fw.bin image.bin <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read()[64:])
data[-2:] = b"\0\0"
s = sum(int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2))
data[-2:] = ((0x10000 - s) & 0xFFFF).to_bytes(2, "big")
open(sys.argv[2], "wb").write(data)
PY
truncate -s $((blocks * block_length)) lun1.img
dd if=image.bin of=lun1.img bs=$block_length seek=$area_lba conv=notrunc status=none
echo "medium: $blocks blocks of $block_length bytes (sparse); area 1 at LBA $area_lba holds $(stat -c %s image.bin) bytes"

tgtd_pid=
control=
port=

stop_tgtd() {
  [[ -n $tgtd_pid ]] || return 0
  if kill -0 "$tgtd_pid" 2>/dev/null; then
    timeout 5 tgtadm -C "$control" --mode system --op delete >/dev/null 2>&1 || true
    for _ in {1..30}; do
      kill -0 "$tgtd_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$tgtd_pid" 2>/dev/null || true
  fi
  wait "$tgtd_pid" 2>/dev/null || true
  rm -f "/var/run/tgtd/socket.$control" "/var/run/tgtd/socket.$control.lock"
  tgtd_pid=
}
bench_stop() { stop_tgtd; }

tgt() { tgtadm -C "$control" --lld iscsi "$@"; }
# Something accepts connections on 127.0.0.1:PORT.
listening() { timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }

start_tgtd() {
  for _ in {1..20}; do
    port=$((20000 + RANDOM % 30000))
    control=$((1000 + RANDOM % 30000))
    [[ -e /var/run/tgtd/socket.$control ]] && continue
    listening "$port" && continue
    tgtd -f -C "$control" --iscsi "portal=127.0.0.1:$port" >tgtd.log 2>&1 &
    tgtd_pid=$!
    local up=
    for _ in {1..50}; do
      kill -0 "$tgtd_pid" 2>/dev/null || break
      if tgtadm -C "$control" --mode system --op show >/dev/null 2>&1 && listening "$port"; then
        up=1
        break
      fi
      sleep 0.1
    done
    # tgtd keeps running when its portal cannot be bound: look at what it said.
    if [[ -n $up ]] && ! grep -q "failed to create/bind" tgtd.log; then
      tgt --mode target --op new --tid 1 --targetname "$iqn"
      tgt --mode logicalunit --op new --tid 1 --lun 1 --backing-store "$work/lun1.img" --blocksize "$block_length"
      tgt --mode target --op bind --tid 1 --initiator-address 127.0.0.1
      echo "tgtd $tgtd_pid: $iqn on 127.0.0.1:$port (control port $control)"
      return 0
    fi
    stop_tgtd
  done
  echo "tgtd could not be started:" >&2
  cat tgtd.log >&2
  return 1
}

start_tgtd
url="iscsi://127.0.0.1:$port/$iqn/1"
printf 'adapter 0 iscsi\ntarget 0:5 iscsi %s\n' "$url" > scsimgr.conf

read_back() { cmp <(tail -c +65 "$1") image.bin; }
for step in 01 08 40; do
  step_bytes=$((16#$step * 256))
  per=$((step_bytes / block_length))
  ((per >= 1)) || per=1
  echo "--- /STEP=$step ($step_bytes bytes): the floor reads $per block(s) per READ(10)"
  job ours "orv7dl /KR1 /NAB /S128M /STEP=$step" "$bin" "kr$step.BIN" /KR1 /NAB /S128M "/STEP=$step" /ID=5
  job floor "floor-iscsi-read ($per block(s) per command)" \
    "$floors/floor-iscsi-read" "$url" "$area_lba" "$image_blocks" "$per" "floor$step.BIN"
  run_jobs
  check "orv7dl's file holds the area's image" read_back "kr$step.BIN"
  check "the floor's file holds the area's image" read_back "floor$step.BIN"
  ratio "orv7dl/floor at /STEP=$step" "${median[ours]}" "${median[floor]}" 1.05 ours floor
  memory_target "orv7dl at /STEP=$step" "${peak[ours]}"
done
finish
