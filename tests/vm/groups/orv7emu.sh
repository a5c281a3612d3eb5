# Every job through the kernel's sg driver and its iSCSI target to the
# emulated devices that orv7emu serves (TCMU and tcm_loop), each compared
# with the same job on the emulated bus itself, run in the same guest: the
# same exit status and end line, the same device state files after, the
# same output bytes.  Then the fault rules through the real stack, a kill
# of orv7emu in the middle of a download, and the iSCSI export behind its
# CHAP login.

VM_MODULES=(target_core_user tcm_loop iscsi_target_mod crc32c_generic)
VM_MEMORY=512
VM_TIMEOUT=280

host_prepare() {
  VM_PROGRAMS=("$VM_BUILD/src/orv7emu" iscsi-inq)
  local mk=$VM_BUILD/tools/orv7-mkimage seed
  [[ -x $mk ]] || { echo "orv7-mkimage not built" >&2; return 1; }
  for seed in 1 2 3 4 5 6 7 8 9; do
    # 96 KiB of firmware (/S1M): /STEP=01 still sends 385 blocks.
    "$mk" "$VM_SHARE/fw$seed.bin" --seed "$seed" --rom 0x20000 || return 1
    "$mk" "$VM_SHARE/fw$seed.s28" --seed "$seed" --rom 0x20000 --format s2 || return 1
  done
  # A vector area's S-records: a header line, then records below 0x4000.
  "$mk" "$VM_SHARE/vec.s28" --vector 0 --rom 0x4000 --format s2 --seed 11 || return 1
  small_disk_image "$VM_SHARE/disk1.bin" 21 || return 1
  small_disk_image "$VM_SHARE/disk2.bin" 22 || return 1
}

# A download file for the disk jobs with /S1M: 96 KiB of firmware, balanced
# over the image alone as make_disk_image balances its own.
small_disk_image() { # OUT SEED
  "$VM_BUILD/tools/orv7-mkimage" "$1" --seed "$2" --rom 0x20000 --odc 0x10000 || return 1
  local header_sum last size word
  header_sum=$(head -c 64 "$1" | od -An -v -tu2 --endian=big | awk '{for (i = 1; i <= NF; i++) s += $i} END {print s % 65536}')
  last=$(tail -c 2 "$1" | od -An -tu2 --endian=big | tr -d ' ')
  size=$(stat -c %s "$1")
  word=$(((last + header_sum) % 65536))
  printf "\\x$(printf %02x $((word >> 8)))\\x$(printf %02x $((word & 255)))" |
    dd of="$1" bs=1 seek=$((size - 2)) conv=notrunc status=none
}

