# The served devices judged by targets others wrote, in one guest: orv7emu
# serving an ORV7 device that holds a medium and MO drives of 512- and
# 2048-byte blocks, beside QEMU's scsi-hd (both block lengths), scsi_debug
# and a LIO fileio backstore of the 128 MB drive's geometry.  sg3-utils'
# commands must answer the served devices as they answer the references;
# the disk driver attaches the served MO drives without a "failed" line;
# ext4 lives on the 128 MB drive; libiscsi's test suite finds no fault on
# the served drive that LIO does not have as well.

VM_MODULES=(target_core_user tcm_loop iscsi_target_mod crc32c_generic target_core_file
            virtio_scsi sd_mod scsi_debug ext4)
VM_MEMORY=768
VM_TIMEOUT=280

host_prepare() {
  VM_PROGRAMS=("$VM_BUILD/src/orv7emu" sg_inq sg_vpd sg_readcap sg_modes sg_sync sg_start sg_prevent sg_verify
               sg_dd sg_raw sg_turs mke2fs e2fsck iscsi-test-cu)
  # mke2fs's profile (the one it is built with would do, but the system's
  # is what a user gets).
  cp /etc/mke2fs.conf "$VM_SHARE/mke2fs.conf" 2>/dev/null || :
  # QEMU's disks, sparse, of the MO media's geometries.
  truncate -s $((248826 * 512)) "$VM_WORK/hd512.img" || return 1
  truncate -s $((310352 * 2048)) "$VM_WORK/hd2048.img" || return 1
  qemu_args+=(-device virtio-scsi-pci,id=vs
              -drive if=none,id=hd512,file="$VM_WORK/hd512.img",format=raw,cache=unsafe
              -device scsi-hd,bus=vs.0,scsi-id=0,lun=0,drive=hd512,serial=QHD512
              -drive if=none,id=hd2048,file="$VM_WORK/hd2048.img",format=raw,cache=unsafe
              -device scsi-hd,bus=vs.0,scsi-id=1,lun=0,drive=hd2048,serial=QHD2048,logical_block_size=2048,physical_block_size=2048)
}

