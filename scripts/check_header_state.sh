#!/usr/bin/env bash
# No header under src/ declares a mutable variable at namespace scope: the
# run's data travels through calls, and a header variable would let any
# file that includes it reach past them.  Catches the forms such a variable
# takes (`inline T name ...;`, `extern T name;`) that are not const; prints
# each and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/../src"
found=$(grep -rnE --include='*.h' \
  '^[[:space:]]*(inline|extern)[[:space:]]+[^(]*[]_>[:alnum:]][[:space:]]*(=[^=]|\{|;|\[)' . |
  grep -vE '^[^:]+:[0-9]+:[[:space:]]*(inline|extern)[[:space:]]+(constexpr|const)[[:space:]]' |
  grep -vE '^[^:]+:[0-9]+:[[:space:]]*extern[[:space:]]+"C"' |
  grep -vE '^[^:]+:[0-9]+:[[:space:]]*extern[[:space:]]+const[[:space:]]' || true)
if [[ -n $found ]]; then
  echo "mutable variables at namespace scope in headers (pass the data through calls):"
  sed 's/^\.\//src\//' <<<"$found"
  exit 1
fi
echo "headers: no mutable variable at namespace scope"
