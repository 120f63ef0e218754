#!/usr/bin/env bash
# Builds varo-agent.msi from varo-agent.wxs:
#   build_msi.sh OUT.msi VERSION INSTALLER.exe ACTION.dll EPOCH COMMIT
# wixl cannot mark properties secure, so the settings are added to SecureCustomProperties after
# it: without that, a package started by a standard user would drop them on the way to the
# elevated part of the install.
# The same inputs give the same bytes: the product code is derived from the upgrade code and the
# version, the files carried get EPOCH (the commit's time) as their date in the cabinet, and
# reproducible_msi.py replaces what wixl takes at random or from the clock (the package code,
# the summary's times).
set -euo pipefail
out=$(realpath -m "$1") version=$2 installer=$(realpath "$3") action=$(realpath "$4") epoch=$5 commit=$6
here=$(dirname "$(realpath "$0")")
wxs="$here/varo-agent.wxs"
tmp="$out.tmp"
rm -f "$tmp"
# wixl takes source files by relative name only: it runs in a folder of copies of them, dated
# as the commit.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$installer" "$stage/varo-installer.exe"
cp "$action" "$stage/varo-msi-action.dll"
touch -d "@$epoch" "$stage/varo-installer.exe" "$stage/varo-msi-action.dll"
upgrade_code=$(sed -n 's/.*UpgradeCode="\([^"]*\)".*/\1/p' "$wxs")
product_code=$(/usr/bin/python3 "$here/reproducible_msi.py" --product-code "$upgrade_code" "$version")
(cd "$stage" && wixl -a x64 -D Version="$version" -D ProductCode="$product_code" -D InstallerExe=varo-installer.exe \
   -D ActionDll=varo-msi-action.dll -o "$tmp" "$wxs")
secure=$(msiinfo export "$tmp" Property | awk -F'\t' '$1 == "SecureCustomProperties" { print $2 }')
msibuild "$tmp" -q "UPDATE Property SET Value = '${secure:+$secure;}SERVER;CODE;SITE;SUPPORTMODE' WHERE Property = 'SecureCustomProperties'"
msiinfo export "$tmp" Property | grep -q $'^SecureCustomProperties\t.*SUPPORTMODE' ||
  { echo "build_msi.sh: the settings were not made secure" >&2; exit 1; }
/usr/bin/python3 "$here/reproducible_msi.py" "$tmp" "$epoch" "$commit" "$stage/varo-installer.exe" "$stage/varo-msi-action.dll"
mv "$tmp" "$out"
