# Helpers for the host part of a scenario group (bash, sourced by
# vm_testbed.sh before the group file).

# The download file: orv7-mkimage's image balanced over the image alone (the
# disk read checks the firmware's word sum without the header), so the last
# word takes the header's sum as well.
make_disk_image() { # OUT SEED
  [[ -x $VM_BUILD/tools/orv7-mkimage ]] || { echo "orv7-mkimage not built" >&2; return 1; }
  "$VM_BUILD/tools/orv7-mkimage" "$1" --seed "$2" --odc 0x60000 || return 1
  local header_sum last size
  header_sum=$(head -c 64 "$1" | od -An -v -tu2 --endian=big | awk '{for (i = 1; i <= NF; i++) s += $i} END {print s % 65536}')
  last=$(tail -c 2 "$1" | od -An -tu2 --endian=big | tr -d ' ')
  size=$(stat -c %s "$1")
  local word=$(((last + header_sum) % 65536))
  printf "\\x$(printf %02x $((word >> 8)))\\x$(printf %02x $((word & 255)))" |
    dd of="$1" bs=1 seek=$((size - 2)) conv=notrunc status=none
}
