# Helpers for the guest part of a scenario group (busybox sh, in the VM).
# Results go to the console as lines the host reads:
#   VMTEST BEGIN name / VMTEST FAIL name: why / VMTEST PASS name

current=""
current_failed=0

scenario() {
  end_scenario
  current=$1
  current_failed=0
  echo "VMTEST BEGIN $current"
}

end_scenario() {
  [ -n "$current" ] || return 0
  if [ "$current_failed" = 0 ]; then echo "VMTEST PASS $current"; fi
  current=""
}

fail() {
  echo "VMTEST FAIL $current: $*"
  current_failed=1
}

# expect WHAT COMMAND...: the command must succeed.
expect() {
  what=$1
  shift
  "$@" || fail "$what"
}

# expect_status N WHAT COMMAND...
expect_status() {
  want=$1 what=$2
  shift 2
  "$@"
  got=$?
  [ "$got" = "$want" ] || fail "$what: status $got, expected $want"
}

# contains FILE TEXT: a fixed string in a file (shown when missing).
contains() {
  grep -qF -- "$2" "$1" && return 0
  echo "--- $1 has no \"$2\":"
  cat "$1"
  return 1
}

loaded() { # the kernel lists crc-t10dif as crc_t10dif
  grep -q "^$(echo "$1" | tr - _) " /proc/modules
}

load_module() { # NAME [PARAM=VALUE...]: its dependencies first
  name=$1
  shift
  for m in $(cat /modules/deps/$name); do
    loaded "$m" && continue
    if [ "$m" = "$name" ]; then
      insmod /modules/$m.ko "$@" || echo "VMTEST SETUP insmod $m failed"
    else
      insmod /modules/$m.ko || echo "VMTEST SETUP insmod $m failed"
    fi
  done
}

# scsi_host PROC_NAME: the number of the first SCSI host of that driver.
scsi_host() {
  for h in /sys/class/scsi_host/host*; do
    if [ "$(cat $h/proc_name)" = "$1" ]; then
      echo "${h##*/host}"
      return 0
    fi
  done
  echo "VMTEST SETUP no SCSI host of $1" >&2
  return 1
}

# sg_of H T: /dev/sgN of LUN 0 of target T on host H, channel 0.
sg_of() {
  for d in /sys/class/scsi_device/$1:0:$2:0/device/scsi_generic/sg*; do
    [ -e "$d" ] && echo "/dev/${d##*/}" && return 0
  done
  echo "VMTEST SETUP no sg node for $1:0:$2:0" >&2
  return 1
}

# wait_scsi H:C:T:L: until the kernel has the device (scans are asynchronous).
wait_scsi() {
  n=0
  while [ ! -e /sys/class/scsi_device/$1 ] && [ $n -lt 50 ]; do
    sleep 0.1
    n=$((n + 1))
  done
  [ -e /sys/class/scsi_device/$1 ]
}

# Table lines that keep a hung command from taking the boot's whole time
# (TEST UNIT READY, REQUEST SENSE, INQUIRY, READ(10), WRITE(10); a group
# sets READ CAPACITY's itself when it needs to).
short_timeouts() {
  for op in 0x00 0x03 0x12 0x28 0x2a; do echo "timeout $op 15s"; done
}

# orv7 OUT ARGS...: runs orv7dl with plain output; its standard output and
# error go to OUT and the console; returns its status.
orv7() {
  out=$1
  shift
  echo "\$ orv7dl $*"
  orv7dl --output=plain "$@" >"$out" 2>&1
  st=$?
  cat "$out"
  echo "(status $st)"
  return $st
}

# wait_serving PID: waits until orv7emu (PID, its lines going to
# /tmp/serve.out) says "serving", or has ended, for at most 90 s (under TCG
# on a loaded host the first iSCSI setup alone has taken most of half a
# minute); shows its lines; status 0 when it serves.
wait_serving() {
  n=0
  while ! grep -q '^serving$' /tmp/serve.out && [ $n -lt 900 ]; do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
    n=$((n + 1))
  done
  cat /tmp/serve.out
  grep -q '^serving$' /tmp/serve.out
}
