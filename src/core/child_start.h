// What every child process starts with. The installer runs elevated, often from a Downloads
// folder: a child must never pick up a program from a folder a standard user can write, neither
// through the program search nor through the current directory nor through PATH.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varo {

// The one folder a Windows tool the installer runs (sc, tasklist, taskkill, cmd, reg, openfiles,
// findstr, powershell; with or without ".exe", any case) is taken from: the system directory,
// or for PowerShell its own folder below it (WindowsPowerShell\v1.0). A tool missing there is
// not looked for on PATH, whose entries standard users may write. nullopt for other names.
std::optional<std::string> system_tool_dir(std::string_view program, std::string_view system_dir);

// The environment variable that keeps cmd.exe and CreateProcess-based searches of a child out
// of its current directory.
inline constexpr std::string_view kNoCurrentDirectorySearch = "NoDefaultCurrentDirectoryInExePath";

// A child's environment: the parent's "NAME=value" entries with `name` set to `value` (an entry
// of the same name in any letter case is replaced), sorted by name without regard to case as
// Windows keeps an environment block; the per-drive entries ("=C:=C:\dir") stay first.
std::vector<std::string> environment_with(std::vector<std::string> entries, std::string_view name,
                                          std::string_view value);

}  // namespace varo
