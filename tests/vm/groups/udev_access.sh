# Use without root: orv7emu serves an ORV7 device and an MO drive; the rules
# orv7dl --udev-rules prints for their pinned sg targets, run through
# udev's own udevadm test with Debian's rules beside them, give the nodes
# the group orv7 and mode 0660 (udevadm test applies them, as udevd
# would); a member of the group then runs /D and /KW on those nodes, and a
# user outside it is refused with the system's reason before anything is
# sent.

VM_MODULES=(target_core_user tcm_loop)
VM_MEMORY=512
VM_TIMEOUT=240

host_prepare() {
  VM_PROGRAMS=("$VM_BUILD/src/orv7emu" udevadm)
  local rules=/usr/lib/udev/rules.d
  [[ -x $(command -v udevadm) && -d $rules ]] || { echo "udevadm or $rules missing (package udev)" >&2; return 1; }
  # udev's rules as Debian installs them, for the guest's /usr/lib/udev.
  mkdir -p "$VM_SHARE/udev-rules"
  cp "$rules"/*.rules "$VM_SHARE/udev-rules/"
  "$VM_BUILD/tools/orv7-mkimage" "$VM_SHARE/fw.bin" --seed 5 --rom 0x20000 || return 1
  # A disk write's image: the ODC part and the image summing on their own.
  make_disk_image "$VM_SHARE/disk.bin" 6 || return 1
}

guest() {
  # The guest's users: flasher in the group orv7, outsider not.
  echo 'orv7:x:990:flasher' >>/etc/group
  echo 'flasher:x:1001:1001:flasher:/tmp:/bin/sh' >>/etc/passwd
  echo 'outsider:x:1002:1002:outsider:/tmp:/bin/sh' >>/etc/passwd
  printf 'flasher:x:1001:\noutsider:x:1002:\n' >>/etc/group
  mkdir -p /usr/lib/udev/rules.d /etc/udev/rules.d /run/udev
  cp /share/udev-rules/*.rules /usr/lib/udev/rules.d/

  load_module target_core_user
  load_module tcm_loop
  bus_table='adapter 0 emulated bus
target 0:4 orv7 memory=512K
target 0:5 mo 128'
  mkdir -p /tmp/served /tmp/oracle
  printf '%s\n' "$bus_table" >/tmp/served/scsimgr.conf
  printf '%s\n' "$bus_table" >/tmp/oracle/scsimgr.conf
  (cd /tmp/served && exec orv7emu serve) >/tmp/serve.out 2>&1 &
  serve_pid=$!
  wait_serving $serve_pid || echo "VMTEST SETUP orv7emu serve did not get to serving"
  host=$(sed -n 's|^target 0:4 -> \([0-9]*\):0:4:0 .*|\1|p' /tmp/serve.out)
  wait_scsi "$host:0:4:0"
  wait_scsi "$host:0:5:0"
  orv7_node=$(sg_of "$host" 4)
  mo_node=$(sg_of "$host" 5)

  # The table the users run from: both targets pinned.
  mkdir -p /tmp/flash
  {
    printf 'adapter 0 sg %s:0\n' "$host"
    echo 'target 0:4 sg expect-type=03 expect-vendor=ORV7EMU expect-product=ORV7'
    echo 'target 0:5 sg expect-type=07 expect-vendor=ORV7EMU expect-product=MO%20DRIVE'
    short_timeouts
  } >/tmp/flash/scsimgr.conf
  chmod 644 /tmp/flash/scsimgr.conf /share/fw.bin /share/disk.bin

  scenario "udevadm test with the rules orv7dl --udev-rules prints gives the nodes the group orv7 and mode 0660"
  orv7dl --udev-rules --table=/tmp/flash/scsimgr.conf >/etc/udev/rules.d/60-orv7dl.rules 2>/tmp/rules.err
  st=$?
  cat /etc/udev/rules.d/60-orv7dl.rules /tmp/rules.err
  [ $st = 0 ] || fail "orv7dl --udev-rules: status $st"
  for node in $orv7_node $mo_node; do
    name=${node#/dev/}
    # As the kernel makes it: root's alone.
    expect "$name: root's alone before" sh -c "ls -ln $node | grep -q '^crw------- *1 0 *0 '"
    udevadm test --action=add /sys/class/scsi_generic/$name >/tmp/udev.$name 2>&1
    echo "udevadm test $name: status $?"
    grep -e '60-orv7dl.rules' -e 'GROUP' -e 'MODE' /tmp/udev.$name
    # udevadm test says which rule set what, and applies it to the node.
    expect "$name: the group orv7 from 60-orv7dl.rules" sh -c "grep -q '60-orv7dl.rules:[0-9]* GROUP 990\$' /tmp/udev.$name"
    expect "$name: the mode 0660 from 60-orv7dl.rules" sh -c "grep -q '60-orv7dl.rules:[0-9]* MODE 0660\$' /tmp/udev.$name"
    ls -ln $node
    expect "$name: the node is group orv7, mode 0660" sh -c "ls -ln $node | grep -q '^crw-rw---- *1 0 *990 '"
  done
  chown flasher /tmp/flash

  scenario "a member of the group orv7 downloads and writes the medium without root"
  (cd /tmp/flash && su -s /bin/sh flasher -c "orv7dl --output=plain /share/fw.bin /D /ID=4 /S1M --verify") \
    >/tmp/flash/d.out 2>&1
  st=$?
  cat /tmp/flash/d.out
  [ $st = 0 ] || fail "/D as flasher: status $st"
  expect "/D ends normally" contains /tmp/flash/d.out "Normal end."
  (cd /tmp/flash && su -s /bin/sh flasher -c "orv7dl --output=plain /share/disk.bin /KW /ID=5 --verify") \
    >/tmp/flash/kw.out 2>&1
  st=$?
  cat /tmp/flash/kw.out
  [ $st = 0 ] || fail "/KW as flasher: status $st"
  expect "/KW ends normally" contains /tmp/flash/kw.out "Normal end."
  # The same jobs on the emulated bus give the same device state.
  (cd /tmp/oracle && orv7dl --output=plain /share/fw.bin /D /ID=4 /S1M && \
    orv7dl --output=plain /share/disk.bin /KW /ID=5) >/tmp/oracle/out 2>&1 || { cat /tmp/oracle/out; fail "the emulated bus's jobs"; }
  expect "the memory is the emulated bus's" cmp /tmp/served/bus/orv7-4.mem /tmp/oracle/bus/orv7-4.mem
  expect "the medium is the emulated bus's" cmp /tmp/served/bus/mo-5.img /tmp/oracle/bus/mo-5.img

  scenario "a user outside the group is refused with the reason, nothing sent"
  cp /tmp/served/bus/orv7-4.mem /tmp/before.mem
  mkdir -p /tmp/outside
  cp /tmp/flash/scsimgr.conf /tmp/outside/scsimgr.conf
  chown outsider /tmp/outside /tmp/outside/scsimgr.conf
  (cd /tmp/outside && su -s /bin/sh outsider -c "orv7dl --output=plain /share/fw.bin /D /ID=4 /S1M") \
    >/tmp/outside/d.out 2>&1
  st=$?
  cat /tmp/outside/d.out
  [ $st = 1 ] || fail "/D as outsider: status $st, expected 1"
  expect "the reason is the system's" contains /tmp/outside/d.out "cannot open $orv7_node (adapter 0, target 4): Permission denied"
  expect "no normal end" sh -c '! grep -q "Normal end" /tmp/outside/d.out'
  expect "the memory is unchanged" cmp /tmp/served/bus/orv7-4.mem /tmp/before.mem

  scenario "with /run/lock/orv7dl as the package makes it, the device locks live there, out of others' reach"
  # The names the runs before took in /run/lock.
  taken=$(cd /run/lock && ls orv7dl-device-*.lock | tr "\n" " ")
  echo "device locks so far: $taken"
  [ -n "$taken" ] || fail "the runs before took no device lock in /run/lock"
  rm -f /run/lock/orv7dl-*.lock
  mkdir -m 1770 /run/lock/orv7dl
  chgrp orv7 /run/lock/orv7dl
  # What an outsider may plant at those names in /run/lock no longer matters.
  for name in $taken; do su -s /bin/sh outsider -c "mkfifo /run/lock/$name"; done
  expect "an outsider cannot write the folder" sh -c "! su -s /bin/sh outsider -c 'touch /run/lock/orv7dl/x.lock' 2>/dev/null"
  (cd /tmp/flash && su -s /bin/sh flasher -c "orv7dl --output=plain /share/fw.bin /D /ID=4 /S1M") >/tmp/flash/d2.out 2>&1
  st=$?
  cat /tmp/flash/d2.out
  [ $st = 0 ] || fail "/D as flasher: status $st"
  ls -ln /run/lock /run/lock/orv7dl
  expect "the device lock is in /run/lock/orv7dl, the runner's" sh -c \
    "ls -ln /run/lock/orv7dl/orv7dl-device-*.lock | grep -q '^-rw-r--r-- *1 1001 '"
  expect "the plants in /run/lock are as they were" sh -c "for n in $taken; do [ -p /run/lock/\$n ] || exit 1; done"
  # Made by someone else, the folder is passed over: /run/lock as before.
  rm -rf /run/lock/orv7dl /run/lock/orv7dl-*.lock
  mkdir -m 1770 /run/lock/orv7dl
  chown outsider:orv7 /run/lock/orv7dl
  (cd /tmp/flash && su -s /bin/sh flasher -c "orv7dl --output=plain /share/fw.bin /D /ID=4 /S1M") >/tmp/flash/d3.out 2>&1
  st=$?
  cat /tmp/flash/d3.out
  [ $st = 0 ] || fail "/D as flasher beside an outsider's folder: status $st"
  expect "an outsider's folder holds no lock" sh -c "[ -z \"\$(ls -A /run/lock/orv7dl)\" ]"
  expect "the device lock is in /run/lock" sh -c "ls /run/lock/orv7dl-device-[ds]-*.lock"

  end_scenario
  kill -TERM $serve_pid
  wait $serve_pid
}
