#!/usr/bin/env bash
# A line of three stations driven as docs/production-line.md ("Several
# stations") drives one: the controller and a bridge in a network namespace
# of their own, each station a namespace joined to the bridge by a veth pair,
# with its own sshd, host name and files (bus and record folders that only
# its ssh reaches), and seven emulated ORV7 devices whose serials differ
# between stations.  The GNU parallel recipe, the gathering, the summary,
# the query and the Ansible playbook run as the document gives them (taken
# from it), and each outcome is checked against what the stations' buses
# really hold.  The addresses (198.18.0.0/24) exist only inside these
# namespaces.  Namespaces, bridge and daemons are removed on every end.
#   fleet_test.sh ORV7DL ORV7_MKIMAGE SOURCE_DIR
set -euo pipefail
orv7dl=$(realpath "$1") mkimage=$(realpath "$2") src=$(realpath "$3")
here=$(dirname "$(realpath "$0")")

if ((EUID != 0)); then echo "fleet: needs root (network namespaces, sshd): skipped"; exit 77; fi
for tool in ip unshare nsenter setsid /usr/sbin/sshd ssh ssh-keygen parallel ansible-playbook jq python3 perl; do
  command -v "$tool" >/dev/null || { echo "fleet: $tool missing: run scripts/deps.sh --test" >&2; exit 1; }
done

