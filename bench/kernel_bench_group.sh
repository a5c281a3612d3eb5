# The guest part of bench/kernel_bench.sh, a group for tests/vm/vm_testbed.sh
# (kept out of tests/vm/groups: it measures, it does not test).  orv7emu
# serves an ORV7 device (target 4) and a 640 MB MO drive (target 5) through
# tcm_loop; orv7dl, the kernel floors of bench/floors and the sg3-utils
# peers run on their sg nodes.  First a check pass with the served bus's
# command log on: each floor must send exactly orv7dl's commands for its
# job, and every output must hold what the device holds.  Then, orv7emu
# served again without the log, hyperfine runs every command once per
# round, 1 warm-up and KERNEL_BENCH_ROUNDS rounds, the order reversed every
# other round; each round's JSON goes to the share (round-K.json), where
# the host reads the figures.  The outputs are checked again at the end.

VM_MODULES=(target_core_user tcm_loop)
VM_MEMORY=1024
VM_TIMEOUT=${KERNEL_BENCH_TIMEOUT:-900}

host_prepare() {
  local floors=$VM_BUILD/floors
  VM_PROGRAMS=("$VM_BUILD/src/orv7emu" hyperfine sg_write_buffer sg_dd /usr/bin/sleep
    /usr/bin/sync strace "$floors/floor-kernel-download" "$floors/floor-kernel-read" "$floors/floor-kernel-upload")
  # The 2 MiB image (its image from 0x8000 to 2 MiB), its header and body
  # for sg_write_buffer, and a download file for area 1 of the MO drive.
  "$VM_BUILD/tools/orv7-mkimage" "$VM_SHARE/fw.bin" --seed 7 --rom 0x200000 || return 1
  head -c 64 "$VM_SHARE/fw.bin" >"$VM_SHARE/hdr"
  tail -c +65 "$VM_SHARE/fw.bin" >"$VM_SHARE/body"
  make_disk_image "$VM_SHARE/disk.bin" 21 || return 1
  echo "${KERNEL_BENCH_ROUNDS:-15}" >"$VM_SHARE/rounds"
}

