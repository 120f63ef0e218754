#!/usr/bin/env bash
# Fails when an exe imports at load time a DLL that is not a KnownDLL.
#   bash scripts/check_imports.sh build/win/varo-installer.exe
#
# Windows takes a KnownDLL from System32 whatever the exe's folder holds; every other load-time
# import is looked for in the exe's own folder first, before wmain can say otherwise. An
# installer run from a Downloads folder would load a planted copy there, elevated. Such DLLs
# are delay-loaded (cmake/delay_imports.cmake) and come from System32 once wmain has called
# SetDefaultDllDirectories.
set -euo pipefail
# The values of HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs on Windows 10
# and 11 (lower case). ntdll.dll is not listed there: the system maps it into every process
# from System32 before any other module.
known=(advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32 msctf msvcrt
  normaliz nsi ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 shlwapi user32 wldap32 ws2_32
  ntdll)
known=" ${known[*]} "
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
status=0
for exe in "$@"; do
  [[ -f "$exe" ]] || { echo "check_imports: $exe: no such file" >&2; exit 2; }
  # Only the load-time import table: it ends where the next table of the dump begins.
  imports=$("$objdump" -p "$exe" | awk '/^The Import Tables/ {on=1; next} /^The / {on=0} on && /DLL Name:/ {print $3}')
  [[ -n "$imports" ]] || { echo "check_imports: $exe: no import table found" >&2; exit 2; }
  for dll in $imports; do
    base=$(tr '[:upper:]' '[:lower:]' <<<"${dll%.[dD][lL][lL]}")
    if [[ "$known" != *" $base "* ]]; then
      echo "check_imports: $exe imports $dll at load time, and it is not a KnownDLL:" \
        "Windows would load a copy from the exe's own folder first. Delay-load it" \
        "(varo_delay_import_libs in cmake/windows.cmake)." >&2
      status=1
    fi
  done
done
exit $status
