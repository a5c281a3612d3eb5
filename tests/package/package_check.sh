#!/usr/bin/env bash
# The Debian packages as a user builds them: dpkg-buildpackage -us -uc in a
# scratch copy of the tree (the .deb files land beside that copy, never in
# the tree), lintian on the source and binary packages, their contents,
# and the programs unpacked with dpkg-deb -x and run from there: --version,
# --help, a download on the emulated bus of the packaged example table,
# --udev-rules for the other example, the completion, and man -l of each
# page.  About 2.5 minutes on 2 cores (ORV7_PACKAGE_JOBS, default 2).
#
# Usage: tests/package/package_check.sh
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${ORV7_PACKAGE_JOBS:-2}
work=$(mktemp -d "${TMPDIR:-/tmp}/orv7-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "package check: $*" >&2; exit 1; }

version=$(sed -n '1s/^orv7dl (\([^)]*\)).*/\1/p' "$top/debian/changelog")
[[ -n $version ]] || fail "no version in debian/changelog"
source=$work/orv7dl-$version
mkdir "$source"
# The tree as the repository has it, with the changes not yet committed and
# without what git ignores (build folders); a tree that is no checkout is
# copied without its build folders.
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$top" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done |
     tar --null -T - -cf -) | tar -C "$source" -xf -
else
  (cd "$top" && tar --exclude='./build*' --exclude='./out*' -cf - .) | tar -C "$source" -xf -
fi

echo "== dpkg-buildpackage -us -uc (parallel=$jobs)"
start=$SECONDS
if ! (cd "$source" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc >"$work/build.log" 2>&1); then
  tail -n 60 "$work/build.log" >&2
  fail "dpkg-buildpackage failed"
fi
echo "built in $((SECONDS - start)) s"
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
changes=$work/orv7dl_${version}_$arch.changes
for f in "$changes" "$work/orv7dl_${version}.dsc" "$work/orv7dl_${version}_$arch.deb" "$work/orv7emu_${version}_$arch.deb"; do
  [[ -f $f ]] || fail "missing: ${f#"$work"/}"
done
[[ -z $(cd "$source" && find . -name '*.deb' -o -name '*.changes' -o -name '*.buildinfo') ]] ||
  fail "package files inside the tree"

echo "== lintian --fail-on error,warning"
# Info and pedantic tags are shown, not failed on.
lintian --jobs "$jobs" --fail-on error,warning --display-info --pedantic "$changes" || fail "lintian"

for p in orv7dl orv7emu; do
  echo "== dpkg -c $p"
  dpkg -c "$work/${p}_${version}_$arch.deb"
  dpkg-deb -I "$work/${p}_${version}_$arch.deb" control
done

# What the control fields and maintainer scripts must say.
info=$(dpkg-deb -f "$work/orv7dl_${version}_$arch.deb" Depends Recommends)
[[ $info == *adduser* ]] || fail "orv7dl does not depend on adduser: $info"
[[ $info == *"Recommends: libiscsi"* ]] || fail "orv7dl does not recommend libiscsi: $info"
# orv7dl carries its C++ runtime, and names where it came from.
built_using=$(dpkg-deb -f "$work/orv7dl_${version}_$arch.deb" Built-Using)
[[ $built_using == "gcc-"*" (= "*")" ]] || fail "orv7dl names no source of its static C++ runtime: '$built_using'"
dpkg-deb -e "$work/orv7dl_${version}_$arch.deb" "$work/control"
grep -q 'addgroup --system --quiet orv7' "$work/control/postinst" || fail "postinst makes no group orv7"
grep -q 'systemd-tmpfiles' "$work/control/postinst" || fail "postinst makes no lock folder"

root=$work/root
for p in orv7dl orv7emu; do dpkg-deb -x "$work/${p}_${version}_$arch.deb" "$root"; done
bin=$root/usr/bin
grep -qx 'd /run/lock/orv7dl 1770 root orv7 -' "$root/usr/lib/tmpfiles.d/orv7dl.conf" ||
  fail "tmpfiles.d: $(cat "$root/usr/lib/tmpfiles.d/orv7dl.conf")"
examples=$root/usr/share/doc/orv7dl/examples
for f in emulated-bus.conf sg-pinned.conf iscsi.conf 60-orv7dl.rules; do
  [[ -f $examples/$f || -f $examples/$f.gz ]] || fail "missing example: $f"
done
# The example rule is commented out: no rule is in force until one is made.
[[ -z $(grep -v '^#' "$examples/60-orv7dl.rules" | grep .) ]] || fail "the example rules file holds a live rule"
[[ -z $(find "$root" -path '*udev/rules.d*' -type f) ]] || fail "a udev rules file is installed"

echo "== the unpacked programs"
if objdump -p "$bin/orv7dl" | grep -E 'NEEDED +lib(stdc\+\+|gcc_s)'; then fail "orv7dl loads a shared C++ runtime"; fi
"$bin/orv7dl" --version | grep -q "^orv7dl $version" || fail "orv7dl --version"
"$bin/orv7emu" --version | grep -q "^orv7emu $version" || fail "orv7emu --version"
"$bin/orv7dl" --help | grep -q -- '--udev-rules' || fail "orv7dl --help"
"$bin/orv7emu" --help | grep -q 'serve' || fail "orv7emu --help"
"$bin/orv7-mkimage" --help | grep -q 'usage: orv7-mkimage OUT' || fail "orv7-mkimage --help"
if "$bin/orv7-mkimage" "$work/x.bin" --bogus 2>/dev/null; then fail "orv7-mkimage took --bogus"; fi
[[ ! -e $work/x.bin ]] || fail "orv7-mkimage wrote a file for --bogus"

run=$work/run
mkdir "$run"
cp "$examples/emulated-bus.conf" "$run/scsimgr.conf"
chmod 644 "$run/scsimgr.conf"
"$bin/orv7-mkimage" "$run/fw.bin" --rom 0x10000
(cd "$run" && "$bin/orv7dl" fw.bin /D /ID=4 /S512K --verify --output=plain </dev/null) >"$work/download.txt" 2>&1 ||
  { cat "$work/download.txt" >&2; fail "the download on the emulated bus"; }
tail -n 1 "$work/download.txt" | grep -q 'Normal end\.' || { cat "$work/download.txt" >&2; fail "no normal end"; }
[[ -s $run/bus/orv7-4.mem && -s $run/bus/commands.log ]] || fail "the download left no memory or command log"
cp "$examples/sg-pinned.conf" "$run/sg.conf"
chmod 644 "$run/sg.conf"
rules=$("$bin/orv7dl" --udev-rules --table="$run/sg.conf") || fail "--udev-rules on the sg example"
[[ $(grep -c '^SUBSYSTEM=="scsi_generic"' <<<"$rules") == 2 ]] || fail "--udev-rules: $rules"

# The completion from its packaged place, for the packaged program.
completion=$root/usr/share/bash-completion/completions/orv7dl
bash -c 'source "$1"; complete -p orv7dl' _ "$completion" | grep -q '_orv7dl' || fail "the completion"
bash "$top/tests/completion/bash_completion.sh" "$bin/orv7dl" "$completion" >/dev/null || fail "the completion's test"

for page in man1/orv7dl.1 man1/orv7emu.1 man1/orv7-mkimage.1 man5/scsimgr.conf.5; do
  file=$root/usr/share/man/$page.gz
  [[ -f $file ]] || fail "missing: $page"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "$page: $warnings"
  LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$file" 2>/dev/null | grep -q '^NAME' || fail "$page does not render"
done
echo "packages: built, lintian clean, unpacked programs and pages fine ($((SECONDS - start)) s in all)"
