#!/usr/bin/env bash
# The manual pages render clean: no warning from the formatter, no request
# or font escape that ran into the text (a ".TP" joined to the line before
# renders as "reason..TP orv7dl: ..."), and each page's SEE ALSO names every
# other page.
#
# Usage: manual_pages.sh DOCS_DIR
set -euo pipefail

docs=$1
pages=(orv7dl.1 orv7emu.1 orv7-mkimage.1 scsimgr.conf.5)
# The requests and macros the pages use, as they would show if one leaked.
requests='TH|SH|SS|TP|TQ|PP|LP|P|IP|HP|RS|RE|B|I|BR|BI|IB|IR|RB|RI|SM|SB|nf|fi|br|sp|PD|EX|EE|UR|UE|MT|ME|in|ti|ft|ad|na|nh|hy|ne|ta|de'
failed=0
for page in "${pages[@]}"; do
  file=$docs/$page
  [[ -f $file ]] || { echo "$page: missing" >&2; failed=1; continue; }
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
  [[ -z $warnings ]] || { echo "$page: $warnings" >&2; failed=1; }
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 MAN_KEEP_FORMATTING= man -l "$file" 2>/dev/null | col -b)
  [[ $text == *NAME* ]] || { echo "$page: does not render" >&2; failed=1; continue; }
  leaked=$(grep -nE "(^|[^[:alnum:]_])\.($requests)([[:space:]]|\$)" <<<"$text" || true)
  escapes=$(grep -nE '\\f[BIRP(]|\\-|\\\(' <<<"$text" || true)
  if [[ -n $leaked || -n $escapes ]]; then
    echo "$page: requests or escapes in the rendered text:" >&2
    printf '%s\n' "$leaked" "$escapes" | grep . >&2
    failed=1
  fi
  see_also=$(sed -n '/^SEE ALSO/,/^[A-Z]/p' <<<"$text")
  for other in "${pages[@]}"; do
    [[ $other == "$page" ]] && continue
    name=${other%.*} section=${other##*.}
    [[ $see_also == *"$name($section)"* ]] || { echo "$page: SEE ALSO does not name $name($section)" >&2; failed=1; }
  done
done
((failed == 0)) && echo "manual pages: ${#pages[@]} clean"
exit $failed
