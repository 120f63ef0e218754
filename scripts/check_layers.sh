#!/usr/bin/env bash
# Layers point one way: a folder includes only itself and the folders below it. Lowest first:
#   core < platform < platform/win < platform/sha256 (the hash back ends) ; core < platform < startup < install < ui < ui/win < main
# tools/msi (the MSI custom action) sees core and the Win32 text helpers only.
# tools/stamp sees core and the payload module only (the footer, the signed build metadata and the signature arithmetic it needs). Fails on the first upward include.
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
  [src/ui]="core/ platform/ports.h startup/ install/"
  [src/ui/win]="core/ platform/ startup/ install/ ui/"
  [src/main]="core/ platform/ startup/ install/ ui/"
  [tools/stamp]="core/ startup/payload.h startup/payload_signature.h startup/pe_signature.h startup/build_metadata.h"
  [tools/msi]="core/ msi/ platform/win/win_system.h"
)

status=0
for layer in "${!allowed[@]}"; do
  [[ -d $layer ]] || continue
  own=${layer#src/}/
  for file in "$layer"/*.h "$layer"/*.cc; do
    [[ -e $file ]] || continue
    while IFS= read -r inc; do
      [[ $inc == "$own"* && ${inc#"$own"} != */* ]] && continue  # same folder
      [[ $layer == tools/stamp && $inc != */* ]] && continue       # the tool's own files
      ok=0
      for prefix in ${allowed[$layer]}; do
        [[ $inc == "$prefix"* ]] && { ok=1; break; }
      done
      if ((!ok)); then
        echo "$file includes \"$inc\": $layer may not reach it" >&2
        status=1
      fi
    done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$file")
  done
done
((status == 0)) && echo "layer rule: ok"
exit $status
