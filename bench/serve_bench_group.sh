# The guest part of bench/serve_bench.sh, a group for tests/vm/vm_testbed.sh
# (kept out of tests/vm/groups: it measures, it does not test).  One image
# file of a 128 MB MO medium (248826 x 512, in the guest's memory), served
# in turn by orv7emu (the emulated MO drive whose medium it is), by
# tcmu-runner's qcow handler (which serves a file that is no qcow image as
# raw) as a userspace backstore through the same tcm_loop, and by LIO's
# in-kernel fileio backstore.  Each is read and written through sd (dd,
# O_DIRECT, 1 MiB blocks) and through sg (sg_dd, 1 MiB per command).
# Figures are printed as "BENCH BACKEND MEASURE MB/s" lines, each the
# median of SERVE_BENCH_ROUNDS rounds (from $VM_SHARE/rounds).

VM_MODULES=(target_core_user tcm_loop target_core_file sd_mod)
VM_MEMORY=1024
VM_TIMEOUT=290

host_prepare() {
  VM_PROGRAMS=("$VM_BUILD/src/orv7emu" tcmu-runner sg_dd /bin/dd)
  # tcmu-runner opens its handlers with dlopen: the handler and what it
  # links (libz; the rest comes with tcmu-runner itself).
  local handlers=/usr/lib/x86_64-linux-gnu/tcmu-runner
  [[ -r $handlers/handler_qcow.so ]] || { echo "tcmu-runner's handler_qcow.so is missing (package tcmu-runner)" >&2; return 1; }
  mkdir -p "$VM_SHARE/handlers"
  cp "$handlers/handler_qcow.so" "$VM_SHARE/handlers/"
  # It will not start without its configuration file, nor without finding
  # target_core_user in the module index (loaded or not): the guest's
  # kernel's index ($kver is the test bed's).
  cp /etc/tcmu/tcmu.conf "$VM_SHARE/tcmu.conf" || return 1
  mkdir -p "$VM_SHARE/modules"
  cp /lib/modules/"$kver"/modules.{dep,dep.bin,alias.bin,builtin.bin,symbols.bin,softdep} "$VM_SHARE/modules/" || return 1
  echo "${SERVE_BENCH_ROUNDS:-3}" >"$VM_SHARE/rounds"
  echo "${SERVE_BENCH_MIB:-64}" >"$VM_SHARE/mib"
}

