#!/usr/bin/env bash
# Layers point one way: a folder includes only itself and the folders below it. Lowest first:
#   core < platform < platform/win < platform/sha256 (the hash back ends) ; core < platform < startup < install < ui < ui/win < main
# Inside install, the shared basics at its top (progress, outcome, run record, elevation, lock,
# waits) lie below every concern folder, and the flow above them all:
#   install (basics) < install/download, install/service < install/support_session < install/agent
#     < install/transaction < install/uninstall < install/install_flow
# download never reaches the transaction, nor service the download: undoing a step may stop the
# service or fetch a build, never the other way round. download reads tools' output (the
# registry's record of the installed version) through service's decoder only.
# tools/msi (the MSI custom action) sees core and the Win32 text helpers only.
# tools/stamp sees core, the payload module (the footer, the signed build metadata and the
# signature arithmetic it needs) and the Authenticode digest, which its `digest` command prints.
# Fails on the first upward include.
set -euo pipefail
cd "$(dirname "$0")/.."

# layer -> the include prefixes it may use besides its own folder
declare -A allowed=(
  [src/core]=""
  [src/platform]="core/"
  [src/platform/win]="core/ platform/"
  [src/platform/sha256]="core/sha256.h platform/win/scoped_crypto.h"
  [src/startup]="core/ platform/ports.h"
  [src/install]="core/ platform/ports.h startup/"
  [src/install/download]="core/ platform/ports.h startup/ install/* install/service/tool_output.h"
  [src/install/service]="core/ platform/ports.h startup/ install/*"
  [src/install/support_session]="core/ platform/ports.h startup/ install/* install/service/"
  [src/install/agent]="core/ platform/ports.h startup/ install/* install/service/"
  [src/install/transaction]="core/ platform/ports.h startup/ install/* install/download/ install/service/ install/agent/"
  [src/install/uninstall]="core/ platform/ports.h startup/ install/* install/download/ install/service/ install/support_session/ install/agent/ install/transaction/"
  [src/ui]="core/ platform/ports.h startup/ install/"
  [src/ui/win]="core/ platform/ startup/ install/ ui/"
  [src/main]="core/ platform/ startup/ install/ ui/"
  [tools/stamp]="core/ startup/payload.h startup/payload_signature.h startup/pe_signature.h startup/build_metadata.h install/download/authenticode.h"
  [tools/msi]="core/ msi/ platform/win/win_system.h"
)

# Files that conduct a whole layer: they sit in its folder but may reach every folder below it.
declare -A conductors=(
  [src/install/install_flow]="core/ platform/ports.h startup/ install/"
)

# A prefix ending in "*" names the headers directly in that folder, none of its subfolders.
may_include() {  # may_include INCLUDE PREFIX...
  local inc=$1 prefix; shift
  for prefix; do
    if [[ $prefix == *'*' ]]; then
      [[ $inc == "${prefix%\*}"* && ${inc#"${prefix%\*}"} != */* ]] && return 0
    else
      [[ $inc == "$prefix"* ]] && return 0
    fi
  done
  return 1
}

status=0
# Every folder of product code is a layer: a new folder gets its place in the order above.
while IFS= read -r dir; do
  if [[ -z ${allowed[$dir]+x} ]]; then
    echo "$dir holds code but is not a layer of scripts/check_layers.sh" >&2
    status=1
  fi
done < <(find src \( -name '*.cc' -o -name '*.h' \) -printf '%h\n' | sort -u)

for layer in "${!allowed[@]}"; do
  [[ -d $layer ]] || continue
  own=${layer#src/}/
  for file in "$layer"/*.h "$layer"/*.cc; do
    [[ -e $file ]] || continue
    rules=${allowed[$layer]}
    [[ -n ${conductors[${file%.*}]+x} ]] && rules=${conductors[${file%.*}]}
    read -ra prefixes <<<"$rules"  # word splitting without globbing: the rules hold "*" patterns
    while IFS= read -r inc; do
      conductor=src/${inc%.h}
      if [[ -n ${conductors[$conductor]+x} && $file == "${conductor%/*}"/* && ${file%.*} != "$conductor" ]]; then
        echo "$file includes \"$inc\": nothing below the conductor may reach it" >&2
        status=1
        continue
      fi
      [[ $inc == "$own"* && ${inc#"$own"} != */* ]] && continue  # same folder
      [[ $layer == tools/stamp && $inc != */* ]] && continue       # the tool's own files
      if ! may_include "$inc" "${prefixes[@]}"; then
        echo "$file includes \"$inc\": $layer may not reach it" >&2
        status=1
      fi
    done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$file")
  done
done
((status == 0)) && echo "layer rule: ok"
exit $status
