#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what arrives: the
# programs run from there, and the manual pages render without warnings.
#
# Usage: install_check.sh BUILD_DIR
set -euo pipefail

build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/orv7-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

for page in share/man/man1/orv7dl.1 share/man/man1/orv7emu.1 share/man/man1/orv7-mkimage.1 \
            share/man/man5/scsimgr.conf.5; do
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
# orv7emu beside it: it answers --version, and without root (here played by
# nobody) it says what is missing instead of touching the kernel.
[[ -x $prefix/bin/orv7emu ]] || { echo "missing: bin/orv7emu" >&2; exit 1; }
version=$("$prefix/bin/orv7emu" --version)
[[ $version == "orv7emu "* ]] || { echo "installed orv7emu --version: $version" >&2; exit 1; }
if ((EUID == 0)) && command -v setpriv >/dev/null; then
  chmod 755 "$prefix" "$prefix/bin" "$empty"
  set +e
  output=$(cd "$empty" && setpriv --reuid=65534 --regid=65534 --clear-groups "$prefix/bin/orv7emu" serve 2>&1)
  status=$?
  set -e
  if [[ $status != 1 || $output != *"needs root"* ]]; then
    echo "installed orv7emu as nobody: status $status, output: $output" >&2
    exit 1
  fi
fi
[[ -f $prefix/share/bash-completion/completions/orv7dl ]] || { echo "missing: the bash completion" >&2; exit 1; }
# The image maker beside them makes a file the program takes.
"$prefix/bin/orv7-mkimage" "$empty/fw.bin" || { echo "installed orv7-mkimage failed" >&2; exit 1; }
"$prefix/bin/orv7dl" --inspect "$empty/fw.bin" >/dev/null || { echo "orv7dl --inspect refused orv7-mkimage's file" >&2; exit 1; }
echo "installed into $prefix: programs and manual pages fine"
