# What the sg backend refuses, on QEMU disks on the LSI 53C895A adapter:
# a disk without allow-disk and a mounted disk (before any write), a second
# run on a node the first holds (code 25, nothing sent), and a user who may
# not open the node.

VM_MODULES=(sym53c8xx sd_mod ext4 crc32c_generic)

# id, image, what for
guard_disks=("0 unmarked" "1 mounted" "2 shared" "3 locked_out")

host_prepare() {
  make_disk_image "$VM_SHARE/first.bin" 11 && make_disk_image "$VM_SHARE/second.bin" 12 || return 1
  qemu_args+=(-device lsi53c895a,id=lsi)
  local d id name opts
  for d in "${guard_disks[@]}"; do
    read -r id name <<<"$d"
    truncate -s $((248826 * 512)) "$VM_WORK/$name.img"
    opts=""
    # The second run must find the first still writing: about 5 s for /KW.
    [[ $name == shared ]] && opts=",throttling.bps-total=400000"
    qemu_args+=(-drive "if=none,id=$name,file=$VM_WORK/$name.img,format=raw,cache=writethrough$opts"
      -device "scsi-hd,bus=lsi.0,scsi-id=$id,drive=$name,vendor=ORV7TEST,product=GUARD$id")
  done
  # Something in the areas that must stay as it is.
  yes "orv7 unwritten medium" | head -c $((2 * 1024 * 1024)) | dd of="$VM_WORK/unmarked.img" conv=notrunc status=none
  cp "$VM_WORK/unmarked.img" "$VM_WORK/unmarked.before"
}

guest() {
  load_module sym53c8xx
  host=$(scsi_host sym53c8xx)
  for id in 0 1 2 3; do wait_scsi "$host:0:$id:0"; done

  scenario "a disk without allow-disk is refused before any write"
  mkdir -p /share/unmarked && cd /share/unmarked
  printf 'adapter 0 sg %s:0\ntarget 0:0 sg\n' "$host" >scsimgr.conf
  short_timeouts >>scsimgr.conf
  expect_status 1 "/KW on an unmarked disk" orv7 kw.out /share/first.bin /KW /ID=0
  expect "the reason names allow-disk" contains kw.out "a disk is used only when its target is marked allow-disk"
  expect "the refused disk is named" contains kw.out "ORV7TEST"
  expect "no normal end" sh -c '! grep -q "Normal end" kw.out'

  scenario "a mounted disk marked allow-disk is refused, naming the mount"
  load_module sd_mod
  load_module crc32c_generic # ext4 asks the crypto API for it by name
  load_module ext4
  n=0
  while [ ! -e /sys/class/scsi_device/$host:0:1:0/device/block ] && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
  disk=$(ls /sys/class/scsi_device/$host:0:1:0/device/block)
  mkdir -p /mnt/fw /share/mounted && cd /share/mounted
  expect "mke2fs /dev/$disk" mke2fs -q /dev/$disk
  expect "mount /dev/$disk" mount -t ext2 /dev/$disk /mnt/fw
  printf 'adapter 0 sg %s:0\ntarget 0:1 sg allow-disk\n' "$host" >scsimgr.conf
  short_timeouts >>scsimgr.conf
  expect_status 1 "/KW on a mounted disk" orv7 kw.out /share/first.bin /KW /ID=1
  expect "the reason names the mount" contains kw.out "is mounted on /mnt/fw"
  expect "no normal end" sh -c '! grep -q "Normal end" kw.out'
  umount /mnt/fw
  # The first area (LBA 100) must not hold the firmware.
  dd if=/dev/$disk bs=512 skip=100 count=960 2>/dev/null >area1.bin
  expect "no firmware in area 1" sh -c '! tail -c +65 /share/first.bin | cmp -s - area1.bin'

  scenario "a second run on a node the first holds ends with code 25 before it sends anything"
  mkdir -p /share/shared && cd /share/shared
  printf 'adapter 0 sg %s:0\ntarget 0:2 sg allow-disk\n' "$host" >scsimgr.conf
  short_timeouts >>scsimgr.conf
  node=$(sg_of "$host" 2)
  orv7dl --output=plain /share/first.bin /KW /ID=2 >first.out 2>&1 &
  first=$!
  # The first run holds the node once its transfer shows.
  n=0
  while ! grep -q "^0%" first.out && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
  expect_status 1 "the second /KW" orv7 second.out /share/second.bin /KW /ID=2
  expect "the second run ends with code 25" contains second.out "Device don't connect."
  expect "the holder is named" contains second.out "in use by process $first"
  expect "nothing was sent" contains second.out "nothing was sent to it"
  wait $first
  st=$?
  cat first.out
  [ $st = 0 ] || fail "the first /KW: status $st"
  expect "the first run ends normally" contains first.out "Normal end."
  # The lock went with the process: a third run may use the node.
  expect_status 0 "a listing after the first run" orv7 list.out --list
  expect "the node is free again" sh -c "! grep -q 'in use' list.out"

  scenario "a user who may not open the node gets the reason and code 38"
  mkdir -p /tmp/locked_out && cd /tmp/locked_out
  printf 'adapter 0 sg %s:0\ntarget 0:3 sg allow-disk\n' "$host" >scsimgr.conf
  short_timeouts >>scsimgr.conf
  chmod 644 scsimgr.conf /share/first.bin
  node=$(sg_of "$host" 3)
  chmod 600 "$node"
  su -s /bin/sh nobody -c "orv7dl --output=plain /share/first.bin /KW /ID=3" >kw.out 2>&1
  st=$?
  cat kw.out
  [ $st = 1 ] || fail "/KW as nobody: status $st, expected 1"
  expect "the reason is the system's" contains kw.out "cannot open $node (adapter 0, target 3): Permission denied"
  expect "the end is message 38" contains kw.out "[disk_write] This media don't support."
  cd /share
}

host_check() {
  host_scenario "the refused disk's image is unchanged"
  cmp "$VM_WORK/unmarked.img" "$VM_WORK/unmarked.before" >>"$host_out" 2>&1 || host_fail "the unmarked disk was written"
  host_scenario "the user locked out wrote nothing"
  cmp -n $((4 * 1024 * 1024)) "$VM_WORK/locked_out.img" /dev/zero >>"$host_out" 2>&1 || host_fail "the locked-out disk was written"

  host_scenario "the shared disk holds exactly the first run's image"
  local oracle=$VM_WORK/oracle_shared
  mkdir -p "$oracle"
  printf 'adapter 0 emulated bus\ntarget 0:5 mo 128\n' >"$oracle/scsimgr.conf"
  (cd "$oracle" && "$VM_BUILD/src/orv7dl" --output=plain "$VM_SHARE/first.bin" /KW /ID=5) >>"$host_out" 2>&1 ||
    host_fail "the emulated bus's /KW failed"
  cmp "$VM_WORK/shared.img" "$oracle/bus/mo-5.img" >>"$host_out" 2>&1 ||
    host_fail "the shared disk differs from the first run's image alone"
}