guest() {
  load_module target_core_user
  load_module tcm_loop
  mkdir -p /run/lock /tmp/served/bus /tmp/sg
  rounds=$(cat /share/rounds)
  # Area 1 of the 640 MB medium: blocks 28.. of 2048 bytes, 240 of them
  # (the READs of orv7dl's /KR1 in the check pass say so too).
  area_first=28
  area_blocks=240
  image_length=$(($(stat -c %s /share/fw.bin) - 64))

  # serve [log]: orv7emu on a table of target 4 and 5 (with the command
  # log when asked); sets serve_pid, sg4, sg5 and orv7dl's table in /tmp/sg.
  serve() {
    {
      printf 'adapter 0 emulated bus\ntarget 0:4 orv7\ntarget 0:5 mo 640\n'
      [ "$1" = log ] && echo 'log 0 bus/commands.log'
    } >/tmp/served/scsimgr.conf
    chmod 644 /tmp/served/scsimgr.conf
    # The kernel may still be taking the last one's devices down: a few tries.
    try=1
    while :; do
      (cd /tmp/served && exec orv7emu serve) >/tmp/serve.out 2>&1 &
      serve_pid=$!
      wait_serving $serve_pid && break
      wait $serve_pid
      echo "orv7emu serve ended with status $? (try $try)"
      dmesg | tail -5
      [ $try -lt 5 ] || { fail "orv7emu did not get to serving"; return 1; }
      try=$((try + 1))
      sleep 1
    done
    host=$(sed -n 's|^target 0:4 -> \([0-9]*\):0:4:0 .*|\1|p' /tmp/serve.out)
    sg4=$(sed -n "s|^target 0:4 -> $host:0:4:0 \(/dev/sg[0-9]*\)\$|\1|p" /tmp/serve.out)
    sg5=$(sed -n "s|^target 0:5 -> $host:0:5:0 \(/dev/sg[0-9]*\)\$|\1|p" /tmp/serve.out)
    [ -c "$sg4" ] && [ -c "$sg5" ] || { fail "no sg nodes for targets 4 and 5"; return 1; }
    printf 'adapter 0 sg %s:0\ntarget 0:4 sg\ntarget 0:5 sg\n' "$host" >/tmp/sg/scsimgr.conf
    chmod 644 /tmp/sg/scsimgr.conf
  }
  unserve() {
    kill -TERM $serve_pid
    wait $serve_pid
  }

  # The jobs: KEY COMMAND (run in /tmp/sg), in the rounds' order.
  jobs() {
    cat <<JOBS
d40 orv7dl --output=plain /share/fw.bin /D /S16M /STEP=40 /ID=4
fd40 floor-kernel-download $sg4 /share/fw.bin 16384
fd40b floor-kernel-download $sg4 /share/fw.bin 16384
d08 orv7dl --output=plain /share/fw.bin /D /S16M /STEP=08 /ID=4
fd08 floor-kernel-download $sg4 /share/fw.bin 2048
fd08b floor-kernel-download $sg4 /share/fw.bin 2048
kr1 orv7dl --output=plain kr.bin /KR1 /NAB /ID=5
fkr1 floor-kernel-read $sg5 /tmp/sg/kr_f.bin $area_first $area_blocks 1
fkr1b floor-kernel-read $sg5 /tmp/sg/kr_f.bin $area_first $area_blocks 1
kr40 orv7dl --output=plain kr40.bin /KR1 /NAB /STEP=40 /ID=5
fkr40 floor-kernel-read $sg5 /tmp/sg/kr40_f.bin $area_first $area_blocks 8
fkr40b floor-kernel-read $sg5 /tmp/sg/kr40_f.bin $area_first $area_blocks 8
u orv7dl --output=plain up.S37 up.BIN /U /NA /S16M /STEP=40 /F3 /FB /ID=4
fu floor-kernel-upload $sg4 /tmp/sg/up_f.S37 /tmp/sg/up_f.BIN 0x8000 $image_length 16384 0x60000
fub floor-kernel-upload $sg4 /tmp/sg/up_f.S37 /tmp/sg/up_f.BIN 0x8000 $image_length 16384 0x60000
pd sh /tmp/peer_download.sh $sg4
pkr sh /tmp/peer_read.sh $sg5 $area_first $area_blocks
JOBS
  }
  command_of() { jobs | sed -n "s/^$1 //p"; }
  # The peers as a user runs them: the header, the body in 16 KiB
  # commands, the pause, the closing command.
  cat >/tmp/peer_download.sh <<'PEER'
sg_write_buffer -m 5 -i 0x20 -I /share/hdr -l 64 $1
sg_write_buffer -m 5 -i 0x20 -o 64 -I /share/body -b 16384 $1
/usr/bin/sleep 0.05
sg_write_buffer -m 5 -i 0 $1
PEER

  # This sg_dd knows no oflag=fsync: the file is flushed as a user would
  # then, with sync FILE.
  cat >/tmp/peer_read.sh <<'PEER'
sg_dd if=$1 of=/tmp/sg/kr2.bin bs=2048 skip=$2 count=$3 bpt=1 && /usr/bin/sync /tmp/sg/kr2.bin
PEER

  # only_at A B ALLOWED...: A and B differ nowhere but at the listed byte
  # offsets (from 0), or in the listed lines of 48 bytes when the first
  # word is "lines".
  only_at() {
    a=$1 b=$2
    shift 2
    cmp -l "$a" "$b" | awk -v allowed="$*" '
      BEGIN { n = split(allowed, w, " "); lines = (w[1] == "lines"); for (i = 1 + lines; i <= n; i++) ok[w[i]] = 1 }
      { at = $1 - 1; if (lines) at = int(at / 48); if (!(at in ok)) bad++ }
      END { exit bad > 0 }'
  }
  # The bytes an upload changes: the stamp and ODC fix word of the block
  # that ends the ODC part (at 0x60000), the last block's fix word.
  stamp_block=$((0x60000 - 0x8000 - 16384))
  last_block=$((image_length - 16384))
  stamp_time=""
  i=0
  while [ $i -lt 7 ]; do stamp_time="$stamp_time $((stamp_block + 0xF0 + i))"; i=$((i + 1)); done
  fixes="$((stamp_block + 0xFE)) $((stamp_block + 0xFF)) $((last_block + 0xFE)) $((last_block + 0xFF))"
  stamp_all=$stamp_time
  i=7
  while [ $i -lt 14 ]; do stamp_all="$stamp_all $((stamp_block + 0xF0 + i))"; i=$((i + 1)); done
  srec_lines="$(((stamp_block + 0xF0) / 16)) $(((last_block + 0xF0) / 16))"

  run_logged() { # KEY: the job once, its command log in /tmp/log.KEY
    : >/tmp/served/bus/commands.log
    (cd /tmp/sg && $(command_of $1)) >/tmp/out.$1 2>&1 || { cat /tmp/out.$1; fail "$1 failed"; }
    cut -d' ' -f2- /tmp/served/bus/commands.log >/tmp/log.$1
    echo "$1: $(wc -l </tmp/log.$1) commands"
  }
  same_commands() { # KEY FLOOR
    cmp /tmp/log.$1 /tmp/log.$2 || {
      fail "$2 does not send $1's commands"
      diff /tmp/log.$1 /tmp/log.$2 | head -20
      head -5 /tmp/out.$2
    }
  }
  memory_holds_image() { # WHAT
    cmp /tmp/served/bus/orv7-4.mem /share/body || fail "$1: the device's memory is not the image"
  }
  area() { dd if=/tmp/served/bus/mo-5.img bs=2048 skip=$area_first count=$area_blocks 2>/dev/null; }
  read_holds_area() { # WHAT FILE [HEADER]
    if [ -n "$3" ]; then tail -c +65 "$2"; else cat "$2"; fi | cmp - /tmp/area || fail "$1: $2 is not area 1 of the medium"
  }
  outputs_right() { # after the jobs ran: every output as the device holds it
    area >/tmp/area
    cmp /tmp/area /tmp/disk.body || fail "area 1 is not the written download file"
    for f in kr kr_f kr40 kr40_f; do read_holds_area "$f" /tmp/sg/$f.bin header; done
    read_holds_area sg_dd /tmp/sg/kr2.bin
    for f in up up_f; do
      tail -c +65 /tmp/sg/$f.BIN >/tmp/$f.body
      [ "$(stat -c %s /tmp/$f.body)" = "$image_length" ] || fail "$f.BIN: not the image's length"
      only_at /tmp/$f.body /share/body $stamp_all $fixes || fail "$f.BIN is not the device's memory with the upload's stamp and sums"
    done
    # From orv7dl's, the floor's may differ only in the stamp's time (and so the fix words).
    only_at /tmp/up.body /tmp/up_f.body $stamp_time $fixes || fail "the floor's binary differs from orv7dl's"
    cmp -l /tmp/up.body /tmp/up_f.body | head -3
    only_at /tmp/sg/up.S37 /tmp/sg/up_f.S37 lines $srec_lines || fail "the floor's S-records differ from orv7dl's"
    [ "$(stat -c %s /tmp/sg/up.S37)" = "$(stat -c %s /tmp/sg/up_f.S37)" ] || fail "the S-record files' lengths differ"
  }

  scenario "check pass: each floor sends orv7dl's commands; the outputs hold the device's data"
  serve log || return
  tail -c +65 /share/disk.bin >/tmp/disk.body
  (cd /tmp/sg && orv7 /tmp/out.kw /share/disk.bin /KW /ID=5) || fail "/KW of area 1"
  for k in d40 fd40 d08 fd08 kr1 fkr1 kr40 fkr40 u fu pd pkr; do
    run_logged $k
    case $k in d40 | fd40 | d08 | fd08 | pd) memory_holds_image $k ;; esac
  done
  for k in d40 d08 kr1 kr40 u; do same_commands $k f$k; done
  # What each asks of the kernel, counted (no log: its writes are not the job's).
  unserve
  serve || return
  echo "system calls of one run each (strace -c): SG_IO and other ioctls, fstats, clock reads, writes"
  for k in d40 fd40 kr1 fkr1 pkr kr40 fkr40 u fu; do
    (cd /tmp/sg && strace -f -qq -c -U calls,name -o /tmp/strace.$k $(command_of $k)) >/dev/null 2>&1 ||
      fail "$k failed under strace"
    count() { awk -v n="$1" '$2 == n { c += $1 } END { print c + 0 }' /tmp/strace.$k; }
    echo "syscalls $k: ioctl $(count ioctl), fstat $(($(count fstat) + $(count newfstatat))), clock_gettime $(count clock_gettime), write $(count write)"
  done
  echo "orv7dl's /D /STEP=40 commands:"
  cut -c1-6 /tmp/log.d40 | uniq -c
  echo "the peers' download commands:"
  cut -c1-6 /tmp/log.pd | uniq -c
  outputs_right
  unserve

  scenario "hyperfine: 1 warm-up and $rounds rounds, the order reversed every other round"
  serve || return
  keys=$(jobs | cut -d' ' -f1)
  n=0
  for k in $keys; do n=$((n + 1)); done
  round=-1
  while [ $round -lt $rounds ]; do
    set --
    # The order: forward on even rounds, reversed on odd ones.
    if [ $((round % 2)) = 0 ]; then order=$keys; else order=$(echo "$keys" | sed -n '1!G;h;$p'); fi
    for k in $order; do set -- "$@" --command-name "$k" "$(command_of $k)"; done
    json=/share/round-$round.json
    [ $round -ge 0 ] || json=/share/warmup.json
    t0=$(date +%s)
    # Standard output to a file, as a script's log takes it.
    (cd /tmp/sg && hyperfine -N --style basic --runs 1 --output /tmp/standard-output.txt --export-json $json "$@") \
      >/tmp/hyperfine.log 2>&1 || {
      cat /tmp/hyperfine.log
      fail "round $round: a command failed"
      break
    }
    echo "round $round: $(($(date +%s) - t0)) s"
    round=$((round + 1))
  done
  memory_holds_image "after the rounds"
  outputs_right
  unserve
}
