# --list over ids 0-6 of QEMU's LSI 53C895A adapter, compared with what
# sg_inq, sg_readcap and lsscsi say of the same devices, and the unit
# attention QEMU's devices give after power on and after a bus reset.
# sd_mod stays out: it would take the unit attention first.

VM_MODULES=(sym53c8xx)
VM_GUEST_FUNCTIONS=(news_then_state)

# id | QEMU device | its words | blocks | block length (ids 5 and 6 empty)
list_devices=(
  "0|scsi-hd|product=LIST 128,ver=1.25|248826|512"
  "1|scsi-hd|product=LIST 640,ver=2.50|310352|2048"
  "2|scsi-cd|product=LIST CD,ver=0.9||"
  "3|scsi-hd|product=LIST ODD,ver=3|1000|512"
  "4|scsi-hd|product=LIST 230,ver=4.0|446325|512"
)

host_prepare() {
  qemu_args+=(-device lsi53c895a,id=lsi)
  local d id kind words blocks length
  for d in "${list_devices[@]}"; do
    IFS='|' read -r id kind words blocks length <<<"$d"
    if [[ $kind == scsi-cd ]]; then
      qemu_args+=(-device "scsi-cd,bus=lsi.0,scsi-id=$id,vendor=ORV7TEST,$words")
      continue
    fi
    truncate -s $((blocks * length)) "$VM_WORK/list$id.img"
    qemu_args+=(-drive "if=none,id=list$id,file=$VM_WORK/list$id.img,format=raw"
      -device "scsi-hd,bus=lsi.0,scsi-id=$id,drive=list$id,vendor=ORV7TEST,$words,logical_block_size=$length,physical_block_size=$length")
  done
}

# news_then_state LISTING IDS...: each target's first TEST UNIT READY (in
# the command log) heard the unit attention, the next one the state, and
# the listing shows that state: ready, or for the CD drive without a disc
# NOT READY, medium not present.
news_then_state() {
  listing=$1
  shift
  expect "no unit attention listed" sh -c "! grep -q 'Unit Attention' $listing"
  for id in "$@"; do
    outcomes=$(awk -v t="0:$id" '$1 == t && substr($2, 1, 2) == "00" {printf "%s ", $5}' commands.log)
    echo "target $id TEST UNIT READY: $outcomes"
    if [ "$id" = 2 ]; then
      state="check=02/3A/00 " listed="not ready: Not Ready: Medium not present"
    else
      state="good " listed="ready, "
    fi
    case $outcomes in
      "check=06/29/"??" $state") ;;
      *) fail "target $id: TEST UNIT READY answered '$outcomes', not a unit attention and then '$state'" ;;
    esac
    expect "target $id: $listed" grep -q "^adapter 0 target $id (sg): .*revision \"[^\"]*\", $listed" "$listing"
  done
}

guest() {
  load_module sym53c8xx
  host=$(scsi_host sym53c8xx)
  wait_scsi "$host:0:4:0"
  mkdir -p /share/list && cd /share/list
  {
    printf 'adapter 0 sg %s:0\nlog 0 commands.log\n' "$host"
    for id in 0 1 2 3 4 5 6; do printf 'target 0:%s sg allow-disk\n' "$id"; done
    short_timeouts
  } >scsimgr.conf

  scenario "after power on --list hears the unit attention and reports the state"
  expect_status 6 "sg_turs on target 3 first shows the unit attention" sg_turs -v "$(sg_of "$host" 3)"
  rm -f commands.log
  expect_status 0 "--list" orv7 list.out --list
  news_then_state list.out 0 1 2 4

  scenario "after a bus reset --list hears the unit attention and reports the state"
  expect "sg_reset of the bus" sg_reset -b "$(sg_of "$host" 0)"
  sleep 1
  rm -f commands.log
  expect_status 0 "--list" orv7 reset.out --list
  news_then_state reset.out 0 1 2 3 4

  scenario "--list agrees with sg_inq, sg_readcap and lsscsi on ids 0-6"
  # busybox has an lsscsi of its own, which its shell prefers.
  /usr/bin/lsscsi -g >lsscsi.out
  cat lsscsi.out
  for id in 0 1 2 3 4 5 6; do
    line=$(grep "^adapter 0 target $id (sg): " reset.out)
    if [ ! -e /sys/class/scsi_device/$host:0:$id:0 ]; then
      [ "$line" = "adapter 0 target $id (sg): no device answers" ] || fail "id $id: '$line' for an empty id"
      grep -q "^\[$host:0:$id:0\]" lsscsi.out && fail "id $id: lsscsi shows a device"
      continue
    fi
    node=$(sg_of "$host" $id)
    sg_inq "$node" >inq.out 2>&1
    field() { sed -n "s/^ *$1: *//p" inq.out | sed 's/ *$//'; }
    got() { echo "$line" | sed -n "s/.*$1 \"\([^\"]*\)\".*/\1/p"; }
    [ "$(got vendor)" = "$(field 'Vendor identification')" ] || fail "id $id vendor: '$(got vendor)' vs sg_inq '$(field 'Vendor identification')'"
    [ "$(got product)" = "$(field 'Product identification')" ] || fail "id $id product: '$(got product)' vs sg_inq '$(field 'Product identification')'"
    [ "$(got revision)" = "$(field 'Product revision level')" ] || fail "id $id revision: '$(got revision)' vs sg_inq '$(field 'Product revision level')'"
    type=$(echo "$line" | sed -n 's/.*: type 0x\([0-9A-Fa-f]*\) (\([^)]*\)).*/\1 \2/p')
    pdt=$(sed -n 's/.*PDT=\([0-9]*\).*/\1/p' inq.out | head -1)
    [ "$((0x${type%% *}))" = "$pdt" ] || fail "id $id type: '$type' vs sg_inq PDT=$pdt"
    lsline=$(grep "^\[$host:0:$id:0\]" lsscsi.out)
    set -- $lsline
    [ "$2" = "${type#* }" ] || fail "id $id type name: '${type#* }' vs lsscsi '$2'"
    for word in "$(got vendor)" "$(got product)" "$(got revision)"; do
      case "$lsline" in *"$word"*) ;; *) fail "id $id: lsscsi line '$lsline' lacks '$word'" ;; esac
    done
    case "$lsline" in *"$node"*) ;; *) fail "id $id: lsscsi names no $node" ;; esac
    capacity=$(echo "$line" | sed -n 's/.*, \([0-9]*\) x \([0-9]*\) bytes.*/\1 \2/p')
    if sg_readcap "$node" >cap.out 2>&1; then
      blocks=$(sed -n 's/.*Number of logical blocks=\([0-9]*\).*/\1/p' cap.out)
      length=$(sed -n 's/.*Logical block length=\([0-9]*\) bytes.*/\1/p' cap.out)
      [ "$capacity" = "$blocks $length" ] || fail "id $id capacity: '$capacity' vs sg_readcap '$blocks $length'"
    else
      [ -z "$capacity" ] || fail "id $id: a capacity '$capacity' where sg_readcap has none"
    fi
    echo "id $id: $line"
  done
  for want in "0 248826 x 512 bytes, medium 128 MB" "1 310352 x 2048 bytes, medium 640 MB" \
    "3 1000 x 512 bytes, medium unknown" "4 446325 x 512 bytes, medium 230 MB"; do
    expect "the medium of target ${want%% *}" grep -q "^adapter 0 target ${want%% *} (sg): .*, ${want#* }$" reset.out
  done
  cd /share
}
