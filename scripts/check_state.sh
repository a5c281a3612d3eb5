#!/usr/bin/env bash
# No mutable state at file scope or in a function-local static, in the
# program's libraries, but what scripts/state_allowlist.txt names: the
# run's data travels through calls.  Reads the objects the compiler made
# (each object with storage in .bss, .data, .tbss or .tdata, named as the
# code names it), so a variable at namespace scope, in an anonymous
# namespace, a class's static member and a function-local static are all
# seen, whatever their spelling; constants (.rodata, .data.rel.ro) are not.
# The C++ library's own (std::) and the compiler's (guard variables, names
# beginning "__") are left out.
#
#   scripts/check_state.sh LIBRARY.a...
#
# Prints every object not in the list and exits 1 when there is one; an
# entry of the list no object has (another build's optimiser may fold an
# object away) is named, for the list to be kept short.
set -euo pipefail
list="$(dirname "$0")/state_allowlist.txt"
found=$(for lib in "$@"; do
  objdump -t "$lib" | awk '$2 == "O" || $3 == "O" {
      sec = ""
      for (i = 1; i <= NF; i++) if ($i ~ /^\.(bss|data|tbss|tdata)/) { sec = $i; break }
      if (sec == "" || sec ~ /^\.data\.rel\.ro/) next
      name = $NF
      if (name ~ /^_ZGV/ || name ~ /^__/ || name ~ /^DW\.ref\./ || name ~ /^\./) next
      sub(/\.[0-9]+$/, "", name)   # a copy the optimiser split off
      print name
  }'
done | c++filt | grep -v '^std::' | grep -v '^__gnu' |
  # The compilers spell an ABI tag and a lambda each their own way.
  sed -E 's/\[abi:cxx11\]//g; s/\{lambda\([^)]*\)#[0-9]+\}/{lambda}/g; s/\$_[0-9]+/{lambda}/g' | sort -u)
allowed=$(sed -e 's/^#.*//' -e 's/[[:space:]]#.*//' -e 's/[[:space:]]*$//' "$list" | { grep -v '^$' || true; } | sort -u)
unlisted=$(comm -23 <(printf '%s\n' "$found") <(printf '%s\n' "$allowed") | grep -v '^$' || true)
stale=$(comm -13 <(printf '%s\n' "$found") <(printf '%s\n' "$allowed") | grep -v '^$' || true)
status=0
if [[ -n $unlisted ]]; then
  echo "mutable state at file scope or in a function-local static (pass the data through calls; what a"
  echo "signal handler must reach stays, named with its reason in scripts/state_allowlist.txt):"
  sed 's/^/  /' <<<"$unlisted"
  status=1
fi
if [[ -n $stale ]]; then
  echo "note: scripts/state_allowlist.txt names state no object of this build has (take it off when no build has it):"
  sed 's/^/  /' <<<"$stale"
fi
((status == 0)) && echo "state: $(wc -l <<<"$found") objects, each named in scripts/state_allowlist.txt"
exit $status
