# The disk jobs through the kernel's sg driver to QEMU disks on its LSI
# 53C895A parallel SCSI adapter (ids 0-6): /KW --verify and /KR1-/KR4 on a
# 128 MB medium (512-byte blocks) and a 640 MB medium (2048-byte blocks).
# The images QEMU wrote and the files read must be byte-identical to the
# same jobs on the emulated bus, run on the host afterwards.

VM_MODULES=(sym53c8xx)

# name, target id, blocks, block length (the media the program knows)
disk_media=("m128 0 248826 512" "m640 1 310352 2048")

host_prepare() {
  make_disk_image "$VM_SHARE/fw.bin" 7 || return 1
  qemu_args+=(-device lsi53c895a,id=lsi)
  local m name id blocks length
  for m in "${disk_media[@]}"; do
    read -r name id blocks length <<<"$m"
    truncate -s $((blocks * length)) "$VM_WORK/$name.img"
    qemu_args+=(-drive "if=none,id=$name,file=$VM_WORK/$name.img,format=raw,cache=writethrough"
      -device "scsi-hd,bus=lsi.0,scsi-id=$id,drive=$name,logical_block_size=$length,physical_block_size=$length")
  done
}

guest() {
  load_module sym53c8xx
  host=$(scsi_host sym53c8xx)
  wait_scsi "$host:0:1:0"
  for id in 0 1; do
    case $id in 0) medium=128 ;; 1) medium=640 ;; esac
    scenario "disk jobs on the $medium MB medium (target $id)"
    mkdir -p /share/m$medium
    cd /share/m$medium
    printf 'adapter 0 sg %s:0\ntarget 0:%s sg allow-disk\nlog 0 commands.log\n' "$host" "$id" >scsimgr.conf
    short_timeouts >>scsimgr.conf
    expect_status 0 "/KW --verify" orv7 kw.out /share/fw.bin /KW /ID=$id --verify
    expect "/KW ends normally" contains kw.out "Normal end."
    expect "/KW reads everything back" contains kw.out "verify: 100%"
    expect "/KW names the target and its backend" contains kw.out "target 0:$id (sg)"
    # The disk was fresh from power on: the job met its unit attention at
    # its reservation, the first command that reports one (INQUIRY does
    # not), and asked again.
    first=$(awk '$5 == "check=06/29/00" {print substr($2, 1, 2); exit}' commands.log)
    [ "$first" = "16" ] || fail "/KW's power-on unit attention met by opcode '$first', not the RESERVE(6)"
    reserved=$(awk 'substr($2, 1, 2) == "16" {s = $5} END {print s}' commands.log)
    [ "$reserved" = "good" ] || fail "/KW's RESERVE(6) answered '$reserved' in the end, not good"
    for area in 1 2 3 4; do
      expect_status 0 "/KR$area" orv7 kr$area.out area$area.BIN /KR$area /NAB /ID=$id
      expect "/KR$area ends normally" contains kr$area.out "Normal end."
    done
    date +%Y.%m.%d >date.txt
    cd /share
  done
}

# The same jobs on the emulated bus: the medium file's four areas and the
# files read must be the bytes QEMU's images and the guest hold.
host_check() {
  local m name id blocks length medium oracle area
  for m in "${disk_media[@]}"; do
    read -r name id blocks length <<<"$m"
    medium=${name#m}
    host_scenario "disk jobs on the $medium MB medium match the emulated bus"
    oracle=$VM_WORK/oracle$medium
    mkdir -p "$oracle"
    printf 'adapter 0 emulated bus\ntarget 0:5 mo %s\n' "$medium" >"$oracle/scsimgr.conf"
    (cd "$oracle" && "$VM_BUILD/src/orv7dl" --output=plain "$VM_SHARE/fw.bin" /KW /ID=5 --verify) >>"$host_out" 2>&1 ||
      host_fail "the emulated bus's /KW failed"
    for area in 1 2 3 4; do
      (cd "$oracle" && "$VM_BUILD/src/orv7dl" --output=plain area$area.BIN /KR$area /NAB /ID=5) >>"$host_out" 2>&1 ||
        host_fail "the emulated bus's /KR$area failed"
    done
    # The whole medium: the four areas and every block around them.
    if ! cmp "$VM_WORK/$name.img" "$oracle/bus/mo-5.img" >>"$host_out" 2>&1; then
      host_fail "QEMU's image of the $medium MB medium differs from the emulated medium"
    fi
    local vm_dir=$VM_SHARE/m$medium vm_date
    vm_date=$(cat "$vm_dir/date.txt" 2>/dev/null)
    for area in 1 2 3 4; do
      if [[ ! -f $vm_dir/area$area.BIN ]]; then
        host_fail "the guest's /KR$area left no file"
        continue
      fi
      # The header carries the day of the run: the guest's for its file.
      if [[ $(head -c 18 "$vm_dir/area$area.BIN" | tail -c 10) != "$vm_date" ]]; then
        host_fail "/KR$area: the header's date is not the guest's day $vm_date"
      fi
      if ! cmp <(head -c 8 "$vm_dir/area$area.BIN"; tail -c +19 "$vm_dir/area$area.BIN") \
        <(head -c 8 "$oracle/area$area.BIN"; tail -c +19 "$oracle/area$area.BIN") >>"$host_out" 2>&1; then
        host_fail "/KR$area: the file read in the VM differs from the emulated bus's"
      fi
    done
  done
}
