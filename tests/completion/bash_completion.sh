#!/usr/bin/env bash
# The bash completion of orv7dl: COMP_WORDS, COMP_CWORD, COMP_LINE and
# COMP_POINT set as bash sets them, the completion function called, and
# COMPREPLY checked; and its options and switches are those orv7dl --help
# lists, so that neither drifts from the other.
#
# Usage: bash_completion.sh ORV7DL COMPLETION_FILE
set -uo pipefail

orv7dl=$(realpath "$1")
# shellcheck source=/dev/null
source "$2"
dir=$(mktemp -d "${TMPDIR:-/tmp}/orv7-completion.XXXXXX")
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
mkdir -p fw/old
touch fw.bin fw2.bin table.conf fw/a.bin

failed=0 checks=0
# complete EXPECTED WORD...: the words as bash split them, the cursor at
# the end of the last; EXPECTED is COMPREPLY sorted, one blank between.
complete_words() {
  local expected=$1
  shift
  COMP_WORDS=(orv7dl "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="${COMP_WORDS[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _orv7dl
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' ')
  checks=$((checks + 1))
  if [[ $got != "$expected" ]]; then
    echo "FAIL: orv7dl $* -> [$got], expected [$expected]" >&2
    failed=$((failed + 1))
  fi
}

# The Linux options and their values, "=" split off as bash does it and not.
complete_words "--output=" --o
complete_words "--list" --l
complete_words "--udev-rules" --ud
complete_words "json plain screen" --output =
complete_words "plain" --output = pl
complete_words "--output=plain" --output=pl
complete_words "plain" --output pl
complete_words "stdin" --keys =
complete_words "--keys=stdin" --keys=
complete_words "table.conf" --table = ta
complete_words "--table=table.conf" --table=ta
complete_words "table.conf" --table ta
complete_words "fw fw.bin fw2.bin" --inspect fw
complete_words "fw fw.bin fw2.bin" --record = fw
complete_words "--record=fw --record=fw.bin --record=fw2.bin" --record=fw
complete_words "--record=" --rec
# A "/" word may yet be a path ("/sr" for "/srv/..."): what is under / of
# that name is offered beside the switches.
with_root() { printf '%s\n' $1 $(compgen -f -- "$2") | sort | paste -sd' '; }
# Files, and switches: case as typed is fine, the words as --help has them.
complete_words "fw fw.bin fw2.bin" f
complete_words "fw/a.bin fw/old" fw/
complete_words "$(with_root "/KR /KW" /k)" fw.bin /k
complete_words "$(with_root /FAST /fa)" fw.bin /fa
complete_words "$(with_root "/IB /ID= /IT" /I)" fw.bin /I
complete_words "$(with_root /ID= /ID)" fw.bin /D /ID
complete_words "4" fw.bin /D /ID = 4
complete_words "0 1 2 3 4 5 6 7" fw.bin /D /ID =
complete_words "01 02 04 08 10 20 40" fw.bin /D /STEP =
# A word with a second "/" after its third character is a path.
complete_words "$dir/fw/a.bin $dir/fw/old" "$dir/fw/"
complete_words "" /D/I
# After "--" only file names.
complete_words "--output=" fw.bin /D --o
complete_words "" -- --o
complete_words "fw fw.bin fw2.bin" -- fw

# The options and switches equal what --help prints.
help=$("$orv7dl" --help) || { echo "FAIL: orv7dl --help" >&2; exit 1; }
# An option line: "  --name", "  --name=VALUE ...", "  --help, -h".
help_options=$(sed -n '/^Options/,/^Exit status/p' <<<"$help" | grep -E '^  -' |
  sed -E 's/^  (-[-a-z]*=?)[^,]*(, (-[a-z]))?.*/\1 \3/' | tr ' ' '\n' | grep . | sort -u | paste -sd' ')
completed_options=$(printf '%s\n' "${_orv7dl_options[@]}" | sort -u | paste -sd' ')
checks=$((checks + 1))
if [[ $help_options != "$completed_options" ]]; then
  echo "FAIL: --help lists [$help_options], the completion [$completed_options]" >&2
  failed=$((failed + 1))
fi
help_switches=$(sed -n '/^Jobs:/,/^Options/p' <<<"$help" | grep -oE '(^|[ (])/[A-Z?][A-Za-z0-9=]*' |
  sed -E 's/^[ (]//; s/[a-z]+$//' | sort -u | paste -sd' ')
COMP_WORDS=(orv7dl /) COMP_CWORD=1 COMP_LINE="orv7dl /" COMP_POINT=8 COMPREPLY=()
_orv7dl
# What it offers for "/" but the names under / it offers too.
completed_switches=$(for w in "${COMPREPLY[@]}"; do [[ -e $w ]] || echo "$w"; done | sort -u | paste -sd' ')
checks=$((checks + 1))
if [[ $help_switches != "$completed_switches" ]]; then
  echo "FAIL: --help lists the switches [$help_switches], the completion [$completed_switches]" >&2
  failed=$((failed + 1))
fi
echo "$((checks - failed)) passed, $failed failed"
((failed == 0))
