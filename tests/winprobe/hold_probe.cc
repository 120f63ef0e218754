// A process that holds a file open without sharing for a while, as an exiting service or a
// scanner does on a real machine: the placement retries must outlast it.
#include <windows.h>

#include <string>

#include "platform/win/win_system.h"
#include "probe.h"

VARO_PROBE_COMMAND(hold, "hold FILE MS MARKER: opens FILE (or a folder) without sharing, creates MARKER, waits MS, closes") {
  if (args.size() != 3) return 64;
  // Backup semantics: a folder can be held the same way, as a user's open Explorer window or
  // command prompt holds theirs.
  varo::win::ScopedKernelHandle file(CreateFileW(varo::win::to_wide(args[0]).c_str(), GENERIC_READ, 0, nullptr,
                                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS,
                                                 nullptr));
  if (!file) {
    std::fprintf(stderr, "hold: %s\n", varo::win::error_text(GetLastError()).c_str());
    return 1;
  }
  if (auto marked = sys.files.write_file(args[2], "held\n"); !marked) return 1;
  Sleep(static_cast<DWORD>(std::stoul(args[1])));
  return 0;
}
