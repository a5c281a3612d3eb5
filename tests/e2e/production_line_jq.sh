#!/usr/bin/env bash
# Runs every command block of docs/production-line.md that calls jq, as the
# page gives it, against the program's own output on an emulated bus: a
# --list --output=json with a target another run holds and one refused by
# its pin, and run records of a normal end, a CHECK CONDITION, a failed
# read-back and a refused target, and the same records gathered into a
# batch's folder for the stations' query.  Each block's output is checked, so a key
# renamed in the program or misspelt on the page fails here.
#
#   production_line_jq.sh ORV7DL ORV7_MKIMAGE PAGE
set -uo pipefail

orv7dl=$(readlink -f "$1") mkimage=$(readlink -f "$2") page=$(readlink -f "$3")
command -v jq >/dev/null || { echo "jq not found (scripts/deps.sh --test)"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/orv7-jq.XXXXXX")
holder=
finish() {
  [[ -n $holder ]] && kill "$holder" 2>/dev/null && wait "$holder" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# The page's code blocks (lines indented by four blanks, a blank line ends
# one) that call jq, each as one script, NUL-separated.
blocks() {
  awk '
    /^    / { block = block substr($0, 5) "\n"; next }
    { if (block ~ /(^|[ |])jq /) printf "%s%c", block, 0; block = "" }
    END { if (block ~ /(^|[ |])jq /) printf "%s%c", block, 0 }' "$page"
}
mapfile -d '' jq_blocks < <(blocks)
echo "${#jq_blocks[@]} blocks call jq"
((${#jq_blocks[@]} == 6)) || fail "the page has ${#jq_blocks[@]} blocks that call jq, this test knows 6: check the new one here"

cd "$work" || exit 1
mkdir bin records
ln -s "$orv7dl" bin/orv7dl
export PATH=$work/bin:$PATH
cat >scsimgr.conf <<'EOF'
adapter 0 emulated bus
target 0:1 orv7
target 0:2 orv7
fault 0:2 0x3b 1 status=2 sense=700004000000000A00000000440000000000
target 0:3 orv7
fault 0:3 corrupt 0x1000
target 0:4 orv7
delay 0:4 50ms
target 0:5 mo 128
target 0:6 orv7 expect-serial=NOT-THIS-ONE
log 0 bus/commands.log
EOF
for t in 1 2 3 4 6; do "$mkimage" fw$t.bin --seed $t --rom 0x20000 || exit 1; done

# The records, as the page makes them.
record() { # NAME ARGS...
  local name=$1
  shift
  orv7dl "$@" --output=json >records/$name.json 2>/dev/null
}
record 1 fw1.bin /D /ID=1 /S1M
record 2 fw2.bin /D /ID=2 /S1M
record 3 fw3.bin /D /ID=3 /S1M --verify
record 6 fw6.bin /D /ID=6 /S1M
# Target 4 held by a run while the listing looks.
orv7dl fw4.bin /D /ID=4 /S1M --output=json >/dev/null 2>&1 &
holder=$!
for _ in {1..100}; do grep -q '^0:4 3B' bus/commands.log 2>/dev/null && break; sleep 0.05; done

# run N: block N of the page, its output in out.N.
run() {
  echo "--- block $1:"
  printf '%s' "${jq_blocks[$(($1 - 1))]}"
  bash -c "${jq_blocks[$(($1 - 1))]}" >out.$1 2>err.$1
  local st=$?
  cat out.$1
  [[ $st == 0 ]] || fail "block $1: status $st: $(cat err.$1)"
}
# lines N: the lines of out.N that are not the plain listing's.
jq_lines() { grep -v '^adapter \|^    pin: ' out.$1; }

run 1
if [[ $(jq_lines 1) != "4: in use by process $holder"$'\n'"6: it answers as "*"; the table expects expect-serial=NOT-THIS-ONE" ]]; then
  fail "block 1: not target 4 in use by process $holder and target 6 refused"
fi
grep -q null out.1 && fail "block 1: a null in its lines"
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
holder=

run 2
[[ $(jq -r 'map(.target) | sort | join(" ")' run.json 2>/dev/null) == "1 2 3 6" ]] ||
  fail "block 2: run.json is not the array of the four records"

run 3
# Target, status, code, end line, reason (the first line on standard
# error), sense.
expected=$'2\t1\t28\tSCSI command error.\torv7dl: target 2 of adapter 0: Hardware Error: Internal target failure\tHardware Error: Internal target failure\n'
expected+=$'3\t1\t29\tAbnormal data is picked up.\torv7dl: verify failed: '*$'\t\n'
expected+=$'6\t1\t25\tDevice don\'t connect.\torv7dl: target 0:6 is refused: '*$'expect-serial=NOT-THIS-ONE; no job command was sent to it\t'
# shellcheck disable=SC2053 # the expected lines hold patterns
[[ $(cat out.3) == $expected ]] || fail "block 3: the failures' lines are not those of targets 2, 3 and 6"

run 4
[[ $(cat out.4) == 3 ]] || fail "block 4: not target 3 alone"

run 5
bytes=$(jq .bytes records/1.json)
[[ $(cat out.5) =~ ^1\ fw1\.bin\ $bytes\ bytes\ [0-9.]+\ s$ ]] || fail "block 5: not target 1's line with its $bytes bytes"

# The stations' query, on the records gathered into a batch's folder:
# station, target, serial, the input's sha256, verify, commit, status.
export batch=b1
mkdir "records/$batch" && cp records/*.json "records/$batch/"
serial() { orv7dl --list --output=json | jq -r ".targets[] | select(.target == $1) | .identity.serial"; }
# The sum of the bytes the run read of its input (a run that failed
# early read only a part of it).
sum() {
  local bytes
  bytes=$(jq -r '.files[] | select(.role == "input") | .bytes' "records/$1.json")
  head -c "$bytes" "fw$1.bin" | sha256sum | cut -d' ' -f1
}
[[ $(sum 1) == $(sha256sum fw1.bin | cut -d' ' -f1) ]] || fail "block 6: target 1's record does not sum the whole input"
host=$(uname -n)
run 6
expected=$(printf '%s\n' \
  "$host"$'\t1\t'"$(serial 1)"$'\t'"$(sum 1)"$'\toff\tcommitted\t0' \
  "$host"$'\t2\t'"$(serial 2)"$'\t'"$(sum 2)"$'\toff\tnot committed\t1' \
  "$host"$'\t3\t'"$(serial 3)"$'\t'"$(sum 3)"$'\tfailed\tcommitted\t1' \
  "$host"$'\t6\tno serial\t-\toff\tnot committed\t1')
[[ $(cat out.6) == "$expected" ]] || fail "block 6: not each device's serial, image and commit"$'\n'"$expected"

exit $failed
