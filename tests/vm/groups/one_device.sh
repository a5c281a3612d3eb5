# One device, one run, whatever the path: orv7emu serves ORV7 devices and
# an MO drive through tcm_loop (sg) and over iSCSI, and two runs meet on
# one device by two paths.  On one host the device lock named by the
# device's identity refuses the second; from a mount namespace with its own
# /run/lock (another host, as far as locks go) the kernel's target core
# refuses it by the first run's RESERVE(6).  A run killed while it holds
# the reservation: the next sg run goes on, iSCSI is refused until that run
# or a LUN reset.  Pins that do not match, a device without VPD pages
# (scsi2) and --list's JSON for every target.

VM_MODULES=(target_core_user tcm_loop iscsi_target_mod crc32c_generic)
VM_MEMORY=512
VM_TIMEOUT=280

host_prepare() {
  VM_PROGRAMS=("$VM_BUILD/src/orv7emu" jq)
  local mk=$VM_BUILD/tools/orv7-mkimage seed
  [[ -x $mk ]] || { echo "orv7-mkimage not built" >&2; return 1; }
  for seed in 1 2 3 4 5 6 7 8; do
    # 96 KiB of firmware: /S1M sends it in 386 WRITE BUFFERs.
    "$mk" "$VM_SHARE/fw$seed.bin" --seed "$seed" --rom 0x20000 || return 1
  done
  # The production line's listing of the targets a job could not use, as
  # docs/production-line.md gives it.
  grep '^    orv7dl --list --output=json | jq ' "$here/../../docs/production-line.md" | sed 's/^    //' >"$VM_SHARE/unusable.sh"
  [[ $(wc -l <"$VM_SHARE/unusable.sh") == 1 ]] || { echo "no listing line in docs/production-line.md" >&2; return 1; }
}

