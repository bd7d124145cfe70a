#!/usr/bin/env bash
# Builds the .deb from a build tree, unpacks it into a scratch root and runs the installed
# tool's usage block; checks the package's name, version, dependencies and manual page.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || {
  cat "$scratch/cpack.log"; exit 1; }
deb=$(ls "$scratch"/out/brisonel_1.0.*_*.deb)
dpkg-deb -f "$deb" Package Version Maintainer Depends >"$scratch/fields"
grep -qx 'Package: brisonel' "$scratch/fields"
grep -qE '^Version: 1\.0\.[0-9]+$' "$scratch/fields"
grep -qE '^Maintainer: .+<.+@.+>$' "$scratch/fields"
# Only the C and C++ runtime libraries, and zlib, libbz2, liblzma and libexpat for .dmg images.
depends=$(sed -n 's/^Depends: //p' "$scratch/fields" | tr ',' '\n' | sed 's/^ *//; s/ .*//')
[ -n "$depends" ]
for d in $depends; do
  case $d in libc6|libgcc-s1|libstdc++6|zlib1g|libbz2-1.0|liblzma5|libexpat1) ;; *) echo "unexpected dependency: $d"; exit 1 ;; esac
done
for d in zlib1g libbz2-1.0 liblzma5 libexpat1; do
  echo "$depends" | grep -qx "$d" || { echo "missing dependency: $d"; exit 1; }
done
dpkg-deb -x "$deb" "$scratch/root"
# The manual page compressed, as Debian policy asks, and the licence where Debian keeps it.
gzip -t "$scratch/root/usr/share/man/man1/brisonel.1.gz"
[ ! -e "$scratch/root/usr/share/man/man1/brisonel.1" ]
grep -q '^License: Expat' "$scratch/root/usr/share/doc/brisonel/copyright"
# The JSON Schema of --json, installed where programs look for a package's data.
cmp "$scratch/root/usr/share/brisonel/brisonel.schema.json" "$(dirname "$0")/../doc/brisonel.schema.json"
status=0
"$scratch/root/usr/bin/brisonel" >"$scratch/usage" || status=$?
[ "$status" = 1 ] || { echo "usage exit status $status"; exit 1; }
grep -q '^Usage:  Brisonel \[-S\] \[-L\] \[-V\] <filespec> <filespec> \.\.\.$' "$scratch/usage"
grep -q 'brisonel (1.0' <(gzip -dc "$scratch/root/usr/share/doc/brisonel/changelog.gz")
# Debian's own checks of a package, where lintian is installed: no errors, no warnings.
if command -v lintian >/dev/null; then
  if ! found=$(lintian --fail-on error,warning "$deb" 2>&1); then echo "$found"; exit 1; fi
else
  echo "package_test: lintian is not installed; its checks are skipped"
fi
echo "package ok: $(basename "$deb")"
