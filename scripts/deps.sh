#!/usr/bin/env bash
# Installs the Debian packages that are missing:
#   scripts/deps.sh          what orv7dl needs to build (with its tests, the
#                            default) and to run
#   scripts/deps.sh --test   that, and the tools the tests use (scripts/test.sh)
# Only root can install.  Anyone else, with packages missing, gets the one
# apt-get line to run and exit status 1.
set -euo pipefail

# The build: compiler and build tools, GoogleTest (the default build has
# the tests; -DORV7_TESTS=OFF builds without) and the terminal emulator
# library their screen checks use, and the libraries of the
# real-device backends, the run record and the files' sha256 (nettle).
# Their run-time libraries come with them.
build=(cmake ninja-build g++ pkg-config libgtest-dev libvterm-dev libsgutils2-dev libiscsi-dev nlohmann-json3-dev
       nettle-dev)
# The tests: the S-record checker, an iSCSI target, the manual pages'
# renderer, valgrind, clang for the fuzz build, terminals and locales for
# the screen tests, what the scripts around them call, and the VM test bed
# (QEMU, Debian's kernel and its modules, busybox for the initramfs, the
# SCSI tools the guest compares the listing with, and what the guest runs
# against orv7emu's devices beside the references: libiscsi's test suite,
# ext4's tools, and tcmu-runner for the serve benchmark), jq for the
# production line's queries of the records and listings, strace, which puts
# a signal or a failure at a chosen system call of a run, and what builds
# and checks the Debian packages, and the line of stations of tests/fleet
# (an sshd per station, the ssh client, GNU parallel, Ansible).
test_tools=(srecord tgt man-db valgrind clang libclang-rt-14-dev tmux locales binutils iproute2 time
            qemu-system-x86 linux-image-amd64 busybox-static sg3-utils lsscsi
            libiscsi-bin e2fsprogs tcmu-runner strace jq
            build-essential dpkg-dev debhelper lintian
            openssh-server openssh-client parallel ansible-core)

packages=("${build[@]}")
case "${1:-}" in
  "") ;;
  --test) packages+=("${test_tools[@]}") ;;
  *) echo "usage: scripts/deps.sh [--test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0

if ((EUID != 0)); then
  echo "scripts/deps.sh: Debian packages missing; as root, run:" >&2
  echo "apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Services the packages bring (sshd, tgtd) are kept from starting: the tests
# start their own, with their own configurations.
policy=/usr/sbin/policy-rc.d
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
