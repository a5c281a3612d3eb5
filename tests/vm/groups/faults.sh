# Devices that fail, on virtio-scsi (the LSI driver's abort path panics the
# guest on a failed command): a read error from QEMU's blkdebug driver, a
# disk removed in the middle of /KW, and a scsi_debug device slower than
# the table's timeout.

VM_MODULES=(virtio_scsi scsi_debug)

# The read error's sector: inside area 1 (LBA 100) of the 128 MB medium.
bad_sector=300

host_prepare() {
  make_disk_image "$VM_SHARE/fw.bin" 21 || return 1
  # The medium is written on the emulated bus: a blkdebug read rule also
  # fails the writes around its sector (QEMU reads around them).
  local bus=$VM_WORK/written
  mkdir -p "$bus"
  printf 'adapter 0 emulated bus\ntarget 0:5 mo 128\n' >"$bus/scsimgr.conf"
  (cd "$bus" && "$VM_BUILD/src/orv7dl" --output=plain "$VM_SHARE/fw.bin" /KW /ID=5 >/dev/null) || return 1
  mv "$bus/bus/mo-5.img" "$VM_WORK/bad.img"
  cat >"$VM_WORK/blkdebug.conf" <<EOF
[inject-error]
event = "read_aio"
errno = "5"
sector = "$bad_sector"
EOF
  truncate -s $((248826 * 512)) "$VM_WORK/removed.img"
  # scsi_debug's delay counts jiffies.
  sed -n 's/^CONFIG_HZ=//p' "/boot/config-$kver" >"$VM_SHARE/hz"
  [[ -s $VM_SHARE/hz ]] || return 1
  qemu_args+=(-device virtio-scsi-pci,id=vs
    -drive "if=none,id=bad,format=raw,file=blkdebug:$VM_WORK/blkdebug.conf:$VM_WORK/bad.img"
    -device scsi-hd,bus=vs.0,channel=0,scsi-id=1,lun=0,drive=bad
    # About 5 s for /KW: time to remove the disk in the middle.
    -drive "if=none,id=removed,format=raw,file=$VM_WORK/removed.img,throttling.bps-total=400000"
    -device scsi-hd,bus=vs.0,channel=0,scsi-id=2,lun=0,drive=removed)
}

guest() {
  load_module virtio_scsi
  vs=$(scsi_host virtio_scsi)
  wait_scsi "$vs:0:2:0"

  scenario "a read error ends /KR with code 28 and the sense in words"
  mkdir -p /share/bad && cd /share/bad
  printf 'adapter 0 sg %s:0\ntarget 0:1 sg allow-disk\n' "$vs" >scsimgr.conf
  short_timeouts >>scsimgr.conf
  expect_status 1 "/KR1 over the bad sector" orv7 kr.out area1.BIN /KR1 /NAB /ID=1
  expect "code 28" contains kr.out "SCSI command error."
  expect "the sense in words" contains kr.out "Aborted Command: I/O process terminated"
  expect "the sense bytes" contains kr.out "sense: 70 00 0B"
  expect "no file left" sh -c '! ls area1.BIN 2>/dev/null'
  # The areas without the bad sector still read.
  expect_status 0 "/KR2 beside it" orv7 kr2.out area2.BIN /KR2 /NAB /ID=1

  scenario "a disk removed in the middle of /KW ends the run with a reason"
  mkdir -p /share/removed && cd /share/removed
  printf 'adapter 0 sg %s:0\ntarget 0:2 sg allow-disk\n' "$vs" >scsimgr.conf
  short_timeouts >>scsimgr.conf
  : >kw.out
  orv7dl --output=plain /share/fw.bin /KW /ID=2 >kw.out 2>&1 &
  run=$!
  n=0
  while ! grep -q "%.*MB/s" kw.out && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
  echo 1 >/sys/class/scsi_device/$vs:0:2:0/device/delete
  # It must end by itself, not hang on the vanished node.
  n=0
  while kill -0 $run 2>/dev/null && [ $n -lt 300 ]; do sleep 0.1; n=$((n + 1)); done
  if kill -0 $run 2>/dev/null; then
    fail "/KW still runs 30 s after the removal"
    kill -9 $run
  fi
  wait $run
  st=$?
  cat kw.out
  echo "(status $st)"
  [ $st = 1 ] || fail "/KW: status $st, expected 1"
  expect "never a normal end" sh -c '! grep -q "Normal end" kw.out'
  expect "code 28" contains kw.out "[disk_write] SCSI command error."
  expect "a reason on standard error" grep -q "^orv7dl: " kw.out
  # The disk comes back under a new node; nothing of the run holds it.
  echo "- - -" >/sys/class/scsi_host/host$vs/scan
  expect "the disk is back" wait_scsi "$vs:0:2:0"
  expect_status 0 "a listing after the removal" orv7 list.out --list
  expect "the disk is free and ready" grep -q "^adapter 0 target 2 (sg): .*, ready, " list.out

  scenario "a command slower than its timeout gives no answer within 1 s"
  load_module scsi_debug
  sd=$(scsi_host scsi_debug)
  wait_scsi "$sd:0:0:0"
  mkdir -p /share/slow && cd /share/slow
  printf 'adapter 0 sg %s:0\ntarget 0:0 sg allow-disk\ntimeout 0x25 1s\n' "$sd" >scsimgr.conf
  short_timeouts >>scsimgr.conf
  # Every command now takes 4 s (the delay is in jiffies); READ CAPACITY
  # may take 1 s.  scsi_debug answers by a high-resolution timer while the
  # timeout counts timer ticks, which a loaded TCG guest can fall behind
  # on: the delay stays well past the timeout.
  # scsi_debug refuses a new delay (EBUSY) while a command is in flight, as
  # the kernel's own scan's may still be: ask until it holds.
  delay=$((4 * $(cat /share/hz)))
  n=0
  until [ "$(cat /sys/bus/pseudo/drivers/scsi_debug/delay)" = "$delay" ] || [ $n -ge 50 ]; do
    echo $delay >/sys/bus/pseudo/drivers/scsi_debug/delay 2>/dev/null || sleep 0.1
    n=$((n + 1))
  done
  expect "scsi_debug takes the delay" [ "$(cat /sys/bus/pseudo/drivers/scsi_debug/delay)" = "$delay" ]
  expect_status 1 "/KR1 on the slow device" orv7 kr.out area1.BIN /KR1 /NAB /ID=0
  expect "the timeout in words" contains kr.out "target 0 of adapter 0: READ CAPACITY: no answer within 1 s"
  expect "the end of a medium that did not answer" contains kr.out "[disk_read] This media don't support."
  expect "no normal end" sh -c '! grep -q "Normal end" kr.out'
  echo 0 >/sys/bus/pseudo/drivers/scsi_debug/delay
  cd /share
}
