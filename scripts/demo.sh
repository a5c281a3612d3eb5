#!/usr/bin/env bash
# Builds the program and shows it at work on an emulated bus.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
cat > "$demo/scsimgr.conf" <<'CONF'
adapter 0 emulated bus
target 0:4 orv7
CONF
cd "$demo"
echo "--- orv7dl with no words: the usage screen"
"$OLDPWD/build/src/orv7dl" || true
echo
