#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what arrives: the
# program runs from there, and both manual pages render without warnings.
#
# Usage: install_check.sh BUILD_DIR
set -euo pipefail

build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/orv7-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

for page in share/man/man1/orv7dl.1 share/man/man5/scsimgr.conf.5; do
  [[ -f $prefix/$page ]] || { echo "missing: $page" >&2; exit 1; }
  if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$prefix/$page" 2>&1 >/dev/null)
    [[ -z $warnings ]] || { echo "$page: $warnings" >&2; exit 1; }
    MANWIDTH=80 man -l "$prefix/$page" | grep -q "^NAME" || { echo "$page does not render" >&2; exit 1; }
  fi
done

# Run from an empty folder: without a manager table the program must say so.
empty=$prefix/run
mkdir "$empty"
set +e
output=$(cd "$empty" && "$prefix/bin/orv7dl" </dev/null 2>&1)
status=$?
set -e
if [[ $status != 1 || $output != *"ASPI manager not found."* ]]; then
  echo "installed orv7dl: status $status, output: $output" >&2
  exit 1
fi
echo "installed into $prefix: program and manual pages fine"