# sshd's StrictModes refuses keys below a folder that others may write
# (/tmp): the test's folder goes below the current one (ctest's build
# folder), else below /var/lib (not /run: each station mounts its own
# /run over the host's, which would hide the test's folder from it).
closed_path() {   # no folder from / down to $1 is writable by group or others
  local d=$1
  while [[ $d != / ]]; do
    d=$(dirname "$d")
    (( (8#$(stat -c %a "$d") & 8#022) == 0 )) || return 1
  done
}
if closed_path "$PWD/x"; then work=$(mktemp -d "$PWD/fleet.XXXXXX")
elif closed_path /var/lib/x; then work=$(mktemp -d /var/lib/orv7-fleet.XXXXXX)
else echo "fleet: neither $PWD nor /var/lib is closed to others (sshd's StrictModes)" >&2; exit 1; fi
tag=orv7fl$$
ctl_ns=${tag}c
station_names=(station1 station2 station3)
declare -A station_ns station_pid
started=$(date +%s.%N)

cleanup() {
  local status=$? ns pid
  set +e
  for ns in "${station_ns[@]}" "$ctl_ns"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  for pid in "${station_pid[@]}"; do wait "$pid" 2>/dev/null; done
  for ns in "${station_ns[@]}" "$ctl_ns"; do ip netns del "$ns" 2>/dev/null; done
  if ((status != 0)) && [[ -d $work ]]; then
    echo "== fleet: kept for a look: $work"
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

timing() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

failures=0 passes=0
check() {   # check WHAT COMMAND...: passes when the command succeeds
  local what=$1; shift
  if "$@"; then passes=$((passes + 1)); else failures=$((failures + 1)); echo "FAILED: $what" >&2; fi
}

# --- the network: a bridge in the controller's namespace, a veth pair to each station
ip netns add "$ctl_ns"
ip -n "$ctl_ns" link set lo up
ip -n "$ctl_ns" link add br0 type bridge
ip -n "$ctl_ns" addr add 198.18.0.1/24 dev br0
ip -n "$ctl_ns" link set br0 up
for i in 1 2 3; do
  ns=${tag}s$i
  station_ns[station$i]=$ns
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$ctl_ns" link add "port$i" type veth peer name eth0 netns "$ns"
  ip -n "$ctl_ns" link set "port$i" master br0 up
  ip -n "$ns" addr add "198.18.0.1$i/24" dev eth0
  ip -n "$ns" link set eth0 up
done

# --- keys and configurations: all in the test's folder, /root/.ssh untouched
mkdir -m 700 "$work/ssh" "$work/controller" "$work/controller/home" "$work/controller/home/.ssh"
ssh-keygen -q -t ed25519 -N '' -C fleet-controller -f "$work/controller/home/.ssh/id_ed25519"
install -m 600 "$work/controller/home/.ssh/id_ed25519.pub" "$work/ssh/authorized_keys"
: > "$work/controller/home/.ssh/known_hosts"
{
  for i in 1 2 3; do printf 'Host station%s\n  HostName 198.18.0.1%s\n' "$i" "$i"; done
  printf 'Host *\n  User root\n  IdentityFile ~/.ssh/id_ed25519\n  IdentitiesOnly yes\n'
  printf '  StrictHostKeyChecking yes\n  BatchMode yes\n  ConnectTimeout 5\n'
  printf '  ServerAliveInterval 2\n  ServerAliveCountMax 3\n'
} > "$work/controller/home/.ssh/config"
chmod 600 "$work/controller/home/.ssh/config"
ln -s "$src/docs" "$work/controller/docs"

# A station's bus: seven ORV7 devices, ids 0 to 6 (the host adapter is 7);
# serials name the station, but station3's target 6 is a device of old that
# gives none.
station_table() {   # station_table N [EXTRA LINE...]
  local i=$1 t; shift
  printf 'adapter 0 emulated bus\n'
  for t in 0 1 2 3 4 5 6; do
    if [[ $i == 3 && $t == 6 ]]; then printf 'target 0:%s orv7 scsi2\n' "$t"
    else printf 'target 0:%s orv7 serial=st%s-dev%s\n' "$t" "$i" "$t"; fi
  done
  printf '%s\n' "$@"
}
declare -A image_sha
for i in 1 2 3; do
  name=station$i setup=$work/$name
  mkdir -m 700 "$setup"
  ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$setup/host_ed25519"
  printf '%s,198.18.0.1%s %s\n' "$name" "$i" "$(cut -d' ' -f1-2 "$setup/host_ed25519.pub")" \
    >> "$work/controller/home/.ssh/known_hosts"
  station_table "$i" > "$setup/scsimgr.conf"
  "$mkimage" "$setup/fw.bin" --seed "$i" >/dev/null   # each station its own image
  image_sha[$name]=$(sha256sum "$setup/fw.bin" | cut -d' ' -f1)
  cat > "$setup/sshd_config" <<EOF
ListenAddress 198.18.0.1$i:22
HostKey $setup/host_ed25519
PidFile none
AuthorizedKeysFile $work/ssh/authorized_keys
PermitRootLogin prohibit-password
AllowUsers root
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes yes
AllowTcpForwarding no
AllowAgentForwarding no
X11Forwarding no
PermitTunnel no
PermitUserEnvironment no
PrintMotd no
MaxStartups 64:30:128
MaxSessions 64
Subsystem sftp internal-sftp
EOF
  ip netns exec "${station_ns[$name]}" unshare --uts --mount -- \
    bash "$here/station.sh" "$name" "$setup" "$orv7dl" 2> "$work/$name.sshd.log" &
  station_pid[$name]=$!
done

# Runs a command on the controller: its network namespace, and a mount
# namespace in which the test's home folder is root's (its ssh
# configuration, and whatever GNU parallel and Ansible keep there).
ctl() {
  ip netns exec "$ctl_ns" unshare --mount -- bash -c \
    'mount --make-rprivate / && mount --bind "$1" /root && cd "$2" && shift 2 && exec "$@"' \
    ctl "$work/controller/home" "$work/controller" env TERM=dumb "$@"
}
# Runs a command in a station's own namespaces (as its operator would at
# its console): the ground truth of what its bus holds.
on_station() {   # on_station NAME COMMAND...
  local name=$1; shift
  nsenter -t "${station_pid[$name]}" -m -u -n -- "$@"
}

for name in "${station_names[@]}"; do
  for ((try = 0; ; try++)); do
    ctl ssh -n "$name" true 2>/dev/null && break
    ((try < 50)) || { echo "fleet: $name's sshd did not answer" >&2; cat "$work/$name.sshd.log" >&2; exit 1; }
    sleep 0.1
  done
done
check "each station answers under its own host name" \
  test "$(ctl ssh -n station1 uname -n) $(ctl ssh -n station2 uname -n) $(ctl ssh -n station3 uname -n)" \
  = "station1 station2 station3"
check "a station's line folder is reachable through its ssh only" \
  bash -c '[[ ! -e /srv/orv7 ]] && ! ip netns exec "$1" test -e /srv/orv7' - "$ctl_ns"
echo "== fleet: 3 stations up ($(timing "$started" "$(date +%s.%N)") s)"

# --- the recipes, as the document gives them
doc=$src/docs/production-line.md
doc_block() {   # the indented block of the document that holds ANCHOR, unindented
  awk -v anchor="$1" '
    /^    / { block = block substr($0, 5) "\n"; next }
    { if (index(block, anchor)) { printf "%s", block; found = 1; exit } block = "" }
    END { if (!found && index(block, anchor)) { printf "%s", block; found = 1 } if (!found) exit 1 }' "$doc"
}
flash_recipe=$(doc_block 'parallel --will-cite --plus --hostgroups')
gather_recipe=$(doc_block 'records not gathered')
query_recipe=$(doc_block 'no serial')
ansible_recipe=$(doc_block 'ansible-playbook -i docs/ansible/inventory')

# Each station's table and bus made anew (a fresh line of devices).
reset_stations() {   # reset_stations [NAME EXTRA_LINE]...
  local i name
  for i in 1 2 3; do
    name=station$i
    local extra=()
    local args=("$@") k
    for ((k = 0; k < ${#args[@]}; k += 2)); do [[ ${args[k]} == "$name" ]] && extra+=("${args[k + 1]}"); done
    station_table "$i" "${extra[@]}" > "$work/$name/scsimgr.conf"
    on_station "$name" bash -c 'rm -rf /srv/orv7/bus /srv/orv7/records/* && install -m 644 "$1" /srv/orv7/scsimgr.conf' - \
      "$work/$name/scsimgr.conf"
  done
}

# Runs the flash recipe, then the gathering and the summary, on the
# controller; RUN_DIR gets parallel.rc, batch, summary.rc, summary.txt, query.txt.
run_parallel_recipe() {   # run_parallel_recipe RUN_NAME
  local run=$work/controller/$1
  mkdir "$run"
  cat > "$run/script.sh" <<EOF
cd "$run/.." || exit 1
$flash_recipe
echo \$? > "$run/parallel.rc"
echo "\$batch" > "$run/batch"
{
$gather_recipe
} > "$run/summary.txt"
echo \$? > "$run/summary.rc"
{
$query_recipe
} > "$run/query.txt"
EOF
  # Bounded: a recipe that hangs fails the test instead of holding it.
  ctl timeout -k 5 120 bash "$run/script.sh" > "$run/out.txt" 2> "$run/err.txt" || true
}

# Every line of a summary is "STATION:TARGET<TAB>WORD...".
summary_word() {   # summary_word RUN STATION:TARGET
  awk -F'\t' -v key="$2" '$1 == key { print $2 }' "$work/controller/$1/summary.txt"
}
summary_line() { awk -F'\t' -v key="$2" '$1 == key' "$work/controller/$1/summary.txt"; }
expected_serial() { [[ $1:$2 == station3:6 ]] && echo "no serial" || echo "st${1#station}-dev$2"; }

# The device holds the station's image exactly when the bus memory file
# starts with the firmware (the image less its 64-byte header).
device_holds_image() {   # device_holds_image STATION TARGET
  on_station "$1" bash -c 'cd /srv/orv7 && [[ -f bus/orv7-$1.mem ]] &&
    cmp -s -n $(( $(stat -c %s fw.bin) - 64 )) <(tail -c +65 fw.bin) "bus/orv7-$1.mem"' - "$2"
}

never_flashed() {   # never_flashed STATION: no device of its bus holds its image
  local t
  for t in 0 1 2 3 4 5 6; do ! device_holds_image "$1" "$t" || return 1; done
}

# Every expected device PASS, with its serial, the station's image and a
# read-back, in the summary and in the query, and every bus holds it.
expect_all_passed() {   # expect_all_passed RUN
  local run=$1 name t
  check "$run: the summary passes" test "$(cat "$work/controller/$run/summary.rc")" = 0
  check "$run: 21 of 21 devices passed" grep -qx '21 of 21 devices passed' "$work/controller/$run/summary.txt"
  for name in "${station_names[@]}"; do
    for t in 0 1 2 3 4 5 6; do
      check "$run: $name:$t PASS with its serial, image and read-back" test "$(summary_line "$run" "$name:$t")" = \
        "$(printf '%s:%s\tPASS\t%s\tsha256 %s\tverify passed' "$name" "$t" "$(expected_serial "$name" "$t")" "${image_sha[$name]}")"
      check "$run: $name:$t holds its station's image" device_holds_image "$name" "$t"
    done
  done
}
expect_query_right() {   # expect_query_right RUN
  local run=$1 want name t
  want=$(for name in "${station_names[@]}"; do for t in 0 1 2 3 4 5 6; do
    printf '%s\t%s\t%s\t%s\tpassed\tcommitted\t0\n' "$name" "$t" "$(expected_serial "$name" "$t")" "${image_sha[$name]}"
  done; done)
  check "$run: the query names every device, its station, image and read-back" \
    test "$(sort "$work/controller/$run/query.txt")" = "$(sort <<< "$want")"
}

# === 1. GNU parallel: every device flashed and verified
t0=$(date +%s.%N)
run_parallel_recipe parallel-all
t1=$(date +%s.%N)
check "parallel-all: GNU parallel exits 0" test "$(cat "$work/controller/parallel-all/parallel.rc")" = 0
expect_all_passed parallel-all
expect_query_right parallel-all
echo "== fleet: GNU parallel, 3 x 7 devices flashed and verified, gathered and summarised: $(timing "$t0" "$t1") s"

# === 2. Ansible: the same line, the playbook as documented
reset_stations
t0=$(date +%s.%N)
ctl timeout -k 5 240 bash -c "cd '$work/controller' && $ansible_recipe" > "$work/controller/ansible-all.txt" 2>&1 &&
  rc=0 || rc=$?
t1=$(date +%s.%N)
check "ansible-all: the playbook passes" test "$rc" = 0
batch=$(ls "$work/controller/records" | sort | tail -n 1)
mkdir "$work/controller/ansible-all"
ctl docs/ansible/line_summary.py docs/ansible/inventory "records/$batch" > "$work/controller/ansible-all/summary.txt" &&
  echo 0 > "$work/controller/ansible-all/summary.rc" || echo $? > "$work/controller/ansible-all/summary.rc"
expect_all_passed ansible-all
echo "== fleet: Ansible, 3 x 7 devices flashed and verified, fetched and summarised: $(timing "$t0" "$t1") s"

# Ansible with station3 down and a fault rule on station2's target 5: the
# last play still runs, and its summary says so.
reset_stations station2 'fault 0:5 corrupt 0x9000'
ip -n "$ctl_ns" link set port3 down
t0=$(date +%s.%N)
ctl timeout -k 5 240 bash -c "cd '$work/controller' && $ansible_recipe" > "$work/controller/ansible-down.txt" 2>&1 &&
  rc=0 || rc=$?
t1=$(date +%s.%N)
ip -n "$ctl_ns" link set port3 up
check "ansible-down: the playbook fails" test "$rc" != 0
check "ansible-down: its last play summarised the line" grep -q '"13 of 21 devices passed"' "$work/controller/ansible-down.txt"
batch=$(ls "$work/controller/records" | sort | tail -n 1)
mkdir "$work/controller/ansible-down"
ctl docs/ansible/line_summary.py docs/ansible/inventory "records/$batch" > "$work/controller/ansible-down/summary.txt" || true
for t in 0 1 2 3 4 5 6; do
  check "ansible-down: station3:$t NO-RECORD" \
    test "$(summary_line ansible-down "station3:$t")" = "$(printf 'station3:%s\tNO-RECORD' "$t")"
done
check "ansible-down: station2:5 FAIL with code 29" \
  grep -q $'^station2:5\tFAIL\tstatus 1; code 29; Abnormal data is picked up.; reason: orv7dl: verify failed' \
  "$work/controller/ansible-down/summary.txt"
check "ansible-down: station3's devices never flashed" never_flashed station3
echo "== fleet: Ansible, station3 down: $(timing "$t0" "$t1") s"

# === 3. A device with a fault rule: its code and reason in the summary
reset_stations station2 'fault 0:5 corrupt 0x9000'
run_parallel_recipe parallel-fault
check "parallel-fault: GNU parallel reports the failed job" test "$(cat "$work/controller/parallel-fault/parallel.rc")" != 0
check "parallel-fault: the summary fails" test "$(cat "$work/controller/parallel-fault/summary.rc")" = 1
check "parallel-fault: 20 of 21 devices passed" grep -qx '20 of 21 devices passed' "$work/controller/parallel-fault/summary.txt"
check "parallel-fault: station2:5 FAIL with code 29, its text and reason" \
  grep -q $'^station2:5\tFAIL\tstatus 1; code 29; Abnormal data is picked up.; reason: orv7dl: verify failed: 1 byte read back differs' \
  "$work/controller/parallel-fault/summary.txt"
check "parallel-fault: station2:4 still PASS" test "$(summary_word parallel-fault station2:4)" = PASS

# === 4. A station whose link is down: NO-RECORD for each of its targets,
# never reported flashed, with --retries too; the others flashed once.
expect_station_down() {   # expect_station_down RUN DOWN_STATION
  local run=$1 down=$2 name t
  check "$run: the summary fails" test "$(cat "$work/controller/$run/summary.rc")" = 1
  check "$run: 14 of 21 devices passed" grep -qx '14 of 21 devices passed' "$work/controller/$run/summary.txt"
  check "$run: $down's devices never flashed" never_flashed "$down"
  for name in "${station_names[@]}"; do
    for t in 0 1 2 3 4 5 6; do
      if [[ $name == "$down" ]]; then
        check "$run: $name:$t NO-RECORD" test "$(summary_line "$run" "$name:$t")" = "$(printf '%s:%s\tNO-RECORD' "$name" "$t")"
      else
        check "$run: $name:$t PASS" test "$(summary_word "$run" "$name:$t")" = PASS
      fi
    done
  done
}

reset_stations
ip -n "$ctl_ns" link set port3 down
t0=$(date +%s.%N)
run_parallel_recipe parallel-down
t1=$(date +%s.%N)
ip -n "$ctl_ns" link set port3 up
check "parallel-down: GNU parallel reports the failed jobs" test "$(cat "$work/controller/parallel-down/parallel.rc")" != 0
check "parallel-down: station3's records are said not gathered" grep -q 'station3: records not gathered' "$work/controller/parallel-down/err.txt"
check "parallel-down: no device saved twice" bash -c '! grep -q TIMES "$1"' - "$work/controller/parallel-down/summary.txt"
# What the stations hold: a record of each of their own targets, one run
# each, and none of a job meant for station3.
one_run_each() {   # one_run_each STATION
  on_station "$1" bash -c 'cd /srv/orv7/records && files=(*) && [[ ${#files[@]} == 7 ]] &&
    for f in "${files[@]}"; do [[ $f == *-$1-[0-6].json && $(wc -l < "$f") == 1 ]] || exit 1; done' - "$1"
}
check "parallel-down: station1 ran its own seven jobs once each, no other" one_run_each station1
check "parallel-down: station2 ran its own seven jobs once each, no other" one_run_each station2
expect_station_down parallel-down station3
echo "== fleet: GNU parallel, station3 down, --retries 2: $(timing "$t0" "$t1") s"

# The recipe the document gave before, spread over the stations by GNU
# parallel (no host groups, the record on standard output): with station3
# down and --retries, its jobs run on the others, GNU parallel exits 0 and
# every record says status 0: the line looks flashed.  The summary, which
# files each record under the station that wrote it, is not fooled.
reset_stations
ip -n "$ctl_ns" link set port3 down
old=$work/controller/old-recipe
mkdir "$old" "$old/records"
cat > "$old/script.sh" <<'EOF'
cd "$(dirname "$0")/.." || exit 1
docs/ansible/line_summary.py --jobs docs/ansible/inventory | sed 's/@.*//' > old-recipe/targets.txt
parallel --will-cite -S station1,station2,station3 --jobs 7 --retries 2 --workdir /srv/orv7 \
    'orv7dl fw.bin /D /ID={} --verify --output=json' :::: old-recipe/targets.txt > old-recipe/records/line.json
echo $? > old-recipe/parallel.rc
jq -r 'select(.status != 0)
       | "\(.target)\t\(.status)\t\(.message.code // "-")\t\(.message.text // "ended without an end line")\t\(.sense.text // "")"' \
    old-recipe/records/*.json > old-recipe/old-failures.txt
docs/ansible/line_summary.py docs/ansible/inventory old-recipe/records > old-recipe/summary.txt
echo $? > old-recipe/summary.rc
EOF
t0=$(date +%s.%N)
ctl timeout -k 5 120 bash old-recipe/script.sh > "$old/out.txt" 2>&1 || true
t1=$(date +%s.%N)
ip -n "$ctl_ns" link set port3 up
check "old recipe: GNU parallel exits 0 with station3 down (reproduced)" test "$(cat "$old/parallel.rc")" = 0
check "old recipe: 21 records, every one status 0 (reproduced)" \
  test "$(jq -s 'map(select(.status == 0)) | length' "$old/records/line.json")" = 21
check "old recipe: the old failure list is empty (reproduced)" test ! -s "$old/old-failures.txt"
check "old recipe: station3's devices were never flashed" never_flashed station3
check "old recipe: the summary fails" test "$(cat "$old/summary.rc")" = 1
for t in 0 1 2 3 4 5 6; do
  check "old recipe: the summary says station3:$t NO-RECORD" \
    test "$(summary_line old-recipe "station3:$t")" = "$(printf 'station3:%s\tNO-RECORD' "$t")"
done
check "old recipe: the summary flags the devices that saved twice" grep -q 'COMMITTED 2 TIMES' "$old/summary.txt"
echo "== fleet: the old recipe, station3 down, --retries 2: $(timing "$t0" "$t1") s"

# === 5. The session dropped mid-flash: the controller and its ssh
# connections killed while station1's target 0 (slowed) flashes.  The
# run, in a session of its own, goes on to its end and leaves a complete
# record on the station; the record's commit agrees with what the device
# holds, and a success is never claimed for a device that did not save.
reset_stations station1 'delay 0:0 2ms'
drop=$work/controller/parallel-drop
( run_parallel_recipe parallel-drop ) &
runner=$!
flash_pid=
for ((try = 0; try < 200; try++)); do
  for pid in $(ip netns pids "${station_ns[station1]}"); do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == orv7dl ]] &&
      tr '\0' ' ' 2>/dev/null < "/proc/$pid/cmdline" | grep -q '/ID=0 ' && flash_pid=$pid
  done
  [[ -n $flash_pid ]] && break
  sleep 0.05
done
check "parallel-drop: station1:0's flash started" test -n "$flash_pid"
sleep 1
for pid in $(ip netns pids "$ctl_ns"); do kill -KILL "$pid" 2>/dev/null || true; done
wait "$runner" 2>/dev/null || true
sleep 1   # what the session's end sends the job has arrived by now
check "parallel-drop: the flash outlives the dropped session" test -n "$flash_pid" -a -d "/proc/$flash_pid"
for ((try = 0; try < 300; try++)); do [[ -n $flash_pid && -d /proc/$flash_pid ]] || break; sleep 0.1; done
batch=$(cat "$drop/batch" 2>/dev/null ||
  on_station station1 bash -c 'ls /srv/orv7/records | sed -n "s/-station1-0\.json$//p" | tail -n 1')
record=$(on_station station1 cat "/srv/orv7/records/$batch-station1-0.json" || true)
check "parallel-drop: one complete record on the station" test "$(jq -s 'length' <<< "$record" 2>/dev/null)" = 1
committed=$(jq -r '.committed' <<< "$record" 2>/dev/null || true)
status=$(jq -r '.status' <<< "$record" 2>/dev/null || true)
if device_holds_image station1 0; then holds=yes; else holds=no; fi
check "parallel-drop: committed ($committed) exactly when the device holds the image ($holds)" \
  test "$committed/$holds" = true/yes -o "$committed/$holds" = false/no
check "parallel-drop: status 0 ($status) only for a committed device" test "$status" != 0 -o "$committed" = true
# setsid: no signal of the session's end reached the run, which did its job.
check "parallel-drop: the run was not ended by a signal (status $status)" test "${status:-999}" -lt 128
check "parallel-drop: the device saved ($committed) although the session went" test "$committed" = true
mkdir -p "$drop/after"
{ printf 'cd %q || exit 1\nbatch=%q\n' "$work/controller" "$batch"; printf '%s\n' "$gather_recipe"; } > "$drop/after/script.sh"
ctl timeout -k 5 60 bash "$drop/after/script.sh" > "$drop/after/summary.txt" 2>&1 || true
drop_word=$(awk -F'\t' '$1 == "station1:0" { print $2 }' "$drop/after/summary.txt")
check "parallel-drop: the summary says PASS ($drop_word) only for a saved, verified device" \
  test "$drop_word" != PASS -o "$status/$committed/$holds" = 0/true/yes
echo "== fleet: dropped session: record status $status, committed $committed, device holds the image: $holds," \
  "summary $drop_word; reason: $(jq -r '.reason' <<< "$record" 2>/dev/null)"

echo "== fleet: $passes passed, $failures failed ($(timing "$started" "$(date +%s.%N)") s in all)"
((failures == 0))