guest() {
  # (The guest gets this function alone: its helpers live inside it.)
  # The served table; the emulated bus that judges runs from the same one.
  served_table=$(printf '%s\n' \
    'adapter 0 emulated bus' \
    'target 0:4 orv7 memory=512K' \
    'target 0:5 mo 128' \
    'target 0:6 orv7 memory=512K' \
    'fault 0:6 0x3b 1 status=2 sense=700004000000000A00000000440000000000' \
    'target 0:3 orv7 memory=512K' \
    'fault 0:3 corrupt 0x1000' \
    'target 0:2 orv7 memory=512K' \
    'delay 0:2 2500ms' \
    'target 0:1 orv7 memory=512K' \
    'delay 0:1 300ms' \
    'log 0 bus/commands.log')

  # Starts orv7emu serve in /tmp/served with the given options and waits for
  # "serving": serve_pid, host (the loopback host's number).
  start_serve() {
    (cd /tmp/served && exec orv7emu serve "$@") >/tmp/serve.out 2>&1 &
    serve_pid=$!
    wait_serving $serve_pid || {
      if kill -0 $serve_pid 2>/dev/null; then
        echo "orv7emu (process $serve_pid) still runs, waiting in $(cat /proc/$serve_pid/wchan 2>/dev/null)"
        ps 2>/dev/null | grep '[o]rv7emu'
        kill -TERM $serve_pid
        wait $serve_pid
        echo "it ended with status $? on SIGTERM; what it wrote:"
      else
        wait $serve_pid
        echo "it ended with status $?"
      fi
      cat /tmp/serve.out
      fail "orv7emu serve $* did not get to serving"
      return 1
    }
    host=$(sed -n 's|^target 0:4 -> \([0-9]*\):0:4:0 .*|\1|p' /tmp/serve.out)
    [ -n "$host" ]
  }

  # both NAME WORDS... [-- SIDE ORACLE]: the job in /tmp/SIDE (default sg,
  # through the kernel) and in /tmp/ORACLE (default oracle, the emulated bus);
  # the same status and end line.  Output in /tmp/SIDE/out.NAME.
  both() {
    name=$1
    shift
    side=sg oracle=oracle words=""
    while [ $# -gt 0 ]; do
      if [ "$1" = -- ]; then
        side=$2 oracle=$3
        break
      fi
      words="$words $1"
      shift
    done
    (cd /tmp/$side && orv7 /tmp/$side/out.$name $words </dev/null)
    s1=$?
    (cd /tmp/$oracle && orv7 /tmp/$oracle/out.$name $words </dev/null)
    s2=$?
    [ "$s1" = "$s2" ] || fail "$name: status $s1 through the kernel, $s2 on the emulated bus"
    e1=$(tail -n 1 /tmp/$side/out.$name)
    e2=$(tail -n 1 /tmp/$oracle/out.$name)
    [ "$e1" = "$e2" ] || fail "$name: ends \"$e1\" through the kernel, \"$e2\" on the emulated bus"
  }

  # same_file WHAT PATH: a state file of the served bus as on the emulated bus.
  same_file() {
    cmp "/tmp/served/$2" "/tmp/oracle/$2" || fail "$1: /tmp/served/$2 differs from the emulated bus's"
  }

  # same_output WHAT FILE [SIDE]: an output file of the job as on the emulated bus.
  same_output() {
    cmp "/tmp/${3:-sg}/$2" "/tmp/oracle/$2" || fail "$1: $2 differs from the emulated bus's"
  }

  # same_lines WHAT NAME PATTERN [SIDE ORACLE]: the lines of both outputs that
  # match, with the backend's name in them left out.
  same_lines() {
    a=$(grep -e "$3" "/tmp/${4:-sg}/out.$2" | sed 's/ (sg)//; s/ (emulated)//')
    b=$(grep -e "$3" "/tmp/${5:-oracle}/out.$2" | sed 's/ (sg)//; s/ (emulated)//')
    [ -n "$a" ] || fail "$1: no such line"
    [ "$a" = "$b" ] || fail "$1: \"$a\" through the kernel, \"$b\" on the emulated bus"
  }

  for m in target_core_user tcm_loop iscsi_target_mod crc32c_generic; do load_module $m; done
  ifconfig lo 127.0.0.1 up
  began=$(date +%s)
  # Each scenario with the seconds since the first began.
  step() {
    echo "VMTIME $(($(date +%s) - began)) s"
    scenario "$1"
  }
  mkdir -p /run/lock /tmp/served/bus /tmp/oracle /tmp/oracle_slow
  printf '%s\n' "$served_table" >/tmp/served/scsimgr.conf
  printf '%s\n' "$served_table" >/tmp/oracle/scsimgr.conf
  printf '%s\ntimeout 0x3b 1s\n' "$served_table" >/tmp/oracle_slow/scsimgr.conf
  # Target 1's memory before the kill: what must still be there after it.
  dd if=/share/fw9.bin of=/tmp/served/bus/orv7-1.mem bs=1024 count=480 2>/dev/null
  cp /tmp/served/bus/orv7-1.mem /tmp/old-1.mem
  chmod 644 /tmp/served/scsimgr.conf /tmp/oracle/scsimgr.conf /tmp/oracle_slow/scsimgr.conf

  step "orv7emu serve: a line per target, then serving"
  t0=$(date +%s)
  start_serve || return
  for t in 1 2 3 4 5 6; do
    grep -q "^target 0:$t -> $host:0:$t:0 /dev/sg[0-9]*\$" /tmp/serve.out || fail "no sg line for target $t"
  done
  sg4=$(sed -n "s|^target 0:4 -> $host:0:4:0 \(/dev/sg[0-9]*\)\$|\1|p" /tmp/serve.out)
  [ -c "$sg4" ] || fail "$sg4 is no character device"
  # The kernel's scan attached every device without complaint.
  if dmesg | grep " $host:0:[0-9]:0: " | grep -i -E "error|fail|abort|timing out"; then
    fail "the kernel's log has errors for the served devices"
  fi
  dmesg | grep " $host:0:[0-9]:0: "
  for d in sg sg_slow sg_kill; do mkdir -p /tmp/$d; done
  sg_targets=$(printf 'target 0:%s sg\n' 1 2 3 4 5 6)
  printf 'adapter 0 sg %s:0\n%s\n' "$host" "$sg_targets" >/tmp/sg/scsimgr.conf
  printf 'adapter 0 sg %s:0\n%s\ntimeout 0x3b 1s\n' "$host" "$sg_targets" >/tmp/sg_slow/scsimgr.conf
  printf 'adapter 0 sg %s:0\n%s\ntimeout 0x3b 10s\nlog 0 commands.log\n' "$host" "$sg_targets" >/tmp/sg_kill/scsimgr.conf
  chmod 644 /tmp/sg*/scsimgr.conf
  echo "setup took $(($(date +%s) - t0)) s"

  step "/D binary and S-records at /STEP=01 and /STEP=40, with and without --verify, as on the emulated bus"
  seed=1
  for step in 01 40; do
    for verify in "" --verify; do
      both "d-bin-$step$verify" /share/fw$seed.bin /D /ID=4 /S1M /STEP=$step $verify
      same_file "memory after /D fw$seed.bin /STEP=$step $verify" bus/orv7-4.mem
      seed=$((seed + 1))
      both "d-srec-$step$verify" /share/fw$seed.s28 /D /IT /ID=4 /S1M /STEP=$step $verify
      same_file "memory after /D /IT fw$seed.s28 /STEP=$step $verify" bus/orv7-4.mem
      seed=$((seed + 1))
    done
  done

  step "/V as on the emulated bus"
  both v /share/vec.s28 /V /ID=4
  same_file "the vector area" bus/orv7-4.vec

  step "/U S1, S2 and S3 with binary output, as on the emulated bus"
  for f in 1 2 3; do
    both "u-s$f" up$f.S28 up$f.BIN /U /FB /F$f /RD /NA /S512K /ID=4
    same_output "/U /F$f S-records" up$f.S28
    same_output "/U /F$f binary" up$f.BIN
  done

  step "/KW --verify and /KR1-/KR4 on the MO drive, as on the emulated bus"
  both kw /share/disk1.bin /KW /ID=5 /S1M --verify
  same_file "the medium after /KW" bus/mo-5.img
  for area in 1 2 3 4; do
    both "kr$area" area$area.BIN /KR$area /NAB /S1M /ID=5
    same_output "/KR$area" area$area.BIN
  done

  step "CHECK CONDITION through the kernel: code 28 with the sense in words"
  both cc /share/fw1.bin /D /ID=6 /S1M
  expect "code 28" contains /tmp/sg/out.cc "SCSI command error."
  same_lines "the failure's lines" cc "sense\|SCSI command error"

  step "fault corrupt found by --verify: code 29"
  both corrupt /share/fw2.bin /D /ID=3 /S1M --verify
  expect "code 29" contains /tmp/sg/out.corrupt "Abnormal data is picked up."
  same_lines "the verify line" corrupt "verify failed"
  same_file "memory with its inverted byte" bus/orv7-3.mem

  # The kernel's command timers end on whole seconds: a 1 s timeout may
  # fire as late as 2 s, so the device answers after 2.5 s.
  step "a delay past a short table timeout: no answer within 1 s"
  both slow /share/fw3.bin /D /ID=2 /S1M /STEP=40 -- sg_slow oracle_slow
  expect "no answer within 1 s" contains /tmp/sg_slow/out.slow "no answer within 1 s"
  same_lines "the timeout's lines" slow "no answer" sg_slow oracle_slow

  step "orv7dl on the emulated bus cannot use a served device, nor a second orv7emu"
  (cd /tmp/served && orv7 /tmp/served.out /share/fw4.bin /D /ID=4 /S1M)
  st=$?
  [ "$st" = 1 ] || fail "status $st, expected 1"
  same_file "memory untouched by the refused run" bus/orv7-4.mem
  # Nor a second orv7emu, even on another table.
  mkdir -p /tmp/second
  printf 'adapter 0 emulated bus\ntarget 0:4 orv7\n' >/tmp/second/scsimgr.conf
  (cd /tmp/second && orv7emu serve) >/tmp/second.out 2>&1
  st=$?
  cat /tmp/second.out
  [ "$st" = 1 ] || fail "a second orv7emu: status $st, expected 1"
  expect "a second orv7emu says why" contains /tmp/second.out "another orv7emu is serving (process $serve_pid)"

  step "orv7emu killed mid-download: a device failure within the table's timeout, memory wholly old"
  (cd /tmp/sg_kill && orv7 /tmp/sg_kill/out.kill /share/fw5.bin /D /ID=1 /S1M /STEP=40) &
  job=$!
  n=0
  while [ "$(cat /tmp/sg_kill/commands.log 2>/dev/null | grep -c '^0:1 3B')" -lt 3 ] && [ $n -lt 200 ]; do
    sleep 0.1
    n=$((n + 1))
  done
  [ $n -lt 200 ] || fail "the download never got going"
  killed_at=$(date +%s)
  kill -KILL $serve_pid
  wait $job
  st=$?
  took=$(($(date +%s) - killed_at))
  echo "the job ended $took s after the kill, status $st"
  [ "$st" = 1 ] || fail "status $st, expected 1"
  [ "$took" -le 10 ] || fail "the job took $took s after the kill (table timeout 10 s)"
  grep '^0:1 3B' /tmp/sg_kill/commands.log | tail -3
  expect "code 28" contains /tmp/sg_kill/out.kill "SCSI command error."
  cmp /tmp/old-1.mem /tmp/served/bus/orv7-1.mem || fail "target 1's memory changed"

  step "a new orv7emu removes what the killed one left, and serves over iSCSI"
  start_serve --iscsi=127.0.0.1 || return
  echo "VMTIME $(($(date +%s) - began)) s"
  expect "says what it removed" contains /tmp/serve.out "removed what a killed orv7emu left"
  for t in 1 2 3 4 5 6; do
    expect "iSCSI line of target $t" contains /tmp/serve.out \
      "target 0:$t -> iscsi://127.0.0.1:3260/iqn.2026-12.orv7emu:target$t/0"
  done
  login=/var/lib/orv7emu/iscsi-chap
  expect "names the login's file" contains /tmp/serve.out "iscsi login: CHAP, user orv7emu, secret in $login"
  user=$(sed -n 's/^user //p' $login)
  secret=$(sed -n 's/^secret //p' $login)
  [ -n "$user" ] && [ ${#secret} -ge 12 ] || fail "no login in $login"
  ! grep -qF "$secret" /tmp/serve.out || fail "orv7emu's output shows the secret"
  # The table holds the secret: readable by root alone.
  mkdir -p /tmp/is
  printf 'adapter 0 iscsi\ntarget 0:4 iscsi iscsi://%s%%%s@127.0.0.1:3260/iqn.2026-12.orv7emu:target4/0\ntarget 0:5 iscsi iscsi://%s%%%s@127.0.0.1:3260/iqn.2026-12.orv7emu:target5/0\n' \
    "$user" "$secret" "$user" "$secret" >/tmp/is/scsimgr.conf
  chmod 600 /tmp/is/scsimgr.conf

  step "iSCSI login: uid 65534 reads no secret and logs in neither without it nor with a wrong one"
  url=127.0.0.1:3260/iqn.2026-12.orv7emu:target4/0
  auth=/sys/kernel/config/target/iscsi/iqn.2026-12.orv7emu:target4/tpgt_1
  [ "$(cat $auth/attrib/authentication)" = 1 ] || fail "the portal group asks no login"
  for f in $login $auth/auth/password; do
    su -s /bin/sh nobody -c "cat $f" >/tmp/nobody.out 2>&1 && fail "user nobody read $f"
    cat /tmp/nobody.out
    ! grep -qF "$secret" /tmp/nobody.out || fail "user nobody saw the secret in $f"
  done
  for u in "iscsi://$url" "iscsi://$user%wrong-secret-0123@$url" "iscsi://nobody%$secret@$url"; do
    echo "\$ iscsi-inq $u (as nobody)"
    su -s /bin/sh nobody -c "iscsi-inq '$u'" >/tmp/nobody.out 2>&1
    st=$?
    cat /tmp/nobody.out
    [ "$st" != 0 ] || fail "user nobody logged in as $u"
    expect "the target said why" contains /tmp/nobody.out "Authentication failure"
  done
  su -s /bin/sh nobody -c "iscsi-inq 'iscsi://$user%$secret@$url'" >/tmp/nobody.out 2>&1 ||
    fail "the right login was refused: $(cat /tmp/nobody.out)"
  expect "the right login reaches the device" contains /tmp/nobody.out "Product:ORV7"

  step "through iSCSI: /D --verify, /U, /KW --verify, /KR1, as on the emulated bus"
  both is-d /share/fw6.bin /D /ID=4 /S1M --verify -- is oracle
  same_file "memory after /D over iSCSI" bus/orv7-4.mem
  both is-u up.S28 up.BIN /U /FB /RD /NA /S512K /ID=4 -- is oracle
  same_output "/U S-records over iSCSI" up.S28 is
  same_output "/U binary over iSCSI" up.BIN is
  both is-kw /share/disk2.bin /KW /ID=5 /S1M --verify -- is oracle
  same_file "the medium after /KW over iSCSI" bus/mo-5.img
  both is-kr1 area.BIN /KR1 /NAB /S1M /ID=5 -- is oracle
  same_output "/KR1 over iSCSI" area.BIN is

  step "the secret in no output of orv7dl: lines, --list, the run record, lock names"
  (cd /tmp/is && orv7dl --output=plain --list >/tmp/is/list.out 2>&1)
  cat /tmp/is/list.out
  (cd /tmp/is && orv7dl --output=json area2.BIN /KR2 /NAB /S1M /ID=5 >/tmp/is/record.json 2>&1)
  cat /tmp/is/record.json
  expect "--list reaches target 5" contains /tmp/is/list.out 'target 5 (iscsi): type 0x07'
  expect "the run record is there" contains /tmp/is/record.json '"status"'
  for f in /tmp/is/list.out /tmp/is/kr.out /tmp/is/record.json /tmp/is/out.is-d /tmp/is/out.is-kw; do
    ! grep -qF "$secret" $f || fail "$f shows the secret"
  done
  ls /run/lock /run/lock/orv7dl 2>/dev/null | grep -F "$secret" && fail "a lock name shows the secret"

  step "SIGTERM: status 0, every entry removed, the state files there"
  kill -TERM $serve_pid
  wait $serve_pid
  st=$?
  echo "VMTIME $(($(date +%s) - began)) s: orv7emu ended"
  [ "$st" = 0 ] || fail "orv7emu ended with status $st"
  cat /tmp/serve.out
  c=/sys/kernel/config/target
  for left in $c/core/user_7007 $c/loopback/naa.500140700e7e0000 $c/iscsi/iqn.2026-12.orv7emu:target4; do
    [ ! -e "$left" ] || fail "$left is still there"
  done
  same_file "memory after the end" bus/orv7-4.mem
  [ -z "$(ls /sys/bus/scsi/devices | grep "^$host:")" ] || fail "SCSI devices of host $host are still there"
}