guest() {
  for m in target_core_user tcm_loop iscsi_target_mod crc32c_generic target_core_file virtio_scsi sd_mod ext4; do
    load_module $m
  done
  load_module scsi_debug dev_size_mb=16 num_tgts=1 max_luns=1
  ifconfig lo 127.0.0.1 up
  grep -q configfs /proc/mounts || mount -t configfs configfs /sys/kernel/config
  c=/sys/kernel/config/target
  began=$(date +%s)
  step() {
    echo "VMTIME $(($(date +%s) - began)) s"
    scenario "$1"
  }

  step "the references and orv7emu in one guest"
  # LIO: a fileio backstore of 248826 x 512 on a sparse file, through its
  # own loopback host and over iSCSI with a CHAP login.
  truncate -s $((248826 * 512)) /tmp/lio.img 2>/dev/null || dd if=/dev/zero of=/tmp/lio.img bs=512 count=0 seek=248826 2>/dev/null
  lio_wwn=naa.5001405f00d00001 lio_iqn=iqn.2027-01.test:lio
  mkdir -p $c/core/fileio_0/lio
  echo "fd_dev_name=/tmp/lio.img,fd_dev_size=$((248826 * 512))" >$c/core/fileio_0/lio/control
  echo 1 >$c/core/fileio_0/lio/enable
  # As a target tool sets it up: with a unit serial, so with VPD page 0x80.
  echo lio-reference-0001 >$c/core/fileio_0/lio/wwn/vpd_unit_serial
  mkdir -p $c/loopback/$lio_wwn/tpgt_1/lun/lun_0
  echo naa.5001405f00d00002 >$c/loopback/$lio_wwn/tpgt_1/nexus
  ln -s $c/core/fileio_0/lio $c/loopback/$lio_wwn/tpgt_1/lun/lun_0/lio
  mkdir -p $c/iscsi/$lio_iqn/tpgt_1/lun/lun_0 $c/iscsi/$lio_iqn/tpgt_1/np/127.0.0.1:3260
  ln -s $c/core/fileio_0/lio $c/iscsi/$lio_iqn/tpgt_1/lun/lun_0/lio
  # (The kernel keeps a line end as part of the name.)
  printf reference >$c/iscsi/$lio_iqn/tpgt_1/auth/userid
  printf reference-secret-1 >$c/iscsi/$lio_iqn/tpgt_1/auth/password
  for a in authentication=1 generate_node_acls=1 demo_mode_write_protect=0; do
    echo ${a#*=} >$c/iscsi/$lio_iqn/tpgt_1/attrib/${a%=*}
  done
  echo 1 >$c/iscsi/$lio_iqn/tpgt_1/enable

  mkdir -p /run/lock /tmp/served/bus
  printf '%s\n' 'adapter 0 emulated bus' 'target 0:4 orv7 memory=512K medium=128' 'target 0:5 mo 128' \
    'target 0:6 mo 640' >/tmp/served/scsimgr.conf
  chmod 644 /tmp/served/scsimgr.conf
  (cd /tmp/served && exec orv7emu serve --iscsi=127.0.0.1) >/tmp/serve.out 2>&1 &
  serve_pid=$!
  wait_serving $serve_pid || {
    fail "orv7emu did not get to serving"
    return
  }
  host=$(sed -n 's|^target 0:4 -> \([0-9]*\):0:4:0 .*|\1|p' /tmp/serve.out)
  vs=$(scsi_host virtio_scsi)
  dbg=$(scsi_host scsi_debug)
  lio_address=$(cat $c/loopback/$lio_wwn/tpgt_1/address):0
  wait_scsi $vs:0:0:0 && wait_scsi $vs:0:1:0 && wait_scsi $dbg:0:0:0 && wait_scsi $lio_address ||
    fail "a reference did not appear"
  # name:sg node:block length:blocks:served or reference
  devices="orv7:$(sg_of $host 4):512:248826:served mo512:$(sg_of $host 5):512:248826:served"
  devices="$devices mo2048:$(sg_of $host 6):2048:310352:served qemu512:$(sg_of $vs 0):512:248826:ref"
  devices="$devices qemu2048:$(sg_of $vs 1):2048:310352:ref scsi_debug:$(sg_of $dbg 0):512:32768:ref"
  devices="$devices lio:/dev/$(ls /sys/class/scsi_device/$lio_address/device/scsi_generic):512:248826:ref"
  echo "devices: $devices"
  for t in 4 5 6; do
    pr=$(cat $c/core/user_7007/orv7emu-$t/attrib/emulate_pr)
    [ "$pr" = 1 ] || fail "target $t: emulate_pr is $pr: reservations would reach the device"
  done

  # row NAME CHECK COMMAND: COMMAND (with $dev, $bs, $blocks of each device)
  # on every device; every served device must succeed where a reference
  # does, and then pass CHECK (a shell test on $out, the output file).
  row() {
    rname=$1 rcheck=$2 rcmd=$3
    refs_ok=0 line=""
    for d in $devices; do
      saved_ifs=$IFS
      IFS=:
      set -- $d
      IFS=$saved_ifs
      name=$1 dev=$2 bs=$3 blocks=$4 role=$5
      out=/tmp/row.$name
      eval "$rcmd" >$out 2>&1
      st=$?
      line="$line $name=$st"
      if [ $role = ref ]; then
        [ $st = 0 ] && refs_ok=$((refs_ok + 1))
      else
        echo "$name ($dev): $rcmd"
        cat $out
        [ $st = 0 ] || fail "$rname on $name: status $st"
        [ $st = 0 ] && ! eval "$rcheck" && fail "$rname on $name: the answer fails '$rcheck'"
      fi
    done
    echo "ROW $rname:$line"
    [ $refs_ok -gt 0 ] || fail "$rname: no reference answers it either (the row tests nothing)"
  }
  has() { grep -q -e "$1" $out; }
  received() { sed -n 's/^Received \([0-9]*\) bytes.*/\1/p' $out; }

  step "sg3-utils: identity (sg_inq, VPD pages 0x00, 0x80, 0x83, sg_vpd)"
  row "sg_inq" 'has "\[SPC-3\]"' 'sg_inq $dev'
  row "sg_inq -p 0x00" 'has " 00 80 83"' 'sg_inq -p 0x00 $dev'
  row "sg_inq -p 0x80" 'has "Unit serial number: ."' 'sg_inq -p 0x80 $dev'
  row "sg_inq -p 0x83" 'has "NAA"' 'sg_inq -p 0x83 $dev'
  row "sg_vpd" 'has "Supported VPD pages"' 'sg_vpd $dev'
  row "sg_vpd -p sn" 'has "Unit serial number: ."' 'sg_vpd -p sn $dev'
  row "sg_vpd -p di" 'has "designator type: NAA"' 'sg_vpd -p di $dev'
  # Every served device says who it is, and no two alike.
  for t in 4 5 6; do sg_inq -p 0x80 $(sg_of $host $t) | sed -n 's/.*Unit serial number: //p'; done >/tmp/serials
  cat /tmp/serials
  [ "$(sort -u /tmp/serials | grep -c .)" = 3 ] || fail "the served devices' serials are not three different ones"

  step "sg3-utils: capacity, mode pages, cache, start and stop, removal, verify"
  row "sg_readcap" 'has "Number of logical blocks=$blocks" && has "Logical block length=$bs bytes"' 'sg_readcap $dev'
  row "sg_readcap -l" 'has "Number of logical blocks=$blocks" && has "Logical block length=$bs bytes"' 'sg_readcap -l $dev'
  # (sg_modes names the caching page by its code for a processor device.)
  row "sg_modes -a" '{ has "Caching" || has "page_code: 0x8"; } && has "Control"' 'sg_modes -a $dev'
  row "sg_modes -6 -a" 'has "Caching" || has "page_code: 0x8"' 'sg_modes -6 -a $dev'
  row "sg_sync" 'true' 'sg_sync $dev'
  row "sg_start stop, start" 'true' 'sg_start --stop $dev && sg_start --start $dev && sg_turs $dev'
  row "sg_prevent" 'true' 'sg_prevent --prevent=1 $dev && sg_prevent --allow $dev'
  row "sg_verify" 'true' 'sg_verify --lba=8 --count=8 $dev'
  # The served drives as their medium's drive: stopped is NOT READY until
  # started, and a prevented medium stays in.
  mo=$(sg_of $host 5)
  sg_start --stop $mo
  sg_turs $mo >/tmp/tur 2>&1 && fail "a stopped drive answers TEST UNIT READY good"
  cat /tmp/tur
  grep -q -i "not ready" /tmp/tur || fail "a stopped drive is not NOT READY"
  sg_start --start $mo
  expect "a started drive is ready" sg_turs $mo
  sg_prevent --prevent=1 $mo
  sg_start --eject $mo >/tmp/eject 2>&1 && fail "a prevented medium was ejected"
  cat /tmp/eject
  sg_prevent --allow $mo

  step "sg3-utils: sg_dd with 6-, 10- and 16-byte CDBs, both ways"
  for bs in 512 2048; do dd if=/dev/urandom of=/tmp/pattern.$bs bs=$bs count=16 2>/dev/null; done
  for cdb in 6 10 16; do
    row "sg_dd cdbsz=$cdb write" 'true' "sg_dd if=/tmp/pattern.\$bs of=\$dev bs=\$bs count=16 seek=200 cdbsz=$cdb"
    row "sg_dd cdbsz=$cdb read" 'cmp /tmp/back.$name /tmp/pattern.$bs' \
      "sg_dd if=\$dev of=/tmp/back.\$name bs=\$bs count=16 skip=200 cdbsz=$cdb"
    rm -f /tmp/back.*
  done

  step "sg_raw into oversized buffers: only the device's bytes are received"
  row "INQUIRY into 255" '[ "$(received)" -lt 255 ] && [ "$(received)" -ge 36 ]' 'sg_raw -r 255 $dev 12 00 00 00 ff 00'
  row "INQUIRY into 260" '[ "$(received)" -lt 260 ] && [ "$(received)" -ge 36 ]' 'sg_raw -r 260 $dev 12 00 00 01 04 00'
  row "REQUEST SENSE into 252" '[ "$(received)" -lt 252 ] && [ "$(received)" -ge 8 ]' 'sg_raw -r 252 $dev 03 00 00 00 fc 00'
  row "READ(10) of one block into two" '[ "$(received)" = $bs ]' 'sg_raw -r $((2 * bs)) $dev 28 00 00 00 00 c8 00 00 01 00'
  row "MODE SENSE(10) into 4096" '[ "$(received)" -lt 4096 ]' 'sg_raw -r 4096 $dev 5a 00 3f 00 00 00 00 10 00 00'

  step "sd attaches every served MO drive without a failed line"
  dmesg | grep " $host:0:[0-9]:0: "
  dmesg | grep " $host:0:[56]:0: " | grep -i "fail" && fail "the kernel's log says something failed"
  for t in 5 6; do
    ls /sys/class/scsi_device/$host:0:$t:0/device/block/ >/dev/null 2>&1 || fail "sd did not attach target $t"
  done

  step "ext4 on the 128 MB drive: 16 MiB of files, e2fsck -fn clean, read back equal"
  sd=/dev/$(ls /sys/class/scsi_device/$host:0:5:0/device/block/)
  # busybox's applets of these names lack ext4: the real ones by path.
  [ -s /share/mke2fs.conf ] && export MKE2FS_CONFIG=/share/mke2fs.conf
  expect "mke2fs" /usr/bin/mke2fs -q -t ext4 -F $sd
  mkdir -p /mnt/mo /tmp/files
  expect "mount" mount -t ext4 $sd /mnt/mo
  i=0
  while [ $i -lt 16 ]; do
    dd if=/dev/urandom of=/tmp/files/f$i bs=65536 count=16 2>/dev/null
    cp /tmp/files/f$i /mnt/mo/f$i
    i=$((i + 1))
  done
  expect "umount" umount /mnt/mo
  /usr/bin/e2fsck -fn $sd >/tmp/fsck 2>&1
  st=$?
  cat /tmp/fsck
  [ $st = 0 ] || fail "e2fsck -fn: status $st"
  # Read back through a fresh mount, not the page cache of the first.
  echo 3 >/proc/sys/vm/drop_caches
  expect "mount again" mount -t ext4 -o ro $sd /mnt/mo
  for f in /tmp/files/*; do cmp $f /mnt/mo/${f##*/} || fail "${f##*/} read back differs"; done
  umount /mnt/mo

  step "iscsi-test-cu: no test fails on the served 128 MB drive that passes on LIO"
  login=/var/lib/orv7emu/iscsi-chap
  served_url="iscsi://$(sed -n 's/^user //p' $login)%$(sed -n 's/^secret //p' $login)@127.0.0.1:3260/iqn.2026-12.orv7emu:target5/0"
  lio_url="iscsi://reference%reference-secret-1@127.0.0.1:3260/$lio_iqn/0"
  # Each test as "SUITE.TEST passed|FAILED" per target.
  suites="SCSI.Inquiry ALL.iSCSIResiduals SCSI.ModeSense6 SCSI.ReadCapacity10 SCSI.ReadCapacity16 SCSI.Read6"
  suites="$suites SCSI.Read10 SCSI.Read12 SCSI.Read16 SCSI.Write10 SCSI.Write12 SCSI.Write16 SCSI.Verify10"
  suites="$suites SCSI.StartStopUnit SCSI.PreventAllow SCSI.TestUnitReady SCSI.Reserve6"
  for side in served lio; do
    eval "url=\$${side}_url"
    : >/tmp/cu.$side
    for s in $suites; do
      iscsi-test-cu -d --test=$s "$url" >/tmp/cu.out 2>&1
      cp /tmp/cu.out /share/cu.$side.${s#*.}.txt
      # "Test: NAME ..." then the test's own lines, then passed or FAILED
      # at the start of a line.  A test that said "[SKIPPED]" (a LUN that
      # is not removable, a command the target lacks) counts as skipped,
      # not as passed.
      awk -v s=${s#*.} '{
          line = $0
          if (match(line, /Test: .* \.\.\./)) { cur = substr(line, RSTART + 6, RLENGTH - 10); line = substr(line, RSTART + RLENGTH); skipped = 0 }
          if (cur != "" && index(line, "[SKIPPED]")) skipped = 1
          if (cur != "" && match(line, /^(passed|FAILED)/)) {
            r = substr(line, 1, RLENGTH)
            print s "." cur " " (r == "passed" && skipped ? "skipped" : r)
            cur = ""
          }
        }' /tmp/cu.out >>/tmp/cu.$side
      # What failed, in the suite's words.
      echo "--- $side $s:"
      grep -q "Test: " /tmp/cu.out && grep -E "Test: .*FAILED|^FAILED|\[FAILED\]|^ +[0-9]+\. " /tmp/cu.out || cat /tmp/cu.out
    done
  done
  for s in $suites; do
    s=${s#*.}
    set -- $(grep -c "^$s\." /tmp/cu.served) $(grep -c "^$s\..* passed" /tmp/cu.served) \
      $(grep -c "^$s\..* skipped" /tmp/cu.served) \
      $(grep -c "^$s\." /tmp/cu.lio) $(grep -c "^$s\..* passed" /tmp/cu.lio) $(grep -c "^$s\..* skipped" /tmp/cu.lio)
    echo "SUITE $s: served $2 passed, $3 skipped of $1; LIO $5 passed, $6 skipped of $4"
    [ "$1" -gt 0 ] && [ "$4" -gt 0 ] || fail "$s: no test ran against one of them"
  done
  # Where the served drive cannot pass what LIO passes, and why; such a
  # test still fails the group if anything else of it fails.
  #   overflow: an initiator's buffer shorter than the command's data.  LIO
  #     reports the overflow residual; a userspace backstore cannot: the
  #     kernel passes its commands through without sizing them, and an
  #     answer carries only the length it moved, at most the buffer.  Each
  #     such test's failed assertions must be those pairs (the overflow
  #     status, then the residual's size), and nothing else.
  #   stopped: START=0 stops the drive (NOT READY, initializing command
  #     required, until START=1), as the devices are meant to; LIO's START
  #     STOP UNIT changes nothing, and the test expects TEST UNIT READY good.
  known="iSCSIResiduals.Read10Invalid:overflow iSCSIResiduals.Read10Residuals:overflow"
  known="$known iSCSIResiduals.Read12Residuals:overflow iSCSIResiduals.Read16Residuals:overflow"
  known="$known StartStopUnit.NoLoej:stopped"
  # The numbered assertion lines of test $2 in the suite output $1.
  assertions() {
    awk -v t="${2#*.}" 'index($0, "Test: ") { on = index($0, "Test: " t " ...") > 0 } on && /^ +[0-9]+\. /' "$1"
  }
  while read -r t result; do
    [ "$result" = FAILED ] || continue
    lio=$(sed -n "s|^$t ||p" /tmp/cu.lio)
    why=$(for k in $known; do [ "${k%:*}" = "$t" ] && echo "${k#*:}"; done)
    case $lio:$why in
      passed:overflow)
        assertions /share/cu.served.${t%%.*}.txt "$t" >/tmp/asserts
        all=$(grep -c . /tmp/asserts)
        over=$(grep -c RESIDUAL_OVERFLOW /tmp/asserts)
        if [ "$all" -gt 0 ] && [ "$all" = $((2 * over)) ]; then
          echo "FAILS, LIO PASSES (overflow residual, which TCMU cannot report): $t"
        else
          cat /tmp/asserts
          fail "$t fails on the served drive beyond its overflow residuals, and passes on LIO"
        fi
        ;;
      passed:stopped) echo "FAILS, LIO PASSES (a stopped drive is NOT READY; LIO does not stop): $t" ;;
      passed:*) fail "$t fails on the served drive and passes on LIO" ;;
      skipped:*) echo "FAILS, LIO SKIPS IT: $t" ;;
      *) echo "FAILS ON BOTH: $t" ;;
    esac
  done </tmp/cu.served

  step "orv7emu ends clean beside the references"
  kill -TERM $serve_pid
  wait $serve_pid
  st=$?
  [ "$st" = 0 ] || fail "orv7emu ended with status $st"
  cat /tmp/serve.out
  echo "VMTIME $(($(date +%s) - began)) s"
}
