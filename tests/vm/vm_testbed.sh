#!/usr/bin/env bash
# Runs one scenario group in a virtual machine: Debian's kernel (the
# installed linux-image-amd64) under QEMU, booted into an initramfs made
# here of busybox, the built programs with their libraries, the kernel
# modules and the group's guest part.  The jobs then go through Linux's own
# SCSI stack to QEMU's devices.
#
#   tests/vm/vm_testbed.sh BUILD_DIR GROUP_FILE
#
# Exit status: 0 every scenario passed, 1 one failed (each failure names its
# scenario and shows its output), 77 not root (skipped).  A missing package
# is a failure, not a skip.  docs/real-devices.md tells how to write a group.
#
# Environment: ORV7_VM_ACCEL=kvm|tcg forces the accelerator (otherwise KVM
# when a short probe boot shows it works, else TCG); ORV7_VM_KEEP=1 keeps
# the work folder (BUILD_DIR/vm/GROUP) even when everything passed.
set -uo pipefail

if (($# != 2)); then
  echo "usage: vm_testbed.sh BUILD_DIR GROUP_FILE" >&2
  exit 2
fi
if ((EUID != 0)); then
  echo "vm_testbed: needs root (the guest's device nodes and the 9p share); skipped"
  exit 77
fi

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
group_file=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
group=$(basename "$group_file" .sh)
work=$build/vm/$group
started=$SECONDS

die() {
  echo "vm_testbed: $group: $*" >&2
  exit 1
}

# --- what the host must have ---------------------------------------------
kernel_version() {
  # The kernel of the installed linux-image-amd64 package, never the running
  # one: the host may run any kernel.
  local dep
  dep=$(dpkg-query -W -f='${Depends}' linux-image-amd64 2>/dev/null) ||
    die "package linux-image-amd64 is not installed (scripts/deps.sh --test)"
  dep=${dep%%[ ,|]*}
  echo "${dep#linux-image-}"
}
for tool in qemu-system-x86_64 sg_inq sg_turs sg_reset lsscsi; do
  command -v "$tool" >/dev/null || die "$tool not found (scripts/deps.sh --test)"
done
busybox=/bin/busybox
dpkg-query -W -f='${Status}' busybox-static 2>/dev/null | grep -q "install ok installed" && [[ -x $busybox ]] ||
  die "no static busybox at $busybox (package busybox-static)"
kver=$(kernel_version)
kernel=/boot/vmlinuz-$kver
moddir=/lib/modules/$kver
[[ -r $kernel && -d $moddir ]] || die "kernel $kernel or modules $moddir missing (package linux-image-amd64)"
orv7dl=$build/src/orv7dl
[[ -x $orv7dl ]] || die "$orv7dl not built"

# --- the group's interface ---------------------------------------------------
# A group file (bash, sourced here) may set or define:
#   VM_MODULES      modules to put into the initramfs (with their
#                   dependencies); the guest loads them with load_module
#   VM_PROGRAMS     further programs (paths, such as "$VM_BUILD/src/NAME",
#                   or names found in PATH) for the guest's /usr/bin, with
#                   their shared libraries; busybox's shell prefers its own
#                   applets, so call one that has an applet's name by path
#   VM_GUEST_FUNCTIONS  further functions of the group file the guest part
#                   calls (copied into the initramfs beside guest)
#   VM_MEMORY       guest memory in MiB (default 384)
#   VM_TIMEOUT      seconds the boot may take before it counts as hung
#   host_prepare    runs first: creates disk images in $VM_WORK, adds QEMU
#                   words with qemu_args+=(...), puts input files into
#                   $VM_SHARE (the guest's /share)
#   guest           the guest part (busybox sh, in /share, with
#                   tests/vm/guest_lib.sh): scenarios, checks; values from
#                   the host come as files in $VM_SHARE
#   host_check      runs after the VM stopped: scenarios on the host that
#                   judge what the VM left in $VM_SHARE and the disk images
export VM_WORK=$work VM_SHARE=$work/share VM_BUILD=$build
VM_MODULES=()
VM_PROGRAMS=()
VM_GUEST_FUNCTIONS=()
VM_MEMORY=384
VM_TIMEOUT=120
qemu_args=()
host_prepare() { :; }
host_check() { :; }
source "$here/host_lib.sh"
# shellcheck source=/dev/null
source "$group_file"
declare -F guest >/dev/null || die "$group_file defines no guest function"
for f in "${VM_GUEST_FUNCTIONS[@]}"; do
  declare -F "$f" >/dev/null || die "$group_file defines no function $f (VM_GUEST_FUNCTIONS)"
done

rm -rf "$work"
mkdir -p "$work/root" "$work/share"
log=$work/console.log

# --- host-side scenarios -------------------------------------------------------
host_current=""
host_failed=0
host_out=$work/host.log
: >"$host_out"
host_scenario() {
  host_end
  host_current=$1
  host_failed=0
  echo "VMTEST BEGIN $1" >>"$host_out"
}
host_fail() {
  echo "VMTEST FAIL $host_current: $*" >>"$host_out"
  host_failed=1
}
host_end() {
  [[ -n $host_current ]] || return 0
  if ((host_failed)); then
    echo "VMTEST FAILED $host_current" >>"$host_out"
  else
    echo "VMTEST PASS $host_current" >>"$host_out"
  fi
  host_current=""
}

# --- the initramfs -------------------------------------------------------------
root=$work/root
add_file() { # host path -> same path in the initramfs (links kept as files)
  local src=$1 dst=$root${2:-$1}
  [[ -e $dst ]] && return 0
  mkdir -p "$(dirname "$dst")"
  cp -L "$src" "$dst"
}
add_program() { # a program into /usr/bin (before busybox's applets), with the libraries ldd names
  local path=$1
  [[ $path == */* ]] || path=$(command -v "$path") || die "program $1 not found"
  [[ -x $path ]] || die "program $path not found"
  add_file "$path" "/usr/bin/$(basename "$path")"
  add_libraries "$path"
}
add_libraries() {
  local lib
  while read -r lib; do
    add_file "$lib"
  done < <(ldd "$1" 2>/dev/null | awk '/=> \//{print $3} /^[[:space:]]*\/[^ ]*ld-linux/{print $1}')
}
module_file() {
  local f
  f=$(modinfo -k "$kver" -n "$1" 2>/dev/null) || die "kernel module $1 not found in $moddir"
  echo "$f"
}
declare -A module_done=()
add_module() { # the module after its dependencies; deps/NAME lists the load order
  local name=$1 dep f order=()
  [[ -n ${module_done[$name]:-} ]] && return 0
  module_done[$name]=1
  for dep in $(modinfo -k "$kver" -F depends "$name" | tr ',' ' '); do
    add_module "$dep"
    order+=($(cat "$root/modules/deps/$dep"))
  done
  f=$(module_file "$name")
  case $f in
    *.xz) xz -dc "$f" >"$root/modules/$name.ko" ;;
    *.zst) zstd -qdc "$f" >"$root/modules/$name.ko" ;;
    *.gz) gzip -dc "$f" >"$root/modules/$name.ko" ;;
    *) cp "$f" "$root/modules/$name.ko" ;;
  esac || die "cannot unpack $f"
  order+=("$name")
  # Each module once, first place kept.
  printf '%s\n' "${order[@]}" | awk '!seen[$0]++' >"$root/modules/deps/$name"
}

build_initramfs() {
  mkdir -p "$root"/{bin,sbin,proc,sys,dev,tmp,share,etc,modules/deps,root}
  cp "$busybox" "$root/bin/busybox"
  ln -s busybox "$root/bin/sh"
  add_program "$orv7dl"
  # libiscsi is opened with dlopen: ldd does not name it.
  local iscsi
  iscsi=$(ldconfig -p | awk '/libiscsi\.so\.[0-9]+ .*x86-64/{print $NF; exit}')
  [[ -n $iscsi ]] || die "libiscsi not found (package libiscsi7)"
  add_file "$iscsi"
  add_libraries "$iscsi"
  # So are libsgutils2 (when a run first opens an sg node) and nettle
  # (when it first hashes).
  local lib found
  for lib in libsgutils2 libnettle; do
    found=$(ldconfig -p | awk -v l="$lib" '$1 ~ "^" l ".*\\.so\\.[0-9]+$" && /x86-64/ {print $NF; exit}')
    [[ -n $found ]] || die "$lib not found (packages libsgutils2-1.46-2, libnettle8)"
    add_file "$found"
    add_libraries "$found"
  done
  local p
  for p in sg_inq sg_turs sg_reset sg_readcap sg_requests lsscsi "${VM_PROGRAMS[@]}"; do
    add_program "$p"
  done
  for p in scsi_mod sg virtio_pci 9pnet_virtio 9p "${VM_MODULES[@]}"; do
    add_module "$p"
  done
  # The loader's cache, as an installed system has it (else each library
  # is looked for in a dozen folders first): the guest's own libraries.
  printf '/lib/x86_64-linux-gnu\n/usr/lib/x86_64-linux-gnu\n' >"$root/etc/ld.so.conf"
  ldconfig -X -r "$root" || die "cannot write the guest's loader cache"
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n' >"$root/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"
  cp "$here/guest_lib.sh" "$root/guest_lib.sh"
  {
    echo "# $group"
    declare -f guest "${VM_GUEST_FUNCTIONS[@]}"
  } >"$root/group.sh"
  cat >"$root/init" <<'EOF'
#!/bin/sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmp /tmp
# As a Debian system has them: the locks of devices live in /run/lock.
mkdir -p /run && mount -t tmpfs -o mode=0755 run /run && mkdir -m 1777 /run/lock
export PATH=/usr/bin:/bin HOME=/root TMPDIR=/tmp
. /guest_lib.sh
for m in scsi_mod sg virtio_pci 9p 9pnet_virtio; do load_module $m; done
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 share /share ||
  echo "VMTEST SETUP no 9p share"
echo "VMTEST BOOTED"
. /group.sh
cd /share
guest
end_scenario
echo "VMTEST DONE"
cd /
umount /share
sync
poweroff -f
EOF
  chmod 755 "$root/init"
  (cd "$root" && find . | "$busybox" cpio -o -H newc 2>/dev/null) >"$work/initramfs.cpio" ||
    die "cannot write the initramfs"
}

# --- the accelerator -------------------------------------------------------------
choose_accel() {
  if [[ -n ${ORV7_VM_ACCEL:-} ]]; then
    echo "$ORV7_VM_ACCEL"
    return
  fi
  # /dev/kvm may open and still not run a guest (nested virtualisation):
  # a short boot must reach the kernel's first line.  Remembered per boot
  # of the host.
  local cache=$build/vm/accel boot_id
  boot_id=$(cat /proc/sys/kernel/random/boot_id 2>/dev/null)
  if [[ -r $cache ]] && [[ $(head -1 "$cache") == "$boot_id" ]]; then
    sed -n 2p "$cache"
    return
  fi
  local accel=tcg
  if [[ -r /dev/kvm && -w /dev/kvm ]] &&
    timeout 6 qemu-system-x86_64 -accel kvm -m 128 -nographic -no-reboot -kernel "$kernel" \
      -append "console=ttyS0 panic=-1" 2>/dev/null | grep -q -m1 "Linux version"; then
    accel=kvm
  fi
  printf '%s\n%s\n' "$boot_id" "$accel" >"$cache"
  echo "$accel"
}

# --- run -----------------------------------------------------------------------
host_prepare || die "host_prepare failed"
build_initramfs
accel=$(choose_accel)
echo "vm_testbed: $group: kernel $kver, accel $accel"
timeout --foreground -k 5 "$VM_TIMEOUT" qemu-system-x86_64 -accel "$accel" -m "$VM_MEMORY" -smp 2 \
  -nographic -no-reboot -nodefaults -serial stdio -monitor none \
  -kernel "$kernel" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 oops=panic loglevel=4 rdinit=/init" \
  -virtfs "local,path=$VM_SHARE,mount_tag=share,security_model=none,id=share" \
  "${qemu_args[@]}" </dev/null >"$log" 2>&1
qemu_status=$?
tr -d '\r' <"$log" >"$log.txt"
if ((qemu_status == 124)); then
  echo "vm_testbed: $group: the VM did not stop within $VM_TIMEOUT s" >>"$host_out"
fi
host_check
host_end

# --- results -------------------------------------------------------------------
# A scenario passed when it printed PASS and no FAIL; one that began and
# never ended (a panic, a hang) failed.
report() {
  awk '
    /VMTEST BEGIN / { cur = substr($0, index($0, "VMTEST BEGIN ") + 13); order[++n] = cur; state[cur] = "INCOMPLETE"; next }
    /VMTEST FAIL /  { if (n) state[cur] = "FAIL"; next }
    /VMTEST PASS /  { name = substr($0, index($0, "VMTEST PASS ") + 12); if (state[name] != "FAIL") state[name] = "PASS"; next }
    /VMTEST DONE/   { done = 1 }
    END {
      for (i = 1; i <= n; i++) printf "%s %s\n", state[order[i]], order[i]
      if (!done && FILENAME ~ /console/) print "NOTDONE"
    }' "$@"
}
report "$log.txt" >"$work/results"
report "$host_out" | grep -v NOTDONE >>"$work/results"
status=0
grep -q "VMTEST BOOTED" "$log.txt" || {
  echo "vm_testbed: $group: the guest did not reach its init; console:"
  tail -40 "$log.txt"
  status=1
}
# A module that did not load, a device not found: the scenarios after it
# would fail for that reason, so it is said first.
if grep -q "VMTEST SETUP" "$log.txt"; then
  echo "vm_testbed: $group: the guest's setup failed:"
  grep "VMTEST SETUP" "$log.txt"
  status=1
fi
if grep -q NOTDONE "$work/results"; then
  echo "vm_testbed: $group: the guest did not finish (qemu status $qemu_status); last console lines:"
  tail -25 "$log.txt"
  status=1
fi
# Each failed scenario with its own output (from its BEGIN to the next).
while read -r state name; do
  [[ $state == NOTDONE ]] && continue
  echo "$state $name"
  if [[ $state != PASS ]]; then
    status=1
    echo "---- output of $name ----"
    awk -v name="$name" '
      index($0, "VMTEST BEGIN ") { on = (substr($0, index($0, "VMTEST BEGIN ") + 13) == name) }
      on' "$log.txt" "$host_out"
    echo "---- end of $name ----"
  fi
done <"$work/results"
[[ -s $work/results ]] || {
  echo "vm_testbed: $group: no scenario ran"
  status=1
}
echo "vm_testbed: $group: $((SECONDS - started)) s"
if ((status == 0)) && [[ -z ${ORV7_VM_KEEP:-} ]]; then
  rm -rf "$work"
fi
exit "$status"