guest() {
  for m in target_core_user tcm_loop target_core_file sd_mod; do load_module $m; done
  grep -q configfs /proc/mounts || mount -t configfs configfs /sys/kernel/config
  c=/sys/kernel/config/target
  rounds=$(cat /share/rounds)
  mib=$(cat /share/mib)
  blocks=248826
  mkdir -p /run/lock /tmp/served/bus /var/log
  image=/tmp/served/bus/mo-5.img
  dd if=/dev/zero of=$image bs=512 count=0 seek=$blocks 2>/dev/null

  # MB/s of "dd ..." from GNU dd's own count and time.
  dd_rate() {
    /usr/bin/dd "$@" 2>&1 | awk '/bytes/ && /copied/ { for (i = 1; i <= NF; i++) if ($i == "s,") t = $(i - 1); print $1 / t / 1e6 }'
  }
  # MB/s from sg_dd's time=1 line.
  sg_rate() {
    sg_dd "$@" time=1 2>&1 | sed -n 's/.*time to transfer data.* at \([0-9.]*\) MB\/sec.*/\1/p'
  }
  median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

  # measure NAME SG SD: every measure, RUNS rounds each; a write first, so
  # that the reads find written blocks.
  measure() {
    scenario "$1 through sd and sg"
    n=$((mib * 2048))
    for what in sd_write sd_read sg_write sg_read; do
      rates=""
      r=0
      while [ $r -lt $rounds ]; do
        case $what in
          sd_write) x=$(dd_rate if=/dev/zero of=$3 bs=1M count=$mib oflag=direct) ;;
          sd_read) x=$(dd_rate if=$3 of=/dev/null bs=1M count=$mib iflag=direct) ;;
          sg_write) x=$(sg_rate if=/dev/zero of=$2 bs=512 bpt=2048 count=$n) ;;
          sg_read) x=$(sg_rate if=$2 of=/dev/null bs=512 bpt=2048 count=$n) ;;
        esac
        [ -n "$x" ] || fail "$1 $what gave no figure"
        rates="$rates $x"
        r=$((r + 1))
      done
      echo "BENCH $1 $what $(echo $rates | median) MB/s ($rates )"
    done
  }
  # The sd and sg nodes of H:0:T:0, once sd has attached.
  nodes() {
    wait_scsi $1 || return 1
    n=0
    while ! ls /sys/class/scsi_device/$1/device/block/ >/dev/null 2>&1 && [ $n -lt 100 ]; do
      sleep 0.1
      n=$((n + 1))
    done
    sg=/dev/$(ls /sys/class/scsi_device/$1/device/scsi_generic)
    sd=/dev/$(ls /sys/class/scsi_device/$1/device/block)
    [ -b $sd ] && [ -c $sg ]
  }

  scenario "orv7emu serves the medium"
  printf 'adapter 0 emulated bus\ntarget 0:5 mo 128\n' >/tmp/served/scsimgr.conf
  chmod 644 /tmp/served/scsimgr.conf
  (cd /tmp/served && exec orv7emu serve) >/tmp/serve.out 2>&1 &
  pid=$!
  n=0
  while ! grep -q '^serving$' /tmp/serve.out && [ $n -lt 600 ]; do sleep 0.1; n=$((n + 1)); done
  cat /tmp/serve.out
  host=$(sed -n 's|^target 0:5 -> \([0-9]*\):0:5:0 .*|\1|p' /tmp/serve.out)
  if nodes $host:0:5:0; then
    measure orv7emu $sg $sd
  else
    fail "no sd for orv7emu's drive"
  fi
  kill -TERM $pid
  wait $pid

  # tcmu-runner: its own backstore host, the same image, the loopback host
  # of its own (orv7emu's is gone).
  scenario "tcmu-runner serves the same image"
  dev=$c/core/user_1/bench
  mkdir -p $dev
  echo "dev_config=qcow/$image" >$dev/control
  echo "dev_size=$((blocks * 512))" >$dev/control
  echo 1 >$dev/enable
  mkdir -p /etc/tcmu /lib/modules/$(uname -r)
  cp /share/tcmu.conf /etc/tcmu/tcmu.conf
  cp /share/modules/* /lib/modules/$(uname -r)/
  tcmu-runner --handler-path=/share/handlers -l /tmp >/tmp/tcmu.out 2>&1 &
  tpid=$!
  sleep 2
  kill -0 $tpid 2>/dev/null || { fail "tcmu-runner did not start"; cat /tmp/tcmu.out /tmp/tcmu-runner.log 2>/dev/null; }
  wwn=naa.5001405b0000cafe
  mkdir -p $c/loopback/$wwn/tpgt_1/lun/lun_0
  echo naa.5001405b0000caff >$c/loopback/$wwn/tpgt_1/nexus
  ln -s $dev $c/loopback/$wwn/tpgt_1/lun/lun_0/bench
  address=$(cat $c/loopback/$wwn/tpgt_1/address):0
  if nodes $address; then
    measure tcmu-runner $sg $sd
  else
    fail "no sd for tcmu-runner's device"
    cat /tmp/tcmu.out /tmp/tcmu-runner.log 2>/dev/null | tail -20
  fi
  rm $c/loopback/$wwn/tpgt_1/lun/lun_0/bench
  kill -TERM $tpid
  wait $tpid
  rmdir $dev

  scenario "LIO fileio serves the same image"
  dev=$c/core/fileio_1/bench
  mkdir -p $dev
  echo "fd_dev_name=$image,fd_dev_size=$((blocks * 512))" >$dev/control
  echo 1 >$dev/enable
  ln -s $dev $c/loopback/$wwn/tpgt_1/lun/lun_0/bench
  if nodes $address; then
    measure fileio $sg $sd
  else
    fail "no sd for the fileio device"
  fi
}