guest() {
  served_table=$(printf '%s\n' \
    'adapter 0 emulated bus' \
    'target 0:4 orv7 memory=512K' \
    'delay 0:4 20ms' \
    'target 0:2 orv7 memory=512K' \
    'delay 0:2 20ms' \
    'target 0:3 orv7 memory=512K scsi2' \
    'target 0:5 mo 128' \
    'target 0:6 orv7 memory=512K serial=SN-6' \
    'log 0 bus/commands.log')

  for m in target_core_user tcm_loop iscsi_target_mod crc32c_generic; do load_module $m; done
  ifconfig lo 127.0.0.1 up
  began=$(date +%s)
  step() {
    echo "VMTIME $(($(date +%s) - began)) s"
    scenario "$1"
  }
  # The device's own log: what reached the served devices (every path).
  dlog=/tmp/served/bus/commands.log
  mark() { mark_at=$(cat $dlog 2>/dev/null | wc -l); }
  since_mark() { tail -n +$((mark_at + 1)) $dlog; }
  # count T OPCODE: the device log's lines since the mark for target T
  # with a CDB of that opcode.
  count() { since_mark | grep -c "^0:$1 $2"; }
  # The same job on the emulated bus, for the memory it leaves.
  oracle() { (cd /tmp/oracle && orv7dl --output=plain "$@" >/tmp/oracle/out 2>&1) || fail "the emulated bus's $*: $(tail -1 /tmp/oracle/out)"; }
  same_memory() { # WHAT TARGET
    cmp /tmp/served/bus/orv7-$2.mem /tmp/oracle/bus/orv7-$2.mem || fail "$1: target $2's memory is not the emulated bus's"
  }
  # start_first OUT ARGS...: orv7dl in /tmp/sg in the background (first).
  start_first() {
    out=$1
    shift
    echo "\$ orv7dl $* (sg, in the background)"
    (cd /tmp/sg && exec orv7dl "$@" >$out 2>/tmp/sg/first.err) &
    first=$!
  }
  # wait_first WHAT: the background run ended normally.
  wait_first() {
    wait $first
    st=$?
    cat $out /tmp/sg/first.err
    echo "(status $st)"
    [ $st = 0 ] || fail "$1: status $st"
  }
  # wait_writes T N: until N WRITE BUFFERs to target T since the mark.
  wait_writes() {
    n=0
    while [ "$(count $1 3B)" -lt $2 ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n + 1)); done
    [ $n -lt 300 ] || fail "no $2 WRITE BUFFERs to target $1"
  }
  # only_inquiry T: nothing but INQUIRY reached target T since the mark.
  only_inquiry() {
    other=$(since_mark | grep "^0:$1 " | grep -v "^0:$1 12")
    [ -z "$other" ] || fail "target $1 got more than INQUIRY: $other"
  }
  # record_is FILE JQ-TEST: the run record passes the test.
  record_is() {
    jq -e "$2" $1 >/dev/null || fail "$1: not $2: $(cat $1)"
  }

  mkdir -p /run/lock /tmp/served/bus /tmp/oracle /tmp/sg /tmp/is
  printf '%s\n' "$served_table" >/tmp/served/scsimgr.conf
  printf '%s\n' "$served_table" | grep -v '^log' >/tmp/oracle/scsimgr.conf
  chmod 644 /tmp/served/scsimgr.conf /tmp/oracle/scsimgr.conf

  step "orv7emu serve --iscsi=127.0.0.1 and the tables of both paths"
  (cd /tmp/served && exec orv7emu serve --iscsi=127.0.0.1) >/tmp/serve.out 2>&1 &
  serve_pid=$!
  wait_serving $serve_pid || {
    fail "orv7emu did not get to serving"
    return
  }
  host=$(sed -n 's|^target 0:4 -> \([0-9]*\):0:4:0 .*|\1|p' /tmp/serve.out)
  login=/var/lib/orv7emu/iscsi-chap
  who="$(sed -n 's/^user //p' $login)%$(sed -n 's/^secret //p' $login)"
  {
    printf 'adapter 0 sg %s:0\n' "$host"
    echo 'target 0:1 sg'
    echo 'target 0:2 sg'
    echo 'target 0:3 sg'
    echo 'target 0:4 sg'
    echo 'target 0:5 sg expect-type=03 expect-product=ORV7'
    echo 'target 0:6 sg expect-serial=SN-9'
    echo 'log 0 commands.log'
    short_timeouts
  } >/tmp/sg/scsimgr.conf
  {
    echo 'adapter 0 iscsi'
    for t in 2 4; do echo "target 0:$t iscsi iscsi://$who@127.0.0.1:3260/iqn.2026-12.orv7emu:target$t/0"; done
    echo 'log 0 commands.log'
    short_timeouts
  } >/tmp/is/scsimgr.conf
  chmod 600 /tmp/is/scsimgr.conf

  step "two paths, one host: the iSCSI run 1.5 s after the sg run is refused by the device lock, memory fw1"
  mark
  start_first /tmp/sg/a1.json --output=json /share/fw1.bin /D /ID=4 /S1M
  sleep 1.5
  (cd /tmp/is && : >commands.log && orv7 a2.out /share/fw2.bin /D /ID=4 /S1M </dev/null)
  st=$?
  [ $st = 1 ] || fail "the iSCSI run: status $st, expected 1"
  expect "code 25" contains /tmp/is/a2.out "Device don't connect."
  expect "the first run named" contains /tmp/is/a2.out "in use by process $first"
  expect "nothing sent" contains /tmp/is/a2.out "nothing was sent to it"
  expect "one reason line" sh -c '! grep -q "no device answers" /tmp/is/a2.out'
  [ ! -s /tmp/is/commands.log ] || fail "the iSCSI run sent job commands: $(cat /tmp/is/commands.log)"
  ahead=$(count 4 3B)
  wait_first "the sg run"
  record_is $out '.status == 0 and .reservation == "held" and .lock == "device" and .device.serial != null'
  oracle /share/fw1.bin /D /ID=4 /S1M
  writes=$(count 4 3B)
  echo "WRITE BUFFERs to target 4: $writes ($ahead when the iSCSI run had ended)"
  [ "$writes" = 386 ] || fail "$writes WRITE BUFFERs reached target 4, not the first run's 386"
  same_memory "after fw1 by sg and fw2 by iSCSI" 4

  step "two paths, two hosts: from a namespace with its own /run/lock the iSCSI run meets the reservation, memory fw3"
  mark
  start_first /tmp/sg/b1.json --output=json /share/fw3.bin /D /ID=4 /S1M
  wait_writes 4 3
  : >/tmp/is/commands.log
  echo "\$ orv7dl /share/fw4.bin /D /ID=4 /S1M (iSCSI, in a mount namespace with its own /run/lock)"
  unshare -m sh -c 'mount -t tmpfs -o mode=1777 other-host /run/lock && ls -A /run/lock && cd /tmp/is &&
    exec orv7dl --output=plain /share/fw4.bin /D /ID=4 /S1M' >/tmp/is/b2.out 2>&1 </dev/null
  st=$?
  cat /tmp/is/b2.out
  echo "(status $st)"
  [ $st = 1 ] || fail "the iSCSI run: status $st, expected 1"
  expect "code 25" contains /tmp/is/b2.out "Device don't connect."
  expect "the reservation's words" contains /tmp/is/b2.out "target 0:4 is reserved by another initiator; no job command was sent to it"
  log=$(cat /tmp/is/commands.log)
  [ "$log" = "0:4 160000000000 none 0 status=18" ] || fail "the iSCSI run's commands: '$log', not the RESERVE(6) alone, answered RESERVATION CONFLICT"
  wait_first "the sg run"
  record_is $out '.status == 0 and .reservation == "held"'
  oracle /share/fw3.bin /D /ID=4 /S1M
  writes=$(count 4 3B)
  echo "WRITE BUFFERs to target 4: $writes"
  [ "$writes" = 386 ] || fail "$writes WRITE BUFFERs reached target 4, not the first run's 386"
  same_memory "after fw3 by sg and fw4 by iSCSI from the namespace" 4

  # kill_sg_run SEED: an sg /D to target 2 killed by SIGKILL once it wrote.
  kill_sg_run() {
    mark
    start_first /tmp/sg/killed.out --output=plain /share/fw$1.bin /D /ID=2 /S1M
    wait_writes 2 5
    kill -KILL $first
    wait $first
    echo "the sg run of fw$1 killed (status $?) after $(count 2 3B) WRITE BUFFERs"
  }
  # reserved WHAT yes|no: iSCSI's --list sees target 2 reserved by another initiator or not.
  reserved() {
    (cd /tmp/is && orv7dl --list --output=json >list.json 2>list.err)
    r=$(jq -r '.targets[] | select(.target == 2) | .reserved_by_other' /tmp/is/list.json)
    want=false
    [ $2 = yes ] && want=true
    echo "iSCSI --list, target 2: reserved_by_other $r"
    [ "$r" = $want ] || fail "$1: reserved_by_other $r, expected $want ($(cat /tmp/is/list.err))"
  }

  step "a run killed holding the reservation: iSCSI refused, the next sg run goes on and frees it"
  kill_sg_run 5
  reserved "after the kill" yes
  (cd /tmp/is && sh /share/unusable.sh >unusable.out 2>unusable.err)
  cat /tmp/is/unusable.out
  [ "$(cat /tmp/is/unusable.out)" = "2: reserved by another initiator" ] || fail "the production line's listing: $(cat /tmp/is/unusable.out)"
  (cd /tmp/is && : >commands.log && orv7 c1.out /share/fw6.bin /D /ID=2 /S1M </dev/null)
  st=$?
  [ $st = 1 ] || fail "the iSCSI run after the kill: status $st, expected 1"
  expect "refused by the reservation" contains /tmp/is/c1.out "reserved by another initiator; no job command was sent to it"
  (cd /tmp/sg && orv7 c2.json --output=json /share/fw6.bin /D /ID=2 /S1M </dev/null)
  st=$?
  [ $st = 0 ] || fail "the next sg run: status $st"
  record_is /tmp/sg/c2.json '.status == 0 and .reservation == "held"'
  oracle /share/fw6.bin /D /ID=2 /S1M
  same_memory "the killed run's fw5 not committed, fw6 whole" 2
  reserved "after the next sg run" no

  step "a run killed holding the reservation: sg_reset -d frees it for iSCSI"
  kill_sg_run 7
  reserved "after the kill" yes
  expect "sg_reset -d" sg_reset -d "$(sg_of $host 2)"
  reserved "after sg_reset -d" no
  (cd /tmp/is && orv7 c3.json --output=json /share/fw8.bin /D /ID=2 /S1M </dev/null)
  st=$?
  [ $st = 0 ] || fail "the iSCSI run after the reset: status $st"
  record_is /tmp/is/c3.json '.status == 0 and .reservation == "held"'
  oracle /share/fw8.bin /D /ID=2 /S1M
  same_memory "fw7 killed, fw8 whole by iSCSI" 2

  step "pins through sg: an MO drive where an ORV7 is pinned, a wrong serial: refused before any job command"
  for t in 5 6; do
    mark
    : >/tmp/sg/commands.log
    (cd /tmp/sg && orv7 pin$t.out /share/fw1.bin /D /ID=$t /S1M </dev/null)
    st=$?
    [ $st = 1 ] || fail "target $t: status $st, expected 1"
    expect "target $t: code 25" contains /tmp/sg/pin$t.out "Device don't connect."
    expect "target $t: nothing sent" contains /tmp/sg/pin$t.out "no job command was sent to it"
    [ ! -s /tmp/sg/commands.log ] || fail "target $t: job commands sent: $(cat /tmp/sg/commands.log)"
    [ "$(grep -c '^orv7dl: ' /tmp/sg/pin$t.out)" = 1 ] || fail "target $t: not one reason line"
    only_inquiry $t
  done
  expect "what the MO drive answered" contains /tmp/sg/pin5.out "expect-type=07"
  expect "what the table expects of 5" contains /tmp/sg/pin5.out "the table expects expect-type=03 expect-product=ORV7"
  expect "the serial it answered" contains /tmp/sg/pin6.out "expect-serial=SN-6"
  expect "what the table expects of 6" contains /tmp/sg/pin6.out "the table expects expect-serial=SN-9"
  [ ! -e /tmp/served/bus/orv7-6.mem ] || fail "target 6's memory was written"

  step "scsi2 (no VPD pages): --list says locked by its path alone, a download works"
  (cd /tmp/sg && orv7 list.out --list </dev/null)
  expect "--list" grep -q "^    pin: expect-type=03 expect-vendor=ORV7EMU expect-product=ORV7; locked by its path alone\$" /tmp/sg/list.out
  (cd /tmp/sg && orv7 e.json --output=json /share/fw2.bin /D /ID=3 /S1M </dev/null)
  st=$?
  [ $st = 0 ] || fail "/D to the scsi2 device: status $st"
  record_is /tmp/sg/e.json '.lock == "path" and .device_lock == null and .device.serial == null and .device.designator == null and .device.product == "ORV7" and .reservation == "held"'
  oracle /share/fw2.bin /D /ID=3 /S1M
  same_memory "the scsi2 device" 3

  step "--list --output=json: identity, pin, lock and reservation of every target, both paths"
  (cd /tmp/sg && orv7dl --list --output=json >list.json 2>list.err) || fail "sg --list: $(cat /tmp/sg/list.err)"
  (cd /tmp/is && orv7dl --list --output=json >list.json 2>list.err) || fail "iSCSI --list: $(cat /tmp/is/list.err)"
  for side in sg is; do
    jq -M -c '.targets[] | {target, backend, identity, pin, lock, device_lock, reserved_by_other, refused}' /tmp/$side/list.json
    record_is /tmp/$side/list.json '[.targets[] | has("identity") and has("pin") and has("lock") and has("reserved_by_other")] | all'
  done
  record_is /tmp/sg/list.json '[.targets[].target] == [1, 2, 3, 4, 5, 6]'
  record_is /tmp/sg/list.json '.targets[] | select(.target == 1) | .answers == false and .identity == null and .lock == null'
  (cd /tmp/sg && sh /share/unusable.sh >unusable.out 2>unusable.err)
  cat /tmp/sg/unusable.out
  expect "the production line's listing: target 1" grep -qx "1: no device answers" /tmp/sg/unusable.out
  expect "the production line's listing: target 5" grep -q "^5: it answers as expect-type=07 .*; the table expects expect-type=03 expect-product=ORV7\$" /tmp/sg/unusable.out
  [ "$(grep -c . /tmp/sg/unusable.out)" = 3 ] || fail "the production line's listing names other targets than 1, 5 and 6"
  record_is /tmp/is/list.json '[.targets[].target] == [2, 4]'
  # Those that answered as the table says: identity, pin and lock given, free.
  for side in sg is; do
    record_is /tmp/$side/list.json '[.targets[] | select(.target == 2 or .target == 4)
      | .identity.serial != null and .identity.designator != null and .lock == "device"
        and (.pin | startswith("expect-type=03 expect-vendor=ORV7EMU expect-product=ORV7 expect-serial="))
        and .reserved_by_other == false] | all'
  done
  # One device, one identity and one lock, whatever the path.
  for t in 2 4; do
    a=$(jq -c ".targets[] | select(.target == $t) | [.identity, .device_lock]" /tmp/sg/list.json)
    b=$(jq -c ".targets[] | select(.target == $t) | [.identity, .device_lock]" /tmp/is/list.json)
    [ "$a" = "$b" ] || fail "target $t: sg lists $a, iSCSI $b"
  done
  record_is /tmp/sg/list.json '.targets[] | select(.target == 3) | .lock == "path" and .identity.serial == null and .reserved_by_other == false'
  record_is /tmp/sg/list.json '.targets[] | select(.target == 5 or .target == 6) | .refused != null and (.refused | contains("the table expects"))'

  step "orv7emu ends clean"
  kill -TERM $serve_pid
  wait $serve_pid
  st=$?
  [ "$st" = 0 ] || fail "orv7emu ended with status $st"
  echo "VMTIME $(($(date +%s) - began)) s"
}
