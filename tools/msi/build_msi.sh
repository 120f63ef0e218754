#!/usr/bin/env bash
# Builds varo-agent.msi from varo-agent.wxs: build_msi.sh OUT.msi VERSION INSTALLER.exe ACTION.dll
# wixl cannot mark properties secure, so the settings are added to SecureCustomProperties after
# it: without that, a package started by a standard user would drop them on the way to the
# elevated part of the install.
set -euo pipefail
out=$(realpath -m "$1") version=$2 installer=$(realpath "$3") action=$(realpath "$4")
wxs=$(realpath "$(dirname "$0")/varo-agent.wxs")
tmp="$out.tmp"
rm -f "$tmp"
# wixl takes source files by relative name only: it runs in a folder of links to them.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
ln -s "$installer" "$stage/varo-installer.exe"
ln -s "$action" "$stage/varo-msi-action.dll"
(cd "$stage" && wixl -a x64 -D Version="$version" -D InstallerExe=varo-installer.exe \
   -D ActionDll=varo-msi-action.dll -o "$tmp" "$wxs")
secure=$(msiinfo export "$tmp" Property | awk -F'\t' '$1 == "SecureCustomProperties" { print $2 }')
msibuild "$tmp" -q "UPDATE Property SET Value = '${secure:+$secure;}SERVER;CODE;SITE;SUPPORTMODE' WHERE Property = 'SecureCustomProperties'"
msiinfo export "$tmp" Property | grep -q $'^SecureCustomProperties\t.*SUPPORTMODE' ||
  { echo "build_msi.sh: the settings were not made secure" >&2; exit 1; }
mv "$tmp" "$out"
