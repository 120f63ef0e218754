#!/usr/bin/env bash
# <windows.h> belongs to the Win32 layer only (and the entry file, test-bed programs, the probe and the MSI custom action).
set -euo pipefail
cd "$(dirname "$0")/.."
bad=$(grep -rlE '#include *[<"]windows\.h[>"]' src tools tests bench 2>/dev/null |
  grep -vE '^(src/platform/win/|src/ui/win/|tests/winbed/|tests/winprobe/|src/main/main\.cc$|tools/msi/msi_action_win\.cc$)' || true)
if [[ -n "$bad" ]]; then
  echo "windows.h included outside the Win32 layer:" >&2
  echo "$bad" >&2
  exit 1
fi
echo "header rule: ok"
