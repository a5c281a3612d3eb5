#!/usr/bin/env bash
# Checks against a real iSCSI target: starts a tgtd of its own on 127.0.0.1
# (a free port, its own control port), with one target and five LUNs backed
# by sparse files: the four MO media (128, 230, 540 MB with 512-byte blocks,
# 640 MB with 2048-byte blocks) and one of another size.  tgtd is stopped by
# its process id however the script ends.
#
# Usage: tgt_iscsi.sh ISCSI_TESTS
# (the test binary runs the backend through a manager, and the built
# program, against the target)
# Exit status 77 (skipped) without root or without tgt.
set -euo pipefail

tests=$1

skip() {
  echo "skipped: $*"
  exit 77
}
[[ $(id -u) == 0 ]] || skip "tgtd must run as root"
command -v tgtd >/dev/null && command -v tgtadm >/dev/null || skip "tgt (tgtd, tgtadm) is not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/orv7-tgt.XXXXXX")
iqn=iqn.2026-01.test.orv7dl:mo
tgtd_pid=
control=
port=

stop_tgtd() {
  [[ -n $tgtd_pid ]] || return 0
  if kill -0 "$tgtd_pid" 2>/dev/null; then
    kill -CONT "$tgtd_pid" 2>/dev/null || true
    timeout 5 tgtadm -C "$control" --mode system --op delete >/dev/null 2>&1 || true
    for _ in {1..30}; do
      kill -0 "$tgtd_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$tgtd_pid" 2>/dev/null || true
  fi
  wait "$tgtd_pid" 2>/dev/null || true
  rm -f "/var/run/tgtd/socket.$control" "/var/run/tgtd/socket.$control.lock"
  # The runs' locks of this portal's devices, and of the portal nothing
  # listens on (lock files stay between runs; nobody uses the portals any
  # more).
  rm -f /run/lock/orv7dl-127.0.0.1%3A"$port"-*.lock /run/lock/orv7dl-127.0.0.1%3A1-*.lock
  tgtd_pid=
}

finish() {
  local status=$?
  stop_tgtd
  rm -rf "$work"
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

# The media: LUN number, blocks, block length.
media=(
  "1 248826 512"
  "2 446325 512"
  "3 1041500 512"
  "4 310352 2048"
  "5 100000 512"
)
for m in "${media[@]}"; do
  read -r lun blocks length <<<"$m"
  truncate -s $((blocks * length)) "$work/lun$lun.img"
done

tgt() { tgtadm -C "$control" --lld iscsi "$@"; }

# Something accepts connections on 127.0.0.1:PORT.
listening() { timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }

start_tgtd() {
  for _ in {1..20}; do
    port=$((20000 + RANDOM % 30000))
    control=$((1000 + RANDOM % 30000))
    [[ -e /var/run/tgtd/socket.$control ]] && continue
    listening "$port" && continue
    tgtd -f -C "$control" --iscsi "portal=127.0.0.1:$port" >"$work/tgtd.log" 2>&1 &
    tgtd_pid=$!
    local up=
    for _ in {1..50}; do
      kill -0 "$tgtd_pid" 2>/dev/null || break
      if tgtadm -C "$control" --mode system --op show >/dev/null 2>&1 && listening "$port"; then
        up=1
        break
      fi
      sleep 0.1
    done
    # tgtd keeps running when its portal cannot be bound: look at what it said.
    if [[ -n $up ]] && ! grep -q "failed to create/bind" "$work/tgtd.log"; then
      tgt --mode target --op new --tid 1 --targetname "$iqn"
      for m in "${media[@]}"; do
        read -r lun blocks length <<<"$m"
        tgt --mode logicalunit --op new --tid 1 --lun "$lun" --backing-store "$work/lun$lun.img" \
            --blocksize "$length"
      done
      tgt --mode target --op bind --tid 1 --initiator-address 127.0.0.1
      echo "tgtd $tgtd_pid: $iqn on 127.0.0.1:$port (control port $control)"
      return 0
    fi
    stop_tgtd
  done
  echo "tgtd could not be started:" >&2
  cat "$work/tgtd.log" >&2
  return 1
}

run_tests() {
  ORV7_ISCSI_PORTAL="127.0.0.1:$port" ORV7_ISCSI_IQN="$iqn" ORV7_ISCSI_MEDIA="$work" \
    ORV7_TGTD_PID="$tgtd_pid" "$tests" "$@"
}

# A test that kills tgtd runs alone, and tgtd must be gone after it; the
# next phase starts a new one on the same media.
killing_phase() {
  run_tests --gtest_filter="$1"
  if kill -0 "$tgtd_pid" 2>/dev/null; then
    echo "tgtd survived $1" >&2
    exit 1
  fi
  stop_tgtd
}

start_tgtd
run_tests --gtest_filter='-*.Killed*'
killing_phase 'IscsiTarget.Killed*'
start_tgtd
killing_phase 'IscsiProgram.Killed*'
echo "all iSCSI checks passed"
